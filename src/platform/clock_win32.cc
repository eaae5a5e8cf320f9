// Local wall-clock time on Windows: the system time and the offset the local zone has at
// that instant (daylight saving included).
#include "platform/clock.h"
#include "platform/win32_common.h"

namespace ostrel::platform {
namespace {

// 100-nanosecond steps between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDifference = 116444736000000000LL;

int64_t ticksOf(const FILETIME& ft) {
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

}  // namespace

LocalNow nowLocal() {
  FILETIME utc;
  ::GetSystemTimePreciseAsFileTime(&utc);
  int64_t ticks = ticksOf(utc) - kEpochDifference;
  LocalNow now;
  now.unixSeconds = ticks / 10000000;
  now.nanos = static_cast<int32_t>((ticks % 10000000) * 100);
  SYSTEMTIME utcParts, localParts;
  FILETIME local;
  if (::FileTimeToSystemTime(&utc, &utcParts) &&
      ::SystemTimeToTzSpecificLocalTime(nullptr, &utcParts, &localParts) &&
      ::SystemTimeToFileTime(&localParts, &local)) {
    int64_t diff = ticksOf(local) - (ticksOf(utc) / 10000 * 10000);
    now.offsetSeconds = static_cast<int32_t>((diff + (diff >= 0 ? 5000000 : -5000000)) / 10000000);
  }
  return now;
}

}  // namespace ostrel::platform
