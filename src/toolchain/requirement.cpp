#include "toolchain/requirement.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/text.h"

namespace keplo::toolchain {

namespace {

constexpr size_t kMaxRequirementBytes = 80;
constexpr size_t kMaxAlternatives = 4;

// Values quoted in messages are cut to 30 code points and an ellipsis.
std::string RequirementShown(std::string_view s) {
  if (RuneCount(s) <= 30) return std::string(s);
  std::string out;
  size_t i = 0;
  for (int n = 0; n < 30 && i < s.size(); ++n) i += DecodeRune(s.substr(i)).width;
  out.assign(s.substr(0, i));
  out += "…";
  return out;
}

// Only blanks go; other white space stays and fails the patterns.
std::string WithoutBlanks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ') out += c;
  }
  return out;
}

const RE2& AccountPattern() {
  static const RE2 re("^(?:account|api-key):[a-z0-9][a-z0-9-]{0,29}$");
  return re;
}

const RE2& ToolPattern() {
  static const RE2 re(R"(^([a-z0-9][a-z0-9-]*)(?:>=(\d{1,5}(?:\.\d{1,5})?))?$)");
  return re;
}

}  // namespace

const std::vector<std::string_view>& KnownTools() {
  static const std::vector<std::string_view> tools = {
      "node",   "python",  "uv",      "docker",   "postgres-docker", "godot",     "unity",  "xcode",
      "dotnet", "rust",    "go",      "java",     "flutter",         "android-sdk", "php",  "composer",
      "ddev",   "ruby",    "terraform", "ollama", "renpy",           "cmake",     "cc"};
  return tools;
}

std::string Requirement::String() const {
  std::string out;
  for (size_t i = 0; i < alternatives.size(); ++i) {
    if (i > 0) out += "|";
    out += alternatives[i].id;
    if (!alternatives[i].min.empty()) out += ">=" + alternatives[i].min;
  }
  return out;
}

Result<Requirement> ParseRequirement(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty() || t.size() > kMaxRequirementBytes) {
    return Fail(Errorf("requirement must be 1 to %d characters", kMaxRequirementBytes));
  }
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t bar = t.find('|', start);
    parts.push_back(t.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  // The whole trimmed text is quoted; only the offending part is clipped.
  const std::string shown(t);
  if (parts.size() > kMaxAlternatives) {
    return Fail(Errorf("requirement %q has %d alternatives, at most %d", shown, parts.size(), kMaxAlternatives));
  }
  Requirement req;
  for (std::string_view part : parts) {
    std::string alt = WithoutBlanks(TrimSpace(part));
    if (RE2::FullMatch(alt, AccountPattern())) {
      if (parts.size() > 1) return Fail(Errorf("requirement %q: an account or API key has no alternatives", shown));
      req.alternatives.push_back({alt, ""});
      continue;
    }
    std::string id, min;
    if (!RE2::FullMatch(alt, ToolPattern(), &id, &min)) {
      return Fail(Errorf("requirement %q: %q is not an id, \"id>=N\" or \"id>=N.M\"", shown, RequirementShown(alt)));
    }
    const auto& known = KnownTools();
    if (std::find(known.begin(), known.end(), id) == known.end()) {
      return Fail(Errorf("requirement %q: unknown tool %q", shown, RequirementShown(id)));
    }
    for (const Alternative& a : req.alternatives) {
      if (a.id == id) return Fail(Errorf("requirement %q names %q twice", shown, RequirementShown(id)));
    }
    req.alternatives.push_back({std::move(id), std::move(min)});
  }
  return req;
}

}  // namespace keplo::toolchain
