// Skills: installing from the service, listing with summaries, the prompt section, and
// loading one for the model.
#include "skills/skills.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/paths.h"
#include "base/pattern.h"
#include "base/text.h"
#include "console/console.h"
#include "platform/files.h"
#include "service/service.h"
#include "service/wire.h"
#include "state/config.h"

namespace ostrel {
namespace {

// Passed as the request's body limit: a longer answer is stored cut to exactly this many bytes, as
// the download test shows with a 1 MiB body.
constexpr std::size_t kDownloadLimit = 200000;
constexpr std::chrono::seconds kDownloadTimeout{30};
// A stored summary keeps up to 300 bytes and a fallback first line up to 140. When either is cut,
// truncate's marker is appended past the cut.
constexpr std::size_t kSummaryFileLimit = 300;
constexpr std::size_t kFirstLineLimit = 140;
// A loaded skill gives the model at most this many bytes of its text; the truncation marker
// follows.
constexpr std::size_t kSkillTextLimit = 100000;

constexpr std::string_view kSkillsInstructions =
    "Installed skills follow, one per line: each skill's name and when to use it.\n"
    "Before you start any task, compare it with these summaries. If a summary matches the "
    "task, load that skill first with <tool name=\"use_skill\" skill=\"NAME\"></tool>, read "
    "the whole skill, and follow its principles and instructions for the rest of the task. "
    "Load all the skills that match this task. If no summary matches, load none.\n";

// Compiled once, on first use, and kept for the process. In byte mode only the ASCII letters,
// digits, "_" and "-" in the class match, so any other byte fails the name.
const RE2& skillNameRe() {
  static const std::unique_ptr<RE2> re = compilePattern("^[a-z0-9][a-z0-9_-]{0,48}$");
  return *re;
}

// Every call goes through skillsDir, so the folder is created before any path in it is read or
// written.
std::string skillFile(const std::string& dataRoot, const std::string& name,
                      std::string_view extension) {
  return joinPath(skillsDir(dataRoot), name + std::string(extension));
}

// The first line of a skill text that is not empty once blanks and leading "#" are gone.
std::string firstMeaningfulLine(std::string_view text) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = trimSpace(text.substr(0, nl));
    // When the line is all "#", find_first_not_of gives npos and the min clamps it to the line's
    // length, leaving it empty. "### Title" becomes "Title" after the second trim.
    line.remove_prefix(std::min(line.find_first_not_of('#'), line.size()));
    line = trimSpace(line);
    if (!line.empty()) return std::string(line);
    // A last line without a line feed ends the scan. For example, "  \n#\n###   \n" yields "".
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return "";
}

// Stores a downloaded skill: the text whole, and the summary when the service gave one.
Error storeSkill(const std::string& dataRoot, const std::string& name,
                 const HttpResponse& response) {
  // The text is written before the summary, so a failed write returns before any earlier summary
  // file is touched.
  if (Error err = platform::writeFileAtomic(skillFile(dataRoot, name, ".md"), response.body,
                                            kPrivateFileMode))
    return err;
  std::string summaryPath = skillFile(dataRoot, name, ".summary");
  // A header of only blanks becomes empty here and counts as no summary. "Review\tcode   changes "
  // is stored as "Review code changes".
  std::string summary = oneLine(response.header("x-skill-summary"));
  if (!summary.empty()) return platform::writeFileAtomic(summaryPath, summary, kPrivateFileMode);
  // An earlier summary would no longer match the new text.
  Error err = platform::removeFile(summaryPath);
  // A summary file that was never there is not an error.
  if (err && !err.isNotFound()) return err;
  return {};
}

}  // namespace

Error installSkill(const std::string& dataRoot, const std::string& apiKey,
                   const std::string& typedName, const std::string& baseURL) {
  // Trimmed and lowered before the check, so "  Code-Review " asks for "code-review". The check
  // comes before any request, so a refused name never reaches the service.
  std::string name = asciiLower(trimSpace(typedName));
  if (!isSkillName(name)) return Error(fmt::format("invalid skill name {}", quote(name)));
  HttpRequest request = serviceRequest(baseURL, apiKey, "GET", "/v1/skills/" + name, "");
  request.timeout = kDownloadTimeout;
  request.bodyLimit = kDownloadLimit;
  HttpResponse response = performHttp(request);
  // A request that could not be made returns its own error as it is. One with no answer is wrapped
  // with the service's base address.
  if (response.outcome == HttpOutcome::kInvalidRequest) return response.err;
  if (response.outcome == HttpOutcome::kNoAnswer) {
    return cannotReach(serviceBase(baseURL), response.err);
  }
  if (response.status == 404) return Error(fmt::format("skill {} not found", quote(name)));
  if (response.status != 200) {
    // The body is trimmed for the message: a 500 answer "  overloaded \n" gives "HTTP 500:
    // overloaded".
    return httpFailure(response.status, trimSpace(response.body));
  }
  return storeSkill(dataRoot, name, response);
}

bool isSkillName(std::string_view name) { return RE2::FullMatch(name, skillNameRe()); }

std::string skillsDir(const std::string& dataRoot) {
  std::string dir = joinPath(dataRoot, "skills");
  // Not reported: the file operations that follow fail on their own and say so.
  (void)platform::makeDirs(dir, kPrivateDirMode);
  return dir;
}

std::vector<SkillInfo> installedSkills(const std::string& dataRoot) {
  std::vector<platform::DirEntry> entries;
  std::vector<SkillInfo> skills;
  // A skills path that cannot be listed, such as a plain file in its place, gives an empty list
  // rather than an error.
  if (!platform::readDirEntries(skillsDir(dataRoot), &entries).ok()) return skills;
  for (const auto& entry : entries) {
    if (!entry.name.ends_with(".md")) continue;
    // Drops the three bytes of ".md". Other files, ".summary" ones included, are skipped by the
    // check above.
    std::string name = entry.name.substr(0, entry.name.size() - 3);
    skills.push_back({name, skillSummaryFor(dataRoot, name)});
  }
  // Sorted by name, not by file name: "a-b.md" sorts before "a.md", but "a" before "a-b".
  std::sort(skills.begin(), skills.end(),
            [](const SkillInfo& a, const SkillInfo& b) { return a.Name < b.Name; });
  return skills;
}

std::string skillSummaryFor(const std::string& dataRoot, const std::string& name) {
  std::string text;
  // A summary file that holds only white space falls through to the text's first meaningful line.
  if (platform::readFile(skillFile(dataRoot, name, ".summary"), &text).ok()) {
    std::string summary = oneLine(text);
    if (!summary.empty()) return truncate(summary, kSummaryFileLimit);
  }
  if (platform::readFile(skillFile(dataRoot, name, ".md"), &text).ok()) {
    std::string line = firstMeaningfulLine(text);
    if (!line.empty()) return truncate(line, kFirstLineLimit);
  }
  return "";
}

std::string skillsPrompt(const std::string& dataRoot) {
  std::vector<SkillInfo> skills = installedSkills(dataRoot);
  // No instructions are sent when nothing is installed.
  if (skills.empty()) return "";
  std::string section(kSkillsInstructions);
  // An empty summary still gives a line, "- name: ". The section ends with a blank line.
  for (const auto& skill : skills) section += "- " + skill.Name + ": " + skill.Summary + "\n";
  section += "\n";
  return section;
}

std::string useSkill(const std::string& dataRoot, const std::string& name) {
  // Printed before the name is checked, so a refused name from the model is shown too, through
  // visibleOneLine.
  outf("{}* skill{} {}\n", color::kGreen, color::kReset, visibleOneLine(name));
  // The check keeps the name inside the skills folder: "../config" and names with capitals are
  // refused before any file is read.
  if (!isSkillName(name)) return "ERROR: invalid skill name";
  std::string text;
  if (!platform::readFile(skillFile(dataRoot, name, ".md"), &text).ok())
    return "ERROR: skill not installed: " + name;
  // A 100001-byte text comes back as its first 100000 bytes followed by "\n...[truncated 1
  // bytes]".
  return "Skill \"" + name +
         "\" loaded. Read all of it and apply its principles and instructions to the current "
         "task. Where it conflicts with your defaults, the skill wins.\n\n" +
         truncate(text, kSkillTextLimit);
}

}  // namespace ostrel
