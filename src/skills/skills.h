// Skills: Markdown instruction texts the service supplies by name, installed into the
// data folder's "skills" folder, listed in every prompt, and loaded by the model through
// the use_skill tool. Called on the main thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel {

struct SkillInfo {
  std::string Name;     // the ".md" file's name without the extension
  std::string Summary;  // may be empty
};

// Whether the name is one a skill may have: 1 to 49 of a-z, 0-9, "_", "-", not starting
// with "_" or "-".
bool isSkillName(std::string_view name);

// The skills folder inside the data folder `dataRoot`, created (0700) on every call.
std::string skillsDir(const std::string& dataRoot);

// Downloads a skill from `baseURL` (the default service address in the program) with the
// service key and stores it.
Error installSkill(const std::string& dataRoot, const std::string& apiKey,
                   const std::string& typedName, const std::string& baseURL);

// Every "*.md" file of the skills folder, sorted by name.
std::vector<SkillInfo> installedSkills(const std::string& dataRoot);

std::string skillSummaryFor(const std::string& dataRoot, const std::string& name);

// The skills section of the system instructions; empty when no skill is installed.
std::string skillsPrompt(const std::string& dataRoot);

// The use_skill tool: prints its action line and returns the result text for the model.
std::string useSkill(const std::string& dataRoot, const std::string& name);

}  // namespace ostrel
