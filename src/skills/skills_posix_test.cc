// The permission bits of installed skills.
#include <gtest/gtest.h>

#include <filesystem>

#include "skills/skills.h"
#include "support/fake_service.h"
#include "support/test_env.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::Route;
using testing::Scripted;

// After an install, the skill text must be 0600 and the skills folder 0700.
TEST(SkillFiles, AreReadableByTheirOwnerOnly) {
  testing::TempHome home;
  testing::FakeService svc;
  ASSERT_FALSE(svc.start());
  skillsDir(home.dataDir());
  svc.push(Route::kSkills, Scripted::text(200, "# Code review\nLook at the diff.\n"));
  // The service address with "//" appended still reaches the fake service, so the install
  // succeeds.
  ASSERT_FALSE(installSkill(home.dataDir(), "sk-key", "code-review", svc.baseURL() + "//"));
  EXPECT_EQ(fs::status(home.dataDir() + "/skills/code-review.md").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(home.dataDir() + "/skills").permissions(), fs::perms::owner_all);
}

}  // namespace
}  // namespace ostrel
