// Compiling fixed patterns.
#include "base/pattern.h"

#include <re2/re2.h>

#include <cstdlib>

namespace ostrel {

std::unique_ptr<re2::RE2> compilePattern(std::string_view pattern, PatternText text) {
  re2::RE2::Options options;
  if (text == PatternText::kBytes) options.set_encoding(re2::RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  // The pattern is handed to RE2 as a pointer and a length, so the whole view is read and it does
  // not need a terminating NUL.
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  // A pattern that fails to compile aborts the program rather than returning null, so callers
  // never check the result.
  if (!re->ok()) std::abort();
  return re;
}

}  // namespace ostrel
