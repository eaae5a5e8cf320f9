// Raw reads and writes on the process's standard streams.
#pragma once

#include <cstddef>
#include <string_view>

namespace ostrel::platform {

// Writes the whole text to file descriptor `fd`, looping on partial writes and
// interruptions. Returns false when the descriptor refuses the write.
bool writeAll(int fd, std::string_view text);

inline constexpr long kReadInterrupted = -2;

// Reads at most `size` bytes from `fd`. Returns the count, 0 at end of input, -1 on error,
// or kReadInterrupted when an interruption (see signals.h) is pending before or during the
// wait.
long readSome(int fd, char* buf, std::size_t size);

// The standard streams. On Windows any other number is the value of an open handle (a
// pipe's read end in tests), which fits in an int there.
inline constexpr int kStdin = 0;
inline constexpr int kStdout = 1;

}  // namespace ostrel::platform
