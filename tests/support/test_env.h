// Helpers shared by the tests: temporary folders, a temporary HOME, captured output.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "console/console.h"

namespace ostrel::testing {

// A fresh folder under the system's temporary folder, removed with everything in it when
// the object goes away. `path()` is absolute and free of symbolic links.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // A path below the folder, written as the system writes paths: "a/b" is "a\b" on
  // Windows, as the program's own messages name it.
  std::string file(std::string_view relative) const;

 private:
  std::string path_;
};

// A temporary folder standing for the user's home: the data folder's path below it is
// handed to the store, the configuration and the skills as a value. Nothing is created
// and the environment is left alone.
class TempHome {
 public:
  const std::string& path() const { return dir_.path(); }
  std::string dataDir() const { return dir_.file(".ostrel-code"); }

 private:
  TempDir dir_;
};

// Sets (a value) or removes (nothing) environment variables for as long as the object
// lives, then puts the old values back.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::map<std::string, std::optional<std::string>> vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> old_;
};

// Collects everything printed through the output sink while it lives.
class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  std::string text() const;
  void clear();

 private:
  Sink previous_;
};

void writeFile(const std::string& path, std::string_view content);
std::string readFile(const std::string& path);

// Makes `depth` nested folders "d" below the folder `root`, by handle, since the chain may
// be deeper than a path can be long, with a file "f.txt" holding `content` at the bottom
// and, when `linkTarget` is given, a link "up" to it beside the file. False on a failure.
bool makeFolderChain(const std::string& root, int depth, std::string_view content,
                     const char* linkTarget = nullptr);

// Whether symbolic links can be made in the folder `dir`: one is made there and looked
// for, then removed. Where the system refuses, or reports success but makes nothing (as
// wine does), the tests that need links skip themselves.
bool linksCanBeMade(const std::string& dir);

// Real source text for benchmarks: the system's C++ headers, cut to `bytes`.
std::string sourceText(std::size_t bytes);

}  // namespace ostrel::testing
