// Two instances of the program on one data folder. The test process stands for the other
// instance and holds what that instance would hold.
#include <algorithm>
#include <filesystem>
#include <regex>

#include "e2e/e2e.h"
#include "state/session.h"

namespace ostrel::testing {
namespace {

class ConcurrencyTest : public E2ETest {
 protected:
  void SetUp() override { trustWorkspace("sk-test-key-0001"); }
  std::string dataDir() const { return home_.path() + "/.ostrel-code"; }

  std::vector<std::string> sessionFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(sessionsDir()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ConcurrencyTest, ANewSessionSkipsIdentifiersAnotherInstanceClaimed) {
  // This second and the next: the program starts within one of them.
  std::vector<Session> claimed(2);
  Time now = Time::now();
  for (int i = 0; i < 2; ++i) {
    Time t = now;
    t.unixSeconds += i;
    claimed[i].ID = sessionIDFor(t);
    ASSERT_TRUE(claimSessionID(dataDir(), &claimed[i]));
  }
  ProgramResult r = run("/usage\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("session (\\d{8}-\\d{6}): ")));
  EXPECT_NE(m[1], claimed[0].ID);
  EXPECT_NE(m[1], claimed[1].ID);
  // The program's own claim is gone with it; the claims of the other instance are left.
  EXPECT_EQ(sessionFiles(),
            (std::vector<std::string>{claimed[0].ID + ".lock", claimed[1].ID + ".lock"}));
}

TEST_F(ConcurrencyTest, ResumingASessionOpenElsewhereWarns) {
  Session s;
  s.ID = "20250314-092653";
  s.Workspace = workspace_.path();
  s.Msgs = {{"user", "m"}};
  writeFile(sessionsDir() + "/" + s.ID + ".json", encodeSession(s));
  Session elsewhere;
  ASSERT_TRUE(loadSession(dataDir(), s.ID, &elsewhere).ok());
  ASSERT_TRUE(holdSession(dataDir(), &elsewhere));

  const std::string resumed = "Resumed 20250314-092653 (1 messages).\n";
  const std::string warning =
      "\x1b[2m  session 20250314-092653 is also open in another window; the window that saves "
      "last overwrites the other's changes\x1b[0m\n";
  ProgramResult r = run("/resume 20250314-092653\n");
  EXPECT_NE(r.out.find(resumed + warning), std::string::npos) << r.out;

  elsewhere = Session{};
  r = run("/resume 20250314-092653\n");
  EXPECT_NE(r.out.find(resumed), std::string::npos);
  EXPECT_EQ(r.out.find(warning), std::string::npos);
  EXPECT_EQ(sessionFiles(), std::vector<std::string>{s.ID + ".json"});
}

}  // namespace
}  // namespace ostrel::testing
