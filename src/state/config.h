// The data folder and the configuration: service key, service address, trusted folders.
// Called on the main thread only.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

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

// The data folder "$HOME/.ostrel-code". Every call first creates it and its "sessions"
// folder (0700), ignoring a failure.
std::string dataDir();

// The configuration in force: defaults, then config.json, then OSTREL_BASE_URL and
// OSTREL_API_KEY. Never fails: what cannot be read leaves the defaults.
Config loadConfig();

// Sets the key in force, as "/use" does; from then on this key is the one saved.
void setAPIKey(Config* cfg, std::string key);

// The exact text of config.json for a configuration.
std::string encodeConfig(const Config& cfg);

// Writes config.json whole.
Error saveConfig(const Config& cfg);

}  // namespace ostrel
