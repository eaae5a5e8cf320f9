// The data folder and the configuration: service key, service address, trusted folders.
// Called on the main thread only.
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
// defaults.
Config loadConfig(const std::string& dataRoot);

// Sets the key in force, as "/use" does; from then on this key is the one saved.
void setAPIKey(Config* cfg, std::string key);

// The exact text of config.json for a configuration.
std::string encodeConfig(const Config& cfg);

// Writes config.json of the data folder whole.
Error saveConfig(const std::string& dataRoot, const Config& cfg);

}  // namespace ostrel
