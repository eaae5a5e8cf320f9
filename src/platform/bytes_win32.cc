// The Windows C runtime has no memmem: a Boyer-Moore-Horspool search from the standard
// library, which skips ahead by the needle's length where its last byte does not match.
#include <algorithm>
#include <functional>

#include "platform/bytes.h"

namespace ostrel::platform {

std::size_t findBytes(std::string_view haystack, std::string_view needle, std::size_t from) {
  if (from > haystack.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  if (needle.size() == 1) return haystack.find(needle[0], from);
  auto begin = haystack.begin() + static_cast<std::ptrdiff_t>(from);
  auto hit = std::search(begin, haystack.end(),
                         std::boyer_moore_horspool_searcher(needle.begin(), needle.end()));
  return hit == haystack.end() ? std::string_view::npos
                               : static_cast<std::size_t>(hit - haystack.begin());
}

}  // namespace ostrel::platform
