// POSIX terminals interpret escape sequences without being asked.
#include "platform/console_mode.h"

namespace ostrel::platform {

void enableANSI() {}

}  // namespace ostrel::platform
