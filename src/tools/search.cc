// The search tool: every line below a folder (or in one file) that holds a plain text.
// Each file is read whole and searched as one buffer; lines are found and counted only
// around a match, so a file without one costs one search of its bytes.
//
// The walk stays on one thread; a bounded pool of threads opens each file by handle from
// the folder the walk found it in, reads and searches it, and their matches are put
// together in the order of the walk, so the result is exactly that of a walk that searches
// each file in turn.
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "base/text.h"
#include "platform/files.h"
#include "tools/internal.h"

namespace ostrel::tools {
namespace {

constexpr unsigned kMostThreads = 8;

bool isSkippedFolder(std::string_view name) { return name == ".git" || name == "node_modules"; }

// The match lines of one file, each ending where `ends` says.
struct FileMatches {
  std::string text;
  std::vector<std::size_t> ends;
};

// `from` is always the start of a line, so the search back ends there.
std::size_t lineStartBefore(std::string_view content, std::size_t from, std::size_t pos) {
  std::string_view before = content.substr(from, pos - from);
  std::size_t nl = before.rfind('\n');
  return nl == std::string_view::npos ? from : from + nl + 1;
}

std::size_t lineEndFrom(std::string_view content, std::size_t pos) {
  const void* nl = std::memchr(content.data() + pos, '\n', content.size() - pos);
  return nl == nullptr ? content.size()
                       : static_cast<std::size_t>(static_cast<const char*>(nl) - content.data());
}

// The first kMaxSearchMatches lines of a file's content that hold the pattern; none for a
// binary file (one holding a zero byte). Lines never hold a line feed, so a pattern with
// one matches nothing.
FileMatches matchesIn(const std::string& workspace, const std::string& path,
                      std::string_view content, std::string_view pattern) {
  FileMatches found;
  if (pattern.find('\n') != std::string_view::npos) return found;
  // Only a file with a match is worth the scan for a zero byte.
  if (findBytes(content, pattern, 0) == std::string_view::npos) return found;
  if (std::memchr(content.data(), 0, content.size()) != nullptr) return found;
  std::string rel = relativePath(workspace, path).value_or("");
  std::size_t lineNumber = 1, countedTo = 0;
  for (std::size_t from = 0; from <= content.size() && found.ends.size() < kMaxSearchMatches;) {
    std::size_t pos = findBytes(content, pattern, from);
    if (pos == std::string_view::npos) break;
    std::size_t lineStart = lineStartBefore(content, from, pos);
    std::size_t lineEnd = lineEndFrom(content, pos + pattern.size());
    lineNumber += static_cast<std::size_t>(
        std::count(content.begin() + countedTo, content.begin() + lineStart, '\n'));
    countedTo = lineStart;
    std::string shown = truncate(content.substr(lineStart, lineEnd - lineStart), kSearchLineLimit);
    fmt::format_to(std::back_inserter(found.text), "{}:{}: {}\n", rel, lineNumber,
                   trimSpace(shown));
    found.ends.push_back(found.text.size());
    from = lineEnd + 1;
  }
  return found;
}

// The result text: files' matches in walk order, up to the limit.
class Result {
 public:
  bool full() const { return count_ >= kMaxSearchMatches; }

  void add(const FileMatches& file) {
    std::size_t take = std::min(file.ends.size(), kMaxSearchMatches - count_);
    if (take == 0) return;
    text_.append(file.text, 0, file.ends[take - 1]);
    count_ += take;
  }

  std::string take() { return count_ == 0 ? "no matches" : std::move(text_); }

 private:
  std::string text_;
  std::size_t count_ = 0;
};

// Files of the walk handed to a searching thread together: one hand-over per batch keeps
// the threads from waking each other for every small file. The paths sit in one text and
// consecutive files share their folder, which stays open while they wait, so a batch
// costs a few allocations rather than a few per file.
struct Batch {
  struct File {
    std::size_t pathEnd;   // where the path ends in `paths`; it starts where the last ended
    std::size_t nameSize;  // the name in its folder is the end of the path
    std::size_t folder;    // in `folders`
  };
  std::size_t first = 0;  // the walk's number of the first file
  std::string paths;
  std::vector<File> files;
  std::vector<std::shared_ptr<const platform::Dir>> folders;

  void add(const platform::WalkEntry& entry) {
    if (folders.empty() || folders.back() != entry.dir) folders.push_back(entry.dir);
    paths += entry.path;
    files.push_back(File{paths.size(), entry.name.size(), folders.size() - 1});
  }

  std::string_view path(std::size_t i) const {
    std::size_t start = i == 0 ? 0 : files[i - 1].pathEnd;
    return std::string_view(paths).substr(start, files[i].pathEnd - start);
  }
};

// The searching threads and the order they report in.
class SearchPool {
 public:
  SearchPool(const std::string& workspace, std::string_view pattern, unsigned threads)
      : workspace_(workspace), pattern_(pattern) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }

  ~SearchPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    workReady_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Takes the next file of the walk; false once the result is full.
  bool add(const platform::WalkEntry& entry) {
    pending_.add(entry);
    bool room = pending_.files.size() < kBatchFiles && pending_.folders.size() < kBatchFolders;
    return room || handOver();
  }

  // Waits for every file taken (or for a full result) and gives the result.
  std::string finish() {
    handOver();
    std::unique_lock<std::mutex> lock(mutex_);
    progress_.wait(lock, [&] { return collected_ == handed_ || result_.full(); });
    return result_.take();
  }

 private:
  static constexpr std::size_t kBatchFiles = 128;
  // The folders a batch holds open; with the batches ahead and the ones being searched,
  // this bounds the descriptors the search holds, whatever the shape of the tree.
  static constexpr std::size_t kBatchFolders = 16;
  // Batches waiting for a thread.
  static constexpr std::size_t kBatchesAhead = 4;

  bool handOver() {
    if (pending_.files.empty()) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    progress_.wait(lock, [&] { return batches_.size() < kBatchesAhead || result_.full(); });
    if (result_.full()) return false;
    pending_.first = handed_;
    handed_ += pending_.files.size();
    batches_.push_back(std::move(pending_));
    pending_ = Batch();
    lock.unlock();
    workReady_.notify_one();
    return true;
  }

  void work() {
    // Room for the largest file at once: growing step by step would copy what is there and
    // fault in fresh pages at every step.
    std::string scratch;
    scratch.reserve(kMaxSearchFileBytes + 1);
    std::string path;
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      workReady_.wait(lock, [&] { return closing_ || !batches_.empty(); });
      if (batches_.empty()) return;
      Batch batch = std::move(batches_.front());
      batches_.pop_front();
      bool skip = result_.full();
      lock.unlock();
      progress_.notify_all();
      std::vector<FileMatches> found(batch.files.size());
      for (std::size_t i = 0; i < batch.files.size() && !skip; ++i) {
        const Batch::File& file = batch.files[i];
        path = batch.path(i);
        std::string name = path.substr(path.size() - file.nameSize);
        std::string_view content;
        if (platform::readSmallFile({*batch.folders[file.folder], std::move(name), path},
                                    kMaxSearchFileBytes, &scratch, &content)
                .ok())
          found[i] = matchesIn(workspace_, path, content, pattern_);
      }
      batch.folders.clear();
      lock.lock();
      done_.emplace(batch.first, std::move(found));
      collect();
      lock.unlock();
      progress_.notify_all();
    }
  }

  // Adds the batches finished in walk order; under the lock.
  void collect() {
    for (auto it = done_.begin(); it != done_.end() && it->first == collected_;
         it = done_.erase(it)) {
      for (const FileMatches& file : it->second) result_.add(file);
      collected_ += it->second.size();
    }
  }

  const std::string& workspace_;
  std::string_view pattern_;
  Batch pending_;  // the walk's thread only
  std::mutex mutex_;
  std::condition_variable workReady_;  // a batch waits, or the pool closes
  std::condition_variable progress_;   // room for a batch, files done, or a full result
  std::deque<Batch> batches_;
  std::map<std::size_t, std::vector<FileMatches>> done_;  // by the walk's number of the first
  std::size_t handed_ = 0;
  std::size_t collected_ = 0;
  bool closing_ = false;
  Result result_;
  std::vector<std::thread> threads_;
};

// What the walk does with an entry: folders are entered unless skipped, links are never
// followed, pipes and devices never read.
platform::WalkStep stepInto(const platform::WalkEntry& entry) {
  if (entry.type == platform::FileType::kDirectory && isSkippedFolder(entry.name))
    return platform::WalkStep::kSkip;
  return platform::WalkStep::kContinue;
}

std::string searchOneThread(const std::string& workspace, const std::string& root,
                            std::string_view pattern) {
  Result result;
  std::string scratch;
  platform::walkTree(root, [&](const platform::WalkEntry& entry) {
    if (entry.type != platform::FileType::kRegular) return stepInto(entry);
    std::string_view content;
    Error err = entry.dir != nullptr
                    ? platform::readSmallFile({*entry.dir, std::string(entry.name), entry.path},
                                              kMaxSearchFileBytes, &scratch, &content)
                    : platform::readSmallFile(entry.path, kMaxSearchFileBytes, &scratch, &content);
    if (err.ok()) result.add(matchesIn(workspace, entry.path, content, pattern));
    return result.full() ? platform::WalkStep::kStop : platform::WalkStep::kContinue;
  });
  return result.take();
}

}  // namespace

unsigned searchThreads() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMostThreads);
}

std::string searchFiles(const std::string& workspace, const std::string& root,
                        std::string_view pattern, unsigned threads) {
  platform::FileInfo info;
  // A single file (or a single thread) needs no pool.
  if (threads <= 1 || !platform::linkInfo(root, &info).ok() ||
      info.type != platform::FileType::kDirectory)
    return searchOneThread(workspace, root, pattern);
  SearchPool pool(workspace, pattern, threads);
  platform::walkTree(root, [&](const platform::WalkEntry& entry) {
    if (entry.type != platform::FileType::kRegular || entry.dir == nullptr) return stepInto(entry);
    return pool.add(entry) ? platform::WalkStep::kContinue : platform::WalkStep::kStop;
  });
  return pool.finish();
}

std::string searchTool(ToolContext& ctx, const Attr& attr) {
  std::string resolved;
  if (Error err = resolve(ctx.workspace, attrOf(attr, "path"), &resolved))
    return "ERROR: " + err.message();
  return searchFiles(ctx.workspace, resolved, attrOf(attr, "pattern"), searchThreads());
}

}  // namespace ostrel::tools
