// The data folder and the configuration: service key, service address, trusted folders.
// Several instances of the program may share the data folder: each save of config.json
// applies only what its own run changed to the file as it is at that moment. Called on
// the main thread only.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace ostrel {

// The address of the default service, fixed when the program is built.
extern const char* const defaultBaseURL;

struct Config {
  std::string APIKey;
  std::string BaseURL;
  std::vector<std::string> Trusted;  // absolute paths, in the order they were trusted

  // What config.json itself holds for the two fields an environment variable can override.
  // A value that came from the environment is never written to the file: the file keeps
  // its own value unless the user set the key in this run.
  std::string fileAPIKey;
  std::string fileBaseURL;
  bool apiKeyFromEnv = false;
  bool baseURLFromEnv = false;

  // What a save applies to the file: the trusted folders not in the list the file held when
  // it was loaded, and the key once the user set it in this run.
  std::vector<std::string> fileTrusted;
  bool apiKeySetInRun = false;
};

// The program's own files and folders are private to the user.
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateDirMode = 0700;

// Where the data folder is: ".ostrel-code" in the home folder, or in the current folder
// when the home folder is unknown. Found once at start-up; the path is handed to
// everything below as a value.
std::string findDataDir();

// Creates the data folder `root` and its "sessions" folder (0700), ignoring a failure,
// and returns `root`. Called before every use of the folder, so a folder removed while
// the program runs comes back.
std::string dataDir(const std::string& root);

// The configuration in force: defaults, then config.json of the data folder, then
// OSTREL_BASE_URL and OSTREL_API_KEY. Never fails: what cannot be read leaves the
// defaults. OSTREL_API_KEY is taken out of the environment, so a later call no longer
// finds it.
Config loadConfig(const std::string& dataRoot);

// Sets the key in force, as "/use" does; from then on this key is the one saved.
void setAPIKey(Config* cfg, std::string key);

// The exact text of config.json for a configuration.
std::string encodeConfig(const Config& cfg);

// Writes config.json of the data folder whole, holding the data folder's lock file
// ".config.lock" meanwhile: the file is read again and gets this run's trusted folders
// where they are missing and the key when the user set it in this run; everything else
// stays as the file has it, whatever another instance wrote since this one loaded it. A
// file that holds a key is made private to the user.
Error saveConfig(const std::string& dataRoot, const Config& cfg);

// Removes what interrupted runs left in the data folder, its "sessions" and its "skills"
// folders: temporary files of whole-file writes older than a few minutes (a younger one
// may be another instance's write in progress) and lock files no one holds. Looks at
// folder entries and their metadata only, and passes over a folder of more than a few
// thousand entries, so that start-up stays quick.
void sweepDataDir(const std::string& dataRoot);

}  // namespace ostrel
