// Finding bytes in bytes as fast as the C library can: the search tool looks for its
// pattern in every file this way before it splits anything into lines.
#pragma once

#include <cstddef>
#include <string_view>

namespace ostrel::platform {

// Where `needle` first occurs in `haystack` at or after `from`, or npos. An empty needle
// is found at `from`.
std::size_t findBytes(std::string_view haystack, std::string_view needle, std::size_t from);

}  // namespace ostrel::platform
