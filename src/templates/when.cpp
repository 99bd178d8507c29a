#include <algorithm>
#include <string>

#include "base/text.h"
#include "templates/internal.h"
#include "toolchain/requirement.h"

namespace keplo::templates {

namespace {

constexpr size_t kMaxAllRequirements = 12;

const TemplateQuestion* WhenQuestion(const Body& b, std::string_view id) {
  for (const TemplateQuestion& q : b.guide) {
    if (q.id == id) return &q;
  }
  return nullptr;
}

Error WhenCheck(const std::string& place, const TemplateWhen& w, const Body& b) {
  const TemplateQuestion* q = WhenQuestion(b, w.answer);
  if (q == nullptr) return Invalid(Sprintf("%s: when names no question %q", place, Shown(w.answer)));
  if (q->kind != "choice" && q->kind != "multi") {
    return Invalid(Sprintf("%s: when answer %s is not a choice or multi question", place, Shown(w.answer)));
  }
  bool option = std::any_of(q->options.begin(), q->options.end(), [&](const TemplateOption& o) { return o.value == w.is; });
  if (!option) return Invalid(Sprintf("%s: when %s is %q, which is not an option", place, Shown(w.answer), Shown(w.is)));
  return {};
}

}  // namespace

std::vector<std::string> trimmed(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& s : list) {
    std::string t = Trim(s);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

bool WhenHolds(const std::optional<TemplateWhen>& when, const Answers& answers, const Body& b) {
  if (!when) return true;
  std::vector<std::string> values;
  if (auto it = answers.find(when->answer); it != answers.end()) values = trimmed(it->second);
  if (values.empty()) {
    if (const TemplateQuestion* q = WhenQuestion(b, when->answer)) values = trimmed(q->default_.items());
  }
  return std::find(values.begin(), values.end(), when->is) != values.end();
}

std::vector<TemplateTerminal> TerminalsFor(const Answers& answers, const Body& b) {
  std::vector<TemplateTerminal> out;
  for (const TemplateTerminal& t : b.terminals) {
    if (!WhenHolds(t.when, answers, b)) continue;
    TemplateTerminal kept = t;
    kept.when.reset();
    out.push_back(std::move(kept));
  }
  return out;
}

std::vector<std::string> RequiresFor(const Answers& answers, const Body& b) {
  std::vector<std::string> out(b.catalog.requires_.begin(), b.catalog.requires_.end());
  for (const TemplateRequiresWhen& group : b.catalog.requiresWhen) {
    if (!WhenHolds(group.when, answers, b)) continue;
    for (const std::string& r : group.requires_) {
      if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
    }
  }
  return out;
}

Error validateWhen(const Body& b) {
  for (const TemplateTerminal& t : b.terminals) {
    if (!t.when) continue;
    if (Error err = WhenCheck("terminal " + t.name, *t.when, b)) return err;
  }
  size_t total = b.catalog.requires_.size();
  for (size_t i = 0; i < b.catalog.requiresWhen.size(); ++i) {
    const TemplateRequiresWhen& group = b.catalog.requiresWhen[i];
    std::string place = Sprintf("catalog requiresWhen %d", i + 1);
    if (Error err = WhenCheck(place, group.when, b)) return err;
    if (group.requires_.empty()) return Invalid(Sprintf("%s: no requirements", place));
    for (const std::string& r : group.requires_) {
      auto parsed = toolchain::ParseRequirement(r);
      if (!parsed) return Invalid(Sprintf("%s: requirement %q: %v", place, Shown(r), parsed.error()));
    }
    total += group.requires_.size();
  }
  if (total > kMaxAllRequirements) {
    return Invalid(Sprintf("%d requirements with the conditional ones, at most %d", total, kMaxAllRequirements));
  }
  return {};
}

}  // namespace keplo::templates
