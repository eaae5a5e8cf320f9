// Local wall-clock time through clock_gettime and localtime_r.
#include <time.h>

#include "platform/clock.h"

namespace ostrel::platform {

LocalNow nowLocal() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm local;
  time_t secs = ts.tv_sec;
  ::localtime_r(&secs, &local);
  LocalNow now;
  now.unixSeconds = ts.tv_sec;
  now.nanos = static_cast<int32_t>(ts.tv_nsec);
  now.offsetSeconds = static_cast<int32_t>(local.tm_gmtoff);
  return now;
}

}  // namespace ostrel::platform
