// The data folder and config.json.
#include "state/config.h"

#include "base/paths.h"
#include "platform/env.h"
#include "platform/files.h"
#include "state/json.h"

namespace ostrel {

const char* const defaultBaseURL = OSTREL_DEFAULT_BASE_URL;

namespace {

std::string configPath(const std::string& dataRoot) {
  return joinPath(dataDir(dataRoot), "config.json");
}

// Takes each known member of the file; a value of the wrong type is skipped and null
// leaves the field as it was.
void readConfigMembers(simdjson::dom::object object, Config* cfg) {
  for (auto field : object) {
    std::string_view value;
    if (keyMatches(field.key, "api_key")) {
      if (field.value.get_string().get(value) == simdjson::SUCCESS) cfg->fileAPIKey = value;
    } else if (keyMatches(field.key, "base_url")) {
      if (field.value.get_string().get(value) == simdjson::SUCCESS) cfg->fileBaseURL = value;
    } else if (keyMatches(field.key, "trusted")) {
      simdjson::dom::array array;
      if (field.value.is_null()) {
        cfg->Trusted.clear();
      } else if (field.value.get_array().get(array) == simdjson::SUCCESS) {
        cfg->Trusted.clear();
        for (auto element : array) {
          std::string_view path;
          cfg->Trusted.emplace_back(element.get_string().get(path) == simdjson::SUCCESS ? path
                                                                                        : "");
        }
      }
    }
  }
}

}  // namespace

std::string findDataDir() { return joinPath(platform::homeDir().value_or(""), ".ostrel-code"); }

std::string dataDir(const std::string& root) {
  // Not reported: the reads that follow then find nothing and the writes report their own
  // failure.
  (void)platform::makeDirs(joinPath(root, "sessions"), kPrivateDirMode);
  return root;
}

Config loadConfig(const std::string& dataRoot) {
  Config cfg;
  cfg.fileBaseURL = defaultBaseURL;
  std::string bytes;
  if (platform::readFile(configPath(dataRoot), &bytes).ok()) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    simdjson::dom::object object;
    if (parseJson(parser, bytes, &root).ok() &&
        root.get_object().get(object) == simdjson::SUCCESS) {
      readConfigMembers(object, &cfg);
    }
  }
  cfg.APIKey = cfg.fileAPIKey;
  cfg.BaseURL = cfg.fileBaseURL;
  if (auto v = platform::getEnv("OSTREL_BASE_URL"); v && !v->empty()) {
    cfg.BaseURL = *v;
    cfg.baseURLFromEnv = true;
  }
  if (auto v = platform::getEnv("OSTREL_API_KEY"); v && !v->empty()) {
    cfg.APIKey = *v;
    cfg.apiKeyFromEnv = true;
  }
  return cfg;
}

void setAPIKey(Config* cfg, std::string key) {
  cfg->APIKey = std::move(key);
  cfg->apiKeyFromEnv = false;
}

std::string encodeConfig(const Config& cfg) {
  std::string text;
  JsonWriter w(&text, 2);
  w.beginObject();
  w.key("api_key");
  w.string(cfg.apiKeyFromEnv ? cfg.fileAPIKey : cfg.APIKey);
  w.key("base_url");
  w.string(cfg.baseURLFromEnv ? cfg.fileBaseURL : cfg.BaseURL);
  w.key("trusted");
  w.beginArray();
  for (const auto& path : cfg.Trusted) w.string(path);
  w.endArray();
  w.endObject();
  return text;
}

Error saveConfig(const std::string& dataRoot, const Config& cfg) {
  return platform::writeFileAtomic(configPath(dataRoot), encodeConfig(cfg), kPrivateFileMode);
}

}  // namespace ostrel
