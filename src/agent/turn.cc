// The turn loop.
#include "agent/turn.h"

namespace ostrel {

void turn(App&, const std::string&) {}

}  // namespace ostrel
