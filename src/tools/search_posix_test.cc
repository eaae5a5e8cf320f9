// Search where only POSIX systems can be asked: named pipes, and names that differ from a
// skipped folder's in case only, beside it.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/special_files.h"
#include "support/test_env.h"
#include "support/tool_workspace.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::ToolWorkspace;
using testing::writeFile;

// Only a folder named exactly "node_modules" is skipped; a named pipe is never opened (a
// read would wait for a writer), and links to a file or a folder are never followed.
TEST(Search, SkipsExactNamesAndLeavesOutLinksAndNamedPipes) {
  ToolWorkspace w;
  for (const char* dir : {"node_modules", "Node_modules", "x"}) fs::create_directories(w.path(dir));
  for (const char* file : {"node_modules/f", "Node_modules/f", "x/f", "plain"})
    writeFile(w.path(file), "needle");
  fs::create_symlink("plain", w.path("link-file"));
  fs::create_directory_symlink("x", w.path("link-dir"));
  ASSERT_TRUE(testing::makeFifo(w.path("fifo")));
  EXPECT_EQ(w.run("search", {{"pattern", "needle"}}),
            "Node_modules/f:1: needle\nplain:1: needle\nx/f:1: needle\n");
}

}  // namespace
}  // namespace ostrel
