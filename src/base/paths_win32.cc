// The path form of Windows.
#include "base/paths.h"

namespace ostrel {

const PathStyle kNativePathStyle = PathStyle::kWindows;

}  // namespace ostrel
