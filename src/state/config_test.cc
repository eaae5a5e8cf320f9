/*
 * Tests loadConfig, saveConfig and sweepDataDir inside a temporary home folder. ConfigTest gives
 * each test its own data folder with both environment variables unset. A test writes config.json
 * directly, loads it, changes the Config as the program would (pushing to Trusted or calling
 * setAPIKey), saves, and then checks the file as text or through another load. Table tests run all
 * their cases in one data folder, and each case rewrites config.json first. SweepTest adds files
 * with a backdated modification time, so the sweep's age rule can be checked without waiting.
 */
#include "state/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/env.h"
#include "platform/files.h"
#include "support/test_env.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempHome;
using testing::writeFile;

class ConfigTest : public ::testing::Test {
 protected:
  std::string configFile() const { return home_.dataDir() + "/config.json"; }
  // saveConfig holds this lock while it rereads and writes the file; a test takes the lock itself
  // to act as another instance that holds it.
  std::string lockFile() const { return home_.dataDir() + "/.config.lock"; }
  void writeConfig(std::string_view text) {
    dataDir(home_.dataDir());
    writeFile(configFile(), text);
  }
  TempHome home_;
  testing::ScopedEnv env_{{{"OSTREL_API_KEY", std::nullopt}, {"OSTREL_BASE_URL", std::nullopt}}};
};

TEST_F(ConfigTest, DefaultsWithoutFileOrEnvironment) {
  Config cfg = loadConfig(home_.dataDir());
  EXPECT_EQ(cfg.APIKey, "");
  EXPECT_EQ(cfg.BaseURL, defaultBaseURL);
  EXPECT_TRUE(cfg.Trusted.empty());
  // Even with no file, the test expects the sessions folder to exist after a load, since
  // loadConfig goes through dataDir.
  EXPECT_TRUE(fs::is_directory(home_.dataDir() + "/sessions"));
}

TEST_F(ConfigTest, FileContents) {
  struct Case {
    const char* name;
    std::string file;
    std::string key, base;
    std::vector<std::string> trusted;
  };
  const std::string def = defaultBaseURL;
  // An empty base_url string is kept as the address, while null leaves the default. A member of
  // the wrong type is skipped on its own, so base_url "u" still applies next to a numeric api_key.
  // A syntax error, an empty file or a top-level array gives plain defaults.
  const Case kCases[] = {
      {"all three",
       R"({"api_key":"k1","base_url":"http://x","trusted":["/a","/b"]})",
       "k1",
       "http://x",
       {"/a", "/b"}},
      {"only trusted", R"({"trusted":["/w"]})", "", def, {"/w"}},
      {"empty base", R"({"base_url":""})", "", "", {}},
      {"keys in any case", R"({"API_KEY":"k","Base_Url":"u","TRUSTED":["/t"]})", "k", "u", {"/t"}},
      {"unknown keys ignored", R"({"x":1,"api_key":"k"})", "k", def, {}},
      {"wrong type skipped", R"({"api_key":5,"base_url":"u","trusted":"no"})", "", "u", {}},
      {"null leaves default", R"({"base_url":null,"trusted":null})", "", def, {}},
      {"syntax error", R"({"api_key":"k",)", "", def, {}},
      {"empty file", "", "", def, {}},
      {"not an object", R"(["k"])", "", def, {}},
      {"escapes read back",
       R"({"trusted":["/a\u0026b","C:\\work"]})",
       "",
       def,
       {"/a&b", "C:\\work"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // writeConfig replaces the previous case's file, so each load starts from the defaults again.
    writeConfig(c.file);
    Config cfg = loadConfig(home_.dataDir());
    EXPECT_EQ(cfg.APIKey, c.key);
    EXPECT_EQ(cfg.BaseURL, c.base);
    EXPECT_EQ(cfg.Trusted, c.trusted);
  }
}

TEST_F(ConfigTest, UnusableFileGivesDefaults) {
  // With a folder at the file's path, the load still falls back to defaults without failing, but
  // the save reports a failure.
  fs::create_directories(configFile());  // a folder where the file should be
  Config cfg = loadConfig(home_.dataDir());
  EXPECT_EQ(cfg.BaseURL, defaultBaseURL);
  EXPECT_FALSE(saveConfig(home_.dataDir(), cfg).ok());
}

TEST_F(ConfigTest, EnvironmentOverridesWhenSetAndNotEmpty) {
  writeConfig(R"({"api_key":"filekey","base_url":"http://file"})");
  // An empty OSTREL_API_KEY counts as unset, so the file's key stays. A non-empty base address
  // overrides the file's.
  testing::ScopedEnv emptyKey({{"OSTREL_API_KEY", ""}, {"OSTREL_BASE_URL", "http://env"}});
  Config cfg = loadConfig(home_.dataDir());
  EXPECT_EQ(cfg.APIKey, "filekey");
  EXPECT_EQ(cfg.BaseURL, "http://env");
  // This nested ScopedEnv sets only the key; the base address set through emptyKey stays in force.
  testing::ScopedEnv key{{{"OSTREL_API_KEY", "envkey"}}};
  EXPECT_EQ(loadConfig(home_.dataDir()).APIKey, "envkey");
}

TEST_F(ConfigTest, TheKeyIsTakenOutOfTheEnvironment) {
  writeConfig(R"({"api_key":"filekey"})");
  testing::ScopedEnv env(
      {{"OSTREL_API_KEY", "sk-secret-in-env-0815"}, {"OSTREL_BASE_URL", "http://env"}});
  Config cfg = loadConfig(home_.dataDir());
  EXPECT_EQ(cfg.APIKey, "sk-secret-in-env-0815");
  // apiKeyFromEnv records that the key came from the environment, which keeps saveConfig from
  // writing it to the file.
  EXPECT_TRUE(cfg.apiKeyFromEnv);
  EXPECT_EQ(platform::getEnv("OSTREL_API_KEY"), std::nullopt);
  EXPECT_EQ(platform::getEnv("OSTREL_BASE_URL"), "http://env");  // not a secret: it stays
  // Taken once: the next load finds only the file's key.
  EXPECT_EQ(loadConfig(home_.dataDir()).APIKey, "filekey");
}

TEST_F(ConfigTest, SavedFormIsExact) {
  Config cfg = loadConfig(home_.dataDir());
  cfg.Trusted = {"/home/u/a&b", "C:\\work"};
  // setAPIKey marks the key as set in this run, so the save writes it into the new file.
  setAPIKey(&cfg, "sk-123<>");
  ASSERT_TRUE(saveConfig(home_.dataDir(), cfg).ok());
  EXPECT_EQ(readFile(configFile()),
            "{\n"
            "  \"api_key\": \"sk-123\\u003c\\u003e\",\n"
            "  \"base_url\": \"https://api.ostrel.dev\",\n"
            "  \"trusted\": [\n"
            "    \"/home/u/a\\u0026b\",\n"
            "    \"C:\\\\work\"\n"
            "  ]\n"
            "}");
  EXPECT_EQ(loadConfig(home_.dataDir()).Trusted, cfg.Trusted);
}

TEST_F(ConfigTest, EnvironmentValuesAreNeverWrittenToTheFile) {
  writeConfig(R"({"api_key":"filekey","base_url":"http://file","trusted":[]})");
  testing::ScopedEnv env(
      {{"OSTREL_API_KEY", "secret-from-env"}, {"OSTREL_BASE_URL", "http://env"}});
  Config cfg = loadConfig(home_.dataDir());
  cfg.Trusted.push_back("/w");
  // The file's key and address survive this save even though both variables override them in
  // memory; the trusted folder is the one change the save applies.
  ASSERT_TRUE(saveConfig(home_.dataDir(), cfg).ok());
  std::string saved = readFile(configFile());
  EXPECT_EQ(saved.find("secret-from-env"), std::string::npos);
  EXPECT_NE(saved.find("\"api_key\": \"filekey\""), std::string::npos);
  EXPECT_NE(saved.find("\"base_url\": \"http://file\""), std::string::npos);

  // A key the user sets in this run is saved, even while the variable is set.
  setAPIKey(&cfg, "typed-by-user");
  ASSERT_TRUE(saveConfig(home_.dataDir(), cfg).ok());
  EXPECT_NE(readFile(configFile()).find("\"api_key\": \"typed-by-user\""), std::string::npos);
}

TEST_F(ConfigTest, NoTemporaryFilesRemainAfterASave) {
  writeConfig("{}");
  Config cfg = loadConfig(home_.dataDir());
  cfg.Trusted.push_back("/w");
  ASSERT_TRUE(saveConfig(home_.dataDir(), cfg).ok());
  int entries = 0;
  // Only regular files are counted. A count of one means config.json is alone: neither the
  // whole-file write's temporary file nor .config.lock remains.
  for (const auto& e : fs::directory_iterator(home_.dataDir())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);
}

// Another instance saves its change between this one's load and save: the file keeps both.
TEST_F(ConfigTest, InterleavedSavesKeepBothChanges) {
  using Change = std::function<void(Config*)>;
  // trust and use build the change each instance makes between its load and its save.
  auto trust = [](std::string path) -> Change {
    return [path](Config* cfg) { cfg->Trusted.push_back(path); };
  };
  auto use = [](std::string key) -> Change { return [key](Config* cfg) { setAPIKey(cfg, key); }; };
  struct Case {
    const char* name;
    Change other, mine;
    std::string key;
    std::vector<std::string> trusted;
  };
  // Folders merge in a fixed order: the starting list, then the other instance's folder, then
  // mine, and a folder both trusted appears once. A key set by only one instance survives the
  // other's save, because a save with no key set in its run leaves the file's key. When both set a
  // key, the later save wins.
  const Case kCases[] = {
      {"both trust a folder", trust("/other"), trust("/mine"), "k0", {"/start", "/other", "/mine"}},
      {"both trust the same folder", trust("/same"), trust("/same"), "k0", {"/start", "/same"}},
      {"my key, their folder",
       trust("/other"),
       use("k-mine-123"),
       "k-mine-123",
       {"/start", "/other"}},
      {"their key, my folder",
       use("k-other-123"),
       trust("/mine"),
       "k-other-123",
       {"/start", "/mine"}},
      {"both set a key: the later save wins",
       use("k-other-123"),
       use("k-mine-123"),
       "k-mine-123",
       {"/start"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from key k0 and one trusted folder. base_url is never changed by any case
    // and must come back as written.
    writeConfig(R"({"api_key":"k0","base_url":"http://kept","trusted":["/start"]})");
    Config mine = loadConfig(home_.dataDir());
    // Both loads happen before either save, so the two Configs hold the same starting file, as two
    // instances started together would.
    Config other = loadConfig(home_.dataDir());
    c.other(&other);
    // other saves first, so mine then saves against a file that changed after mine loaded it.
    ASSERT_TRUE(saveConfig(home_.dataDir(), other).ok());
    c.mine(&mine);
    ASSERT_TRUE(saveConfig(home_.dataDir(), mine).ok());
    Config saved = loadConfig(home_.dataDir());
    EXPECT_EQ(saved.APIKey, c.key);
    EXPECT_EQ(saved.BaseURL, "http://kept");
    EXPECT_EQ(saved.Trusted, c.trusted);
  }
}

TEST_F(ConfigTest, SaveWaitsForTheOtherInstanceAndReadsWhatItWrote) {
  Config cfg = loadConfig(home_.dataDir());
  cfg.Trusted.push_back("/mine");
  platform::FileLock other;
  // kTry takes .config.lock without waiting, and held() confirms the lock was really obtained
  // before the save starts.
  ASSERT_TRUE(platform::lockFile(lockFile(), 0600, platform::LockWait::kTry, &other).ok());
  ASSERT_TRUE(other.held());
  std::atomic<bool> saved = false;
  std::thread saving([&] {
    EXPECT_TRUE(saveConfig(home_.dataDir(), cfg).ok());
    saved = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // After 50 ms the saving thread is still blocked on the lock, so saved has not been set.
  EXPECT_FALSE(saved);
  // This write happens while the lock is still held. The result below is only possible if the save
  // reads the file after taking the lock: "/other" comes first and "/mine" is added behind it.
  writeFile(configFile(), R"({"trusted":["/other"]})");
  other.release();
  saving.join();
  EXPECT_EQ(loadConfig(home_.dataDir()).Trusted, (std::vector<std::string>{"/other", "/mine"}));
  // The save leaves no lock file behind.
  EXPECT_FALSE(fs::exists(lockFile()));
}

class SweepTest : public ConfigTest {
 protected:
  // A file `ageSeconds` old below the data folder.
  void make(const std::string& relative, int ageSeconds) {
    std::string path = home_.dataDir() + "/" + relative;
    fs::create_directories(fs::path(path).parent_path());
    writeFile(path, "");
    // Backdating the modification time makes the sweep see the file as ageSeconds old.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds));
  }
  bool exists(const std::string& relative) const {
    return fs::exists(home_.dataDir() + "/" + relative);
  }
};

TEST_F(SweepTest, RemovesStaleTemporaryFilesAndFreeLocksOnly) {
  struct Case {
    const char* file;
    int ageSeconds;
    bool kept;
  };
  // Stale temporary files are removed in all three folders. A 60-second-old one stays, and so does
  // a name the program does not make. Free lock files go from the data folder and sessions but
  // stay in skills.
  const Case kCases[] = {
      {"config.json.tmp-AbC123", 600, false},
      {"sessions/a.json.tmp-000aaa", 600, false},
      {"skills/r.md.tmp-Q1w2E3", 600, false},
      {"config.json.tmp-XyZ789", 60, true},  // perhaps another instance's write in progress
      {"notes.tmp-12345", 600, true},        // not a name the program makes
      {"sessions/a.json", 600, true},
      {".config.lock", 0, false},  // no holder left
      {"sessions/20250314-092653.lock", 0, false},
      {"skills/x.lock", 0, true},  // no lock files are kept there
  };
  for (const auto& c : kCases) make(c.file, c.ageSeconds);
  // held is taken before the sweep and kept through it, so sessions/held.lock has a holder and
  // must survive.
  platform::FileLock held;
  ASSERT_TRUE(platform::lockFile(home_.dataDir() + "/sessions/held.lock", 0600,
                                 platform::LockWait::kTry, &held)
                  .ok());
  sweepDataDir(home_.dataDir());
  for (const auto& c : kCases) EXPECT_EQ(exists(c.file), c.kept) << c.file;
  EXPECT_TRUE(exists("sessions/held.lock"));
}

TEST_F(SweepTest, PassesOverAHugeFolder) {
  make("skills/r.md.tmp-Q1w2E3", 600);
  // 4096 more entries put skills above the sweep's entry limit, so even the stale temporary file
  // there is left in place.
  for (int i = 0; i < 4096; ++i) writeFile(home_.dataDir() + "/skills/" + std::to_string(i), "");
  sweepDataDir(home_.dataDir());
  EXPECT_TRUE(exists("skills/r.md.tmp-Q1w2E3"));
}

}  // namespace
}  // namespace ostrel
