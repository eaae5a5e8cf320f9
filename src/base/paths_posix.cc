// The path form of POSIX systems.
#include "base/paths.h"

namespace ostrel {

const PathStyle kNativePathStyle = PathStyle::kPosix;

}  // namespace ostrel
