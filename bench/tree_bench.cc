// copy_path and delete_path on trees of two sizes, one ten times the other, in each of two
// shapes: a chain of nested folders and one folder of many small files. The time should
// grow with the work, not faster: the ratio of the larger tree's median to the smaller's
// is printed for each tool and shape.
//
//   tree_bench [rounds=3]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "support/timing.h"
#include "support/tool_workspace.h"

using ostrel::testing::median;
using ostrel::testing::millisOf;
using ostrel::testing::ToolWorkspace;

namespace {

void makeChain(const std::string& root, int depth) {
  if (!ostrel::testing::makeFolderChain(root, depth, "data\n")) std::abort();
}

// `count` files of a few bytes each in the folder `root`.
void makeFlat(const std::string& root, int count) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) std::abort();
  for (int i = 0; i < count; ++i) {
    int file = ::openat(fd, ("f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
    if (file < 0 || ::write(file, "data\n", 5) != 5) std::abort();
    ::close(file);
  }
  ::close(fd);
}

struct Timings {
  std::vector<double> copy, remove;
};

// One round: the tree is built, copied, and both trees deleted; the copy and the delete of
// the copy are timed.
void round(void (*make)(const std::string&, int), int size, Timings* t) {
  ToolWorkspace w;
  w.allowed["*"] = true;
  ::mkdir(w.path("tree").c_str(), 0755);
  make(w.path("tree"), size);
  std::string result;
  t->copy.push_back(millisOf([&] {
    result = w.run("copy_path", {{"path", "tree"}, {"to", "copy"}});
  }));
  if (result != "ok, copied tree to copy") {
    std::fprintf(stderr, "copy failed: %.200s\n", result.c_str());
    std::exit(1);
  }
  t->remove.push_back(millisOf([&] { result = w.run("delete_path", {{"path", "copy"}}); }));
  if (result != "ok, deleted copy") {
    std::fprintf(stderr, "delete failed: %.200s\n", result.c_str());
    std::exit(1);
  }
  (void)w.run("delete_path", {{"path", "tree"}});
}

void compare(const char* shape, void (*make)(const std::string&, int), int small, int rounds) {
  Timings a, b;
  for (int i = 0; i < rounds; ++i) {
    round(make, small, &a);
    round(make, small * 10, &b);
  }
  double copyA = median(a.copy), copyB = median(b.copy);
  double removeA = median(a.remove), removeB = median(b.remove);
  std::printf("%-22s %7d: copy %8.1f ms  delete %8.1f ms\n", shape, small, copyA, removeA);
  std::printf("%-22s %7d: copy %8.1f ms  delete %8.1f ms\n", shape, small * 10, copyB, removeB);
  std::printf("%-22s 10x the work: copy %.1fx the time, delete %.1fx (target <= 12x)\n", shape,
              copyB / copyA, removeB / removeA);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  compare("chain of folders", makeChain, 1000, rounds);
  compare("files in one folder", makeFlat, 10000, rounds);
  return 0;
}
