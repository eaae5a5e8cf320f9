// The local wall clock: the current instant with the local zone's offset at that instant.
#pragma once

#include <cstdint>

namespace ostrel::platform {

struct LocalNow {
  int64_t unixSeconds = 0;
  int32_t nanos = 0;
  int32_t offsetSeconds = 0;  // east of UTC, as the local zone has it at this instant
};

LocalNow nowLocal();

}  // namespace ostrel::platform
