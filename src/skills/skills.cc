// Skills: installing from the service, listing with summaries, the prompt section, and
// loading one for the model.
#include "skills/skills.h"

#include <re2/re2.h>

#include <algorithm>

#include "platform/fs.h"
#include "service/http.h"
#include "shell/console.h"
#include "state/config.h"

namespace ostrel {
namespace {

constexpr unsigned kPrivateDirMode = 0700;
constexpr unsigned kPrivateFileMode = 0600;
constexpr std::size_t kDownloadLimit = 200000;
constexpr std::chrono::seconds kDownloadTimeout{30};
constexpr std::size_t kSummaryFileLimit = 300;
constexpr std::size_t kFirstLineLimit = 140;
constexpr std::size_t kSkillTextLimit = 100000;

constexpr std::string_view kSkillsInstructions =
    "Installed skills follow, one per line: each skill's name and when to use it.\n"
    "Before you start any task, compare it with these summaries. If a summary matches the "
    "task, load that skill first with <tool name=\"use_skill\" skill=\"NAME\"></tool>, read "
    "the whole skill, and follow its principles and instructions for the rest of the task. "
    "Load all the skills that match this task. If no summary matches, load none.\n";

const RE2& skillNameRe() {
  static const std::unique_ptr<RE2> re = compilePattern("^[a-z0-9][a-z0-9_-]{0,48}$");
  return *re;
}

std::string skillFile(const std::string& name, std::string_view extension) {
  return platform::joinPath(skillsDir(), name + std::string(extension));
}

// The first line of a skill text that is not empty once blanks and leading "#" are gone.
std::string firstMeaningfulLine(std::string_view text) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = trimSpace(text.substr(0, nl));
    line.remove_prefix(std::min(line.find_first_not_of('#'), line.size()));
    line = trimSpace(line);
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return "";
}

std::string asciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return lower;
}

std::string withoutTrailingSlashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// Stores a downloaded skill: the text whole, and the summary when the service gave one.
Error storeSkill(const std::string& name, const HttpResponse& response) {
  if (Error err =
          platform::writeFileAtomic(skillFile(name, ".md"), response.body, kPrivateFileMode))
    return err;
  std::string summary = oneLine(response.header("x-skill-summary"));
  if (!summary.empty()) {
    return platform::writeFileAtomic(skillFile(name, ".summary"), summary, kPrivateFileMode);
  }
  // An earlier summary would no longer match the new text.
  platform::removeFile(skillFile(name, ".summary"));
  return {};
}

}  // namespace

Error installSkill(const std::string& apiKey, const std::string& typedName,
                   const std::string& baseURL) {
  std::string name = asciiLower(trimSpace(typedName));
  if (!isSkillName(name)) return Error(fmt::format("invalid skill name {}", quote(name)));
  std::string base = withoutTrailingSlashes(baseURL);
  HttpRequest request;
  request.url = base + "/v1/skills/" + name;
  request.headers = {{"X-Api-Key", apiKey}};
  request.timeout = kDownloadTimeout;
  request.bodyLimit = kDownloadLimit;
  HttpResponse response = performHttp(request);
  if (response.outcome == HttpOutcome::kInvalidRequest) return response.err;
  if (response.outcome == HttpOutcome::kNoAnswer) {
    return Error(fmt::format("cannot reach {}: {}", base, response.err.message()));
  }
  if (response.status == 404) return Error(fmt::format("skill {} not found", quote(name)));
  if (response.status != 200) {
    return Error(fmt::format("HTTP {}: {}", response.status, trimSpace(response.body)));
  }
  return storeSkill(name, response);
}

bool isSkillName(std::string_view name) { return RE2::FullMatch(name, skillNameRe()); }

std::string skillsDir() {
  std::string dir = platform::joinPath(dataDir(), "skills");
  platform::makeDirs(dir, kPrivateDirMode);
  return dir;
}

std::vector<SkillInfo> installedSkills() {
  std::vector<std::string> names;
  std::vector<SkillInfo> skills;
  if (platform::listDir(skillsDir(), &names)) return skills;
  for (const auto& file : names) {
    if (!file.ends_with(".md")) continue;
    std::string name = file.substr(0, file.size() - 3);
    skills.push_back({name, skillSummaryFor(name)});
  }
  // Sorted by name, not by file name: "a-b.md" sorts before "a.md", but "a" before "a-b".
  std::sort(skills.begin(), skills.end(),
            [](const SkillInfo& a, const SkillInfo& b) { return a.Name < b.Name; });
  return skills;
}

std::string skillSummaryFor(const std::string& name) {
  std::string text;
  if (!platform::readFile(skillFile(name, ".summary"), &text)) {
    std::string summary = oneLine(text);
    if (!summary.empty()) return truncate(summary, kSummaryFileLimit);
  }
  if (!platform::readFile(skillFile(name, ".md"), &text)) {
    std::string line = firstMeaningfulLine(text);
    if (!line.empty()) return truncate(line, kFirstLineLimit);
  }
  return "";
}

std::string skillsPrompt() {
  std::vector<SkillInfo> skills = installedSkills();
  if (skills.empty()) return "";
  std::string section(kSkillsInstructions);
  for (const auto& skill : skills) section += "- " + skill.Name + ": " + skill.Summary + "\n";
  section += "\n";
  return section;
}

std::string useSkill(const std::string& name) {
  outf("{}* skill{} {}\n", color::kGreen, color::kReset, name);
  if (!isSkillName(name)) return "ERROR: invalid skill name";
  std::string text;
  if (platform::readFile(skillFile(name, ".md"), &text))
    return "ERROR: skill not installed: " + name;
  return "Skill \"" + name +
         "\" loaded. Read all of it and apply its principles and instructions to the current "
         "task. Where it conflicts with your defaults, the skill wins.\n\n" +
         truncate(text, kSkillTextLimit);
}

}  // namespace ostrel
