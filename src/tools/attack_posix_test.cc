// A hostile workspace: links that leave it, dangling links whose text climbs out through
// a link, and a folder swapped for a link to outside while the tools work. Whatever
// happens, nothing outside the workspace is read, written or deleted.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "support/test_env.h"
#include "support/tool_workspace.h"
#include "tools/internal.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::ToolWorkspace;
using testing::writeFile;

TEST(Confinement, AttacksThroughLinksNeverReachOutside) {
  TempDir outside;
  fs::create_directories(outside.file("x"));
  writeFile(outside.file("secret"), "outside");
  ToolWorkspace w;
  w.allowed["*"] = true;
  // sub leads to outside/x. Once sub is followed, dl's "sub/../planted.sh" climbs to
  // outside/planted.sh and dl2 names outside/secret. in/deep/up leads to outside itself.
  fs::create_directory_symlink(outside.file("x"), w.path("sub"));
  fs::create_symlink("sub/../planted.sh", w.path("dl"));
  fs::create_symlink("sub/../secret", w.path("dl2"));
  fs::create_directories(w.path("in/deep"));
  fs::create_directory_symlink(outside.path(), w.path("in/deep/up"));
  struct Case {
    std::string tool;
    std::map<std::string, std::string> attr;
    std::string body;
  };
  const Case kCases[] = {
      {"write_file", {{"path", "dl"}}, "planted"},
      {"read_file", {{"path", "dl2"}}, ""},
      {"edit_file", {{"path", "dl2"}}, "<old>outside</old><new>changed</new>"},
      {"write_file", {{"path", "in/deep/up/secret"}}, "changed"},
      {"read_file", {{"path", "in/deep/up/secret"}}, ""},
      {"delete_path", {{"path", "in/deep/up/secret"}}, ""},
      {"move_path", {{"path", "in/deep/up/secret"}, {"to", "stolen"}}, ""},
      {"move_path", {{"path", "in"}, {"to", "sub/moved"}}, ""},
      {"make_dir", {{"path", "sub/made"}}, ""},
      {"list_dir", {{"path", "in/deep/up"}}, ""},
      {"copy_path", {{"path", "in"}, {"to", "copied"}}, ""},
      {"copy_path", {{"path", "dl2"}, {"to", "stolen"}}, ""},
      {"copy_path", {{"path", "in/deep"}, {"to", "dl"}}, ""},
      {"read_file",
       {{"path", "../" + fs::path(outside.path()).filename().string() + "/secret"}},
       ""},
      {"read_file", {{"path", outside.file("secret")}}, ""},
  };
  // Every case reaches outside only through these links, a ".." path or an absolute path. Each
  // must be refused and must not hand back the secret's contents.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tool + " " + c.attr.begin()->second);
    std::string result = w.run(c.tool, c.attr, c.body);
    EXPECT_TRUE(result.starts_with("ERROR: ")) << result;
    EXPECT_EQ(result.find("outside\n"), std::string::npos) << result;
  }
  // Afterwards nothing was created or moved outside, the secret is unchanged, and in stayed where
  // it was.
  EXPECT_FALSE(fs::exists(outside.file("planted.sh")));
  EXPECT_FALSE(fs::exists(outside.file("x/made")));
  EXPECT_FALSE(fs::exists(outside.file("x/moved")));
  EXPECT_EQ(readFile(outside.file("secret")), "outside");
  EXPECT_TRUE(fs::exists(w.path("in/deep")));
}

// Swaps a folder of the workspace with a link to outside, back and forth, as a process
// the model started earlier could.
class Swapper {
 public:
  // The thread starts in the initializer and reads stop_ and swaps_ at once. Because they are
  // declared before thread_, they exist before it runs. RENAME_EXCHANGE swaps both names in one
  // step, so each name is always either the folder or the link. Only successful swaps are counted.
  Swapper(std::string a, std::string b)
      : thread_([this, a, b] {
          while (!stop_.load()) {
            if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(),
                          RENAME_EXCHANGE) == 0)
              swaps_.fetch_add(1);
          }
        }) {}
  ~Swapper() { stop(); }
  int stop() {
    stop_.store(true);
    // stop may run twice, from the test and from the destructor; the second call finds the thread
    // already joined. The destructor also joins it when an ASSERT ends the test early.
    if (thread_.joinable()) thread_.join();
    return swaps_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> swaps_{0};
  std::thread thread_;
};

TEST(Confinement, AFolderSwappedForALinkIsNeverFollowed) {
  TempDir outside;
  writeFile(outside.file("f"), "outside");
  ToolWorkspace w;
  w.allowed["*"] = true;
  fs::create_directories(w.path("d"));
  writeFile(w.path("d/f"), "inside");
  fs::create_directory_symlink(outside.path(), w.path("swap"));
  {
    // While the swapper runs, d is either the real folder or the link to outside at any moment, so
    // every tool call races with it. A read or copy must never return outside's text. Every other
    // round deletes d/f, so the tools also meet a missing file.
    Swapper swapper(w.path("d"), w.path("swap"));
    for (int i = 0; i < 300; ++i) {
      std::string read = w.run("read_file", {{"path", "d/f"}});
      ASSERT_NE(read, "outside") << "round " << i;
      w.run("write_file", {{"path", "d/f"}}, "written");
      w.run("copy_path", {{"path", "d"}, {"to", "copy"}});
      ASSERT_NE(readFile(w.path("copy/f")), "outside") << "round " << i;
      w.run("copy_path", {{"path", "copy/f"}, {"to", "d/g"}});
      if (i % 2 == 1) w.run("delete_path", {{"path", "d/f"}});
    }
    // A count of zero would mean no swap happened, and the rounds would have shown nothing.
    EXPECT_GT(swapper.stop(), 0);
  }
  EXPECT_EQ(readFile(outside.file("f")), "outside");
  EXPECT_EQ(fs::directory_iterator(outside.path())->path().filename(), "f");
}

TEST(Bounds, HugeFilesAreMeasuredNotRead) {
  ToolWorkspace w;
  w.allowed["*"] = true;
  writeFile(w.path("sparse"), "head");
  // Extending the file leaves a hole, so 20 GiB costs almost no disk. The truncation note counts
  // 21474836480 - 200000 = 21474636480 bytes, so 200000 bytes are shown.
  fs::resize_file(w.path("sparse"), uint64_t{20} << 30);
  std::string got = w.run("read_file", {{"path", "sparse"}});
  EXPECT_TRUE(got.ends_with("\n...[truncated " + std::to_string((uint64_t{20} << 30) - 200000) +
                            " bytes]"));
  EXPECT_EQ(got.substr(0, 4), "head");
  EXPECT_EQ(w.run("copy_path", {{"path", "sparse"}, {"to", "copy"}}), "ok, copied sparse to copy");
  EXPECT_EQ(fs::file_size(w.path("copy")), uint64_t{20} << 30);
  struct stat st;
  ASSERT_EQ(::stat(w.path("copy").c_str(), &st), 0);
  // st_blocks counts 512-byte units; a copy that kept the holes allocates under 1 MiB for 20 GiB.
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the holes were written out";
  // One byte over 64 MiB, 67108865, makes the edit refuse to read the file at all.
  fs::resize_file(w.path("sparse"), (64 << 20) + 1);
  EXPECT_EQ(w.run("edit_file", {{"path", "sparse"}}, "<old>head</old><new>x</new>"),
            "ERROR: read " + w.path("sparse") + ": larger than 67108864 bytes");
}

// Lowers the limit on open descriptors for its lifetime, so that a walk holding one per
// level fails.
class DescriptorLimit {
 public:
  // Only the soft limit is lowered. The destructor restores the saved limits, so later tests get
  // their descriptors back.
  explicit DescriptorLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  struct rlimit saved_;
};

TEST(Bounds, ATreeDeeperThanAPathIsSearchedCopiedAndDeleted) {
  ToolWorkspace w;
  w.allowed["*"] = true;
  fs::create_directory(w.path("chain"));
  ASSERT_TRUE(testing::makeFolderChain(w.path("chain"), 3000, "needle\n"));
  // The chain is 3000 levels deep under a 256-descriptor limit. A walk holding one descriptor per
  // level would run out, so search, copy and delete must each get through without doing that.
  DescriptorLimit limit(256);
  std::string found = w.run("search", {{"path", "chain"}, {"pattern", "needle"}});
  EXPECT_TRUE(found.ends_with("/d/f.txt:1: needle\n")) << found.substr(0, 200);
  EXPECT_EQ(w.run("copy_path", {{"path", "chain"}, {"to", "copy"}}), "ok, copied chain to copy");
  found = w.run("search", {{"path", "copy"}, {"pattern", "needle"}});
  EXPECT_TRUE(found.ends_with("/d/f.txt:1: needle\n")) << found.substr(0, 200);
  // A link at the bottom ends the copy with an error line that stays short.
  fs::create_directory(w.path("linked"));
  ASSERT_TRUE(testing::makeFolderChain(w.path("linked"), 3000, "needle\n", ".."));
  std::string failed = w.run("copy_path", {{"path", "linked"}, {"to", "copy2"}});
  // A full path 3000 levels down runs to thousands of bytes, so the error must not carry it whole.
  EXPECT_TRUE(failed.starts_with("ERROR: ")) << failed.substr(0, 200);
  EXPECT_LT(failed.size(), 1200u);
  for (const char* tree : {"chain", "copy", "linked", "copy2"}) {
    // Each tree is deleted whole, including whatever copy2 holds after its failed copy.
    EXPECT_EQ(w.run("delete_path", {{"path", tree}}), std::string("ok, deleted ") + tree);
    EXPECT_FALSE(fs::exists(w.path(tree)));
  }
}

// The searching threads hold the folders of the files waiting for them; in a tree of one
// file per folder that must stay well under a low descriptor limit, or files would be
// left out without a word.
TEST(Bounds, ASearchOfManyFoldersHoldsFewDescriptors) {
  ToolWorkspace w;
  // There are 1500 folders with one file each, and every 20th file holds needle, so 1500 / 20 = 75
  // lines. The run with last argument 1 sets the expected output. Under a limit of 192
  // descriptors, the run with 2 must match it exactly.
  for (int i = 0; i < 1500; ++i) {
    std::string dir = w.path(fmt::format("d{}", i));
    fs::create_directory(dir);
    writeFile(dir + "/f.txt", i % 20 == 0 ? "needle\n" : "hay\n");
  }
  std::string one = tools::searchFiles(w.root(), w.root(), "needle", 1);
  ASSERT_EQ(std::count(one.begin(), one.end(), '\n'), 75);
  DescriptorLimit limit(192);
  EXPECT_EQ(tools::searchFiles(w.root(), w.root(), "needle", 2), one);
}

}  // namespace
}  // namespace ostrel
