// The configuration's POSIX-only side: permission bits of the data folder and the file,
// and the environment block other processes can read.
#include <gtest/gtest.h>

#include <filesystem>

#include "state/config.h"
#include "support/special_files.h"
#include "support/test_env.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::permissionBits;
using testing::readFile;
using testing::TempHome;
using testing::writeFile;

class ConfigPosixTest : public ::testing::Test {
 protected:
  std::string configFile() const { return home_.dataDir() + "/config.json"; }
  // writeConfig calls dataDir first because the folder has to exist before the file can be written
  // into it.
  void writeConfig(std::string_view text) {
    dataDir(home_.dataDir());
    writeFile(configFile(), text);
  }
  TempHome home_;
  // Both variables are unset for the fixture's life, so loadConfig sees only config.json unless a
  // test sets them again in a nested ScopedEnv.
  testing::ScopedEnv env_{{{"OSTREL_API_KEY", std::nullopt}, {"OSTREL_BASE_URL", std::nullopt}}};
};

TEST_F(ConfigPosixTest, TheDataFolderAndANewFileWithAKeyAreTheOwnersAlone) {
  Config cfg = loadConfig(home_.dataDir());
  // loadConfig creates the data folder through dataDir, so the folder's mode can be checked right
  // after a load; owner_all is 0700.
  EXPECT_EQ(fs::status(home_.dataDir()).permissions(), fs::perms::owner_all);
  setAPIKey(&cfg, "sk-123");
  ASSERT_TRUE(saveConfig(home_.dataDir(), cfg).ok());
  EXPECT_EQ(fs::status(configFile()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// /proc/PID/environ shows the block the process started with; the key leaves it too.
TEST_F(ConfigPosixTest, TheKeyLeavesTheBlockOtherProcessesRead) {
  writeConfig(R"({"api_key":"filekey"})");
  testing::ScopedEnv env(
      {{"OSTREL_API_KEY", "sk-secret-in-env-0815"}, {"OSTREL_BASE_URL", "http://env"}});
  EXPECT_EQ(loadConfig(home_.dataDir()).APIKey, "sk-secret-in-env-0815");
  // HOME must be found in the block, which shows the read worked and gives meaning to the two
  // absence checks that follow.
  std::string block = readFile("/proc/self/environ");
  EXPECT_NE(block.find("HOME="), std::string::npos);
  EXPECT_EQ(block.find("OSTREL_API_KEY"), std::string::npos);
  EXPECT_EQ(block.find("sk-secret-in-env-0815"), std::string::npos);
}

// A save that applies only a trusted folder keeps the 0640 the user gave the file, although the
// file is written whole.
TEST_F(ConfigPosixTest, ExistingFileKeepsItsMode) {
  writeConfig("{}");
  fs::permissions(configFile(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  Config cfg = loadConfig(home_.dataDir());
  cfg.Trusted.push_back("/w");
  ASSERT_TRUE(saveConfig(home_.dataDir(), cfg).ok());
  EXPECT_EQ(fs::status(configFile()).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Each case starts from a 0644 file. A key, whether it was set in this run or was already in the
// file, narrows the file to 0600. A file without a key keeps 0644.
TEST_F(ConfigPosixTest, AFileWithAKeyIsPrivateAfterEverySave) {
  struct Case {
    const char* name;
    std::string file;
    std::string keySet;  // by /use in this run; empty: none
    unsigned mode;
  };
  const Case kCases[] = {
      {"key set in this run", "{}", "sk-typed-now", 0600},
      {"key already in the file", R"({"api_key":"sk-in-file"})", "", 0600},
      {"no key: the user's mode stays", "{}", "", 0644},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    writeConfig(c.file);
    // The mode is reset on every round, so no case inherits the 0600 left by the case before it.
    fs::permissions(configFile(), fs::perms::owner_read | fs::perms::owner_write |
                                      fs::perms::group_read | fs::perms::others_read);
    Config cfg = loadConfig(home_.dataDir());
    // A trusted folder gives every case a change for its save to apply.
    cfg.Trusted.push_back("/w");
    if (!c.keySet.empty()) setAPIKey(&cfg, c.keySet);
    ASSERT_TRUE(saveConfig(home_.dataDir(), cfg).ok());
    EXPECT_EQ(permissionBits(configFile()), c.mode);
  }
}

}  // namespace
}  // namespace ostrel
