// The data folder and config.json.
#include "state/config.h"

#include <algorithm>

#include "base/paths.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/files.h"
#include "state/json.h"

namespace ostrel {

const char* const defaultBaseURL = OSTREL_DEFAULT_BASE_URL;

namespace {

// Temporary files younger than this may belong to a write in progress.
constexpr int64_t kStaleTemporarySeconds = 5 * 60;
// A folder with more entries than this is not swept at start-up: listing it would cost more
// than the few leftovers it may hold.
constexpr std::size_t kSweepEntryLimit = 4096;

std::string configPath(const std::string& dataRoot) {
  return joinPath(dataDir(dataRoot), "config.json");
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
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

// What config.json holds now, without the environment: defaults where it holds nothing
// usable.
Config readConfigFile(const std::string& path) {
  Config cfg;
  cfg.fileBaseURL = defaultBaseURL;
  std::string bytes;
  if (platform::readFile(path, &bytes).ok()) {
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
  cfg.fileTrusted = cfg.Trusted;
  return cfg;
}

// The file's configuration `onDisk` with the changes of this run's `cfg` applied.
Config withChangesOf(Config onDisk, const Config& cfg) {
  if (cfg.apiKeySetInRun) onDisk.APIKey = cfg.APIKey;
  for (const auto& path : cfg.Trusted) {
    if (!contains(cfg.fileTrusted, path) && !contains(onDisk.Trusted, path))
      onDisk.Trusted.push_back(path);
  }
  return onDisk;
}

// The name mkstemp gives a temporary file of writeFileAtomic: "<name>.tmp-" and six
// letters or digits.
bool isTemporaryName(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr std::size_t kRandom = 6;
  if (name.size() <= kMark.size() + kRandom) return false;
  std::string_view tail = name.substr(name.size() - kRandom - kMark.size());
  if (!tail.starts_with(kMark)) return false;
  return std::all_of(tail.begin() + kMark.size(), tail.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

void removeIfStale(const std::string& path, int64_t now) {
  platform::FileInfo info;
  if (!platform::linkInfo(path, &info).ok() || info.type != platform::FileType::kRegular) return;
  if (now - info.modifiedSeconds >= kStaleTemporarySeconds) (void)platform::removeFile(path);
}

// A lock file whose lock can be had has no holder left: taking the lock and letting go
// removes the file, in the one way that is safe against a holder that comes just now.
void removeIfFree(const std::string& path) {
  platform::FileLock lock;
  (void)platform::lockFile(path, kPrivateFileMode, platform::LockWait::kTry, &lock);
}

void sweepFolder(const std::string& folder, bool withLocks, int64_t now) {
  std::vector<platform::DirEntry> entries;
  if (!platform::readDirEntries(folder, &entries, kSweepEntryLimit).ok()) return;
  for (const auto& entry : entries) {
    if (entry.type != platform::FileType::kRegular) continue;
    if (isTemporaryName(entry.name)) {
      removeIfStale(joinPath(folder, entry.name), now);
    } else if (withLocks && entry.name.ends_with(".lock")) {
      removeIfFree(joinPath(folder, entry.name));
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
  Config cfg = readConfigFile(configPath(dataRoot));
  if (auto v = platform::getEnv("OSTREL_BASE_URL"); v && !v->empty()) {
    cfg.BaseURL = *v;
    cfg.baseURLFromEnv = true;
  }
  // Taken, not read: the commands the model runs must not find the key in the program's
  // environment, not even in the block other processes can read.
  if (auto v = platform::takeSecretEnv("OSTREL_API_KEY"); v && !v->empty()) {
    cfg.APIKey = *v;
    cfg.apiKeyFromEnv = true;
  }
  return cfg;
}

void setAPIKey(Config* cfg, std::string key) {
  cfg->APIKey = std::move(key);
  cfg->apiKeyFromEnv = false;
  cfg->apiKeySetInRun = true;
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
  std::string path = configPath(dataRoot);
  platform::FileLock lock;
  // Not reported: without a lock file the save goes on as a lone instance's would, and
  // the write below reports a folder that cannot be written to.
  (void)platform::lockFile(joinPath(dataRoot, ".config.lock"), kPrivateFileMode,
                           platform::LockWait::kBlock, &lock);
  Config saved = withChangesOf(readConfigFile(path), cfg);
  // The key is a secret: a file that holds one is the user's alone, whatever mode it had.
  auto existing =
      saved.APIKey.empty() ? platform::ExistingMode::kKeep : platform::ExistingMode::kReplace;
  return platform::writeFileAtomic(path, encodeConfig(saved), kPrivateFileMode, existing);
}

void sweepDataDir(const std::string& dataRoot) {
  int64_t now = platform::nowLocal().unixSeconds;
  sweepFolder(dataRoot, /*withLocks=*/true, now);
  sweepFolder(joinPath(dataRoot, "sessions"), /*withLocks=*/true, now);
  sweepFolder(joinPath(dataRoot, "skills"), /*withLocks=*/false, now);
}

}  // namespace ostrel
