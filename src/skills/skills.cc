// Skills.
#include "skills/skills.h"

#include "shell/console.h"

namespace ostrel {

std::string useSkill(const std::string& name) {
  outf("{}* skill{} {}\n", color::kGreen, color::kReset, name);
  return "ERROR: skill not installed: " + name;
}

}  // namespace ostrel
