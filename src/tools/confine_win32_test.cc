// Confinement with the path forms of Windows: drives, both separators, names that match
// without regard to case, and a leading separator that names no drive.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/paths.h"
#include "base/text.h"
#include "support/test_env.h"
#include "tools/tools.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string asciiUpper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

TEST(ResolveWin32, WindowsPathForms) {
  TempDir dir;
  fs::create_directory(dir.file("sub"));
  testing::writeFile(dir.file("file.txt"), "x");
  const std::string ws = dir.path();
  const std::string drive = ws.substr(0, rootLength(ws));  // "C:\"
  struct Case {
    std::string path;
    std::string want;  // the resolved path, or the error text when `refused`
    bool refused;
  };
  const Case kCases[] = {
      {"sub\\..\\file.txt", ws + "\\file.txt", false},
      {"sub/x\\y", ws + "\\sub\\x\\y", false},
      {asciiUpper(ws) + "\\SUB\\x", asciiUpper(ws) + "\\SUB\\x", false},
      {asciiLower(ws) + "/sub/", asciiLower(ws) + "\\sub", false},
      // A leading separator without a drive is read as relative, below the workspace.
      {"\\etc\\passwd", ws + "\\etc\\passwd", false},
      {"/etc/passwd", ws + "\\etc\\passwd", false},
      // So is a drive without a separator.
      {"C:x", ws + "\\C:x", false},
      {drive + "etc\\passwd", "path " + quote(drive + "etc\\passwd") + " is outside the workspace",
       true},
      {"..\\x", "path \"..\\\\x\" is outside the workspace", true},
      {"sub\\..\\..\\x", "path \"sub\\\\..\\\\..\\\\x\" is outside the workspace", true},
      {ws + "-other\\x", "path " + quote(ws + "-other\\x") + " is outside the workspace", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    std::string resolved;
    Error err = resolve(ws, c.path, &resolved);
    if (c.refused) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), c.want);
    } else {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(resolved, c.want);
    }
  }
}

}  // namespace
}  // namespace ostrel
