#include "toolchain/check.h"

#include <algorithm>

#include "base/text.h"

namespace keplo::toolchain {

std::string Name(std::string_view id) {
  if (std::string_view label = ToolLabel(id); !label.empty()) return std::string(label);
  const size_t colon = id.find(':');
  if (colon != std::string_view::npos && colon + 1 < id.size()) {
    std::string rest(id.substr(colon + 1));
    rest[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
    const std::string_view kind = id.substr(0, colon);
    return kind == "api-key" ? rest + " API key" : rest + " " + std::string(kind);
  }
  return std::string(id);
}

std::string Label(const Requirement& r) {
  std::string out;
  for (size_t i = 0; i < r.alternatives.size(); ++i) {
    if (i > 0) out += " or ";
    out += Name(r.alternatives[i].id);
    if (!r.alternatives[i].min.empty()) out += " " + r.alternatives[i].min;
  }
  return out;
}

bool AtLeast(std::string_view version, std::string_view min) {
  const std::vector<long long> v = Numbers(version), m = Numbers(min);
  for (size_t i = 0; i < std::max(v.size(), m.size()); ++i) {
    const long long a = i < v.size() ? v[i] : 0, b = i < m.size() ? m[i] : 0;
    if (a != b) return a > b;
  }
  return true;
}

CheckResult Check(const Report& report, std::string_view requirement) {
  Result<Requirement> req = ParseRequirement(requirement);
  if (!req) {
    const std::string t(TrimSpace(requirement));
    return {.Requires = t, .State = "unchecked", .Label = t, .Have = ""};
  }
  CheckResult out{.Requires = req->String(), .State = "missing", .Label = Label(*req), .Have = ""};
  for (const Alternative& a : req->alternatives) {
    if (a.id.find(':') != std::string::npos) {
      out.State = "unchecked";
      break;
    }
    const Tool* t = report.Find(a.id);
    if (t == nullptr || !t->Found) continue;
    if (a.min.empty() || t->Version.empty() || AtLeast(t->Version, a.min)) {
      out.State = "ok";
      out.Have = t->Version;
      break;
    }
    out.State = "too-old";
    if (out.Have.empty() || CmpVersion(t->Version, out.Have) > 0) out.Have = t->Version;
  }
  return out;
}

bool OSAllowed(const std::vector<std::string>& os, std::string_view reportOS) {
  return os.empty() || std::find(os.begin(), os.end(), reportOS) != os.end();
}

std::string OSLabel(const std::vector<std::string>& os) {
  static const std::pair<std::string_view, std::string_view> systems[] = {
      {"macos", "macOS"}, {"windows", "Windows"}, {"linux", "Linux"}};
  std::vector<std::string_view> labels;
  for (const auto& [id, label] : systems) {
    if (std::find(os.begin(), os.end(), id) != os.end()) labels.push_back(label);
  }
  if (labels.empty() || labels.size() == 3) return "";
  std::string out;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += " and ";
    out += labels[i];
  }
  return out + " only";
}

Verdict Template(const Report& report, const std::vector<std::string>& os,
                 const std::vector<std::string>& requirements) {
  if (!OSAllowed(os, report.OS)) return {.State = "wrong-os", .Label = OSLabel(os)};
  std::string state = "ready";
  std::vector<std::string> needs;
  for (const std::string& r : requirements) {
    CheckResult c = Check(report, r);
    if (c.State == "missing") {
      needs.push_back(c.Label);
      state = "missing";
    } else if (c.State == "too-old") {
      needs.push_back(c.Label);
      if (state == "ready") state = "too-old";
    }
  }
  if (needs.empty()) return {.State = "ready", .Label = ""};
  std::string label = "Needs ";
  for (size_t i = 0; i < needs.size(); ++i) label += (i > 0 ? ", " : "") + needs[i];
  return {.State = state, .Label = label};
}

}  // namespace keplo::toolchain
