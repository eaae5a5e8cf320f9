#include "state/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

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
  EXPECT_TRUE(fs::is_directory(home_.dataDir() + "/sessions"));
  EXPECT_EQ(fs::status(home_.dataDir()).permissions(), fs::perms::owner_all);
}

TEST_F(ConfigTest, FileContents) {
  struct Case {
    const char* name;
    std::string file;
    std::string key, base;
    std::vector<std::string> trusted;
  };
  const std::string def = defaultBaseURL;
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
    writeConfig(c.file);
    Config cfg = loadConfig(home_.dataDir());
    EXPECT_EQ(cfg.APIKey, c.key);
    EXPECT_EQ(cfg.BaseURL, c.base);
    EXPECT_EQ(cfg.Trusted, c.trusted);
  }
}

TEST_F(ConfigTest, UnusableFileGivesDefaults) {
  fs::create_directories(configFile());  // a folder where the file should be
  Config cfg = loadConfig(home_.dataDir());
  EXPECT_EQ(cfg.BaseURL, defaultBaseURL);
  EXPECT_FALSE(saveConfig(home_.dataDir(), cfg).ok());
}

TEST_F(ConfigTest, EnvironmentOverridesWhenSetAndNotEmpty) {
  writeConfig(R"({"api_key":"filekey","base_url":"http://file"})");
  ::setenv("OSTREL_API_KEY", "", 1);
  ::setenv("OSTREL_BASE_URL", "http://env", 1);
  Config cfg = loadConfig(home_.dataDir());
  EXPECT_EQ(cfg.APIKey, "filekey");
  EXPECT_EQ(cfg.BaseURL, "http://env");
  ::setenv("OSTREL_API_KEY", "envkey", 1);
  EXPECT_EQ(loadConfig(home_.dataDir()).APIKey, "envkey");
}

TEST_F(ConfigTest, SavedFormIsExact) {
  Config cfg = loadConfig(home_.dataDir());
  cfg.Trusted = {"/home/u/a&b", "C:\\work"};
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
  EXPECT_EQ(fs::status(configFile()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(loadConfig(home_.dataDir()).Trusted, cfg.Trusted);
}

TEST_F(ConfigTest, EnvironmentValuesAreNeverWrittenToTheFile) {
  writeConfig(R"({"api_key":"filekey","base_url":"http://file","trusted":[]})");
  ::setenv("OSTREL_API_KEY", "secret-from-env", 1);
  ::setenv("OSTREL_BASE_URL", "http://env", 1);
  Config cfg = loadConfig(home_.dataDir());
  cfg.Trusted.push_back("/w");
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

TEST_F(ConfigTest, ExistingFileKeepsItsModeAndNoTemporaryFilesRemain) {
  writeConfig("{}");
  fs::permissions(configFile(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  Config cfg = loadConfig(home_.dataDir());
  cfg.Trusted.push_back("/w");
  ASSERT_TRUE(saveConfig(home_.dataDir(), cfg).ok());
  EXPECT_EQ(fs::status(configFile()).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  int entries = 0;
  for (const auto& e : fs::directory_iterator(home_.dataDir())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace ostrel
