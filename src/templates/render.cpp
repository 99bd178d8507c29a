#include <re2/re2.h>

#include <algorithm>
#include <string>

#include "base/text.h"
#include "templates/internal.h"

namespace keplo::templates {

namespace {

constexpr size_t kMaxAnswerChars = 2000;

Error RenderAnswerErr(const TemplateQuestion& q, std::string_view reason) {
  return Errorf("%w: %s", ErrInvalid, Sprintf("answer to %s: %s", q.id, reason));
}

const TemplateOption* RenderFindOption(const TemplateQuestion& q, std::string_view value) {
  for (const TemplateOption& o : q.options) {
    if (o.value == value) return &o;
  }
  return nullptr;
}

Result<std::string> RenderFreeText(const TemplateQuestion& q, std::string_view answer) {
  std::string text = oneLine(answer);
  if (RuneCount(text) > kMaxAnswerChars) return Fail(RenderAnswerErr(q, Sprintf("longer than %d characters", kMaxAnswerChars)));
  return text;
}

}  // namespace

std::string oneLine(std::string_view text) {
  std::string_view t = TrimSpace(text);
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\r') {
      if (i + 1 < t.size() && t[i + 1] == '\n') ++i;
      out += ' ';
    } else if (t[i] == '\n') {
      out += ' ';
    } else {
      out += t[i];
    }
  }
  return out;
}

Result<std::string> answerText(const std::vector<std::string>& answers, const TemplateQuestion& q) {
  std::vector<std::string> given;
  for (const std::string& a : answers) {
    if (!TrimSpace(a).empty()) given.push_back(a);
  }
  if (given.empty()) return std::string(kUnanswered);
  if (q.kind == "choice" || q.kind == "palette") {
    if (given.size() != 1) return Fail(RenderAnswerErr(q, "one answer expected"));
    if (const TemplateOption* o = RenderFindOption(q, TrimSpace(given[0]))) {
      if (q.kind == "choice") return o->label;
      std::string colors;
      for (const std::string& c : o->colors) colors += (colors.empty() ? "" : ", ") + c;
      return o->label + " (" + colors + ")";
    }
    if (!q.allowCustom) return Fail(RenderAnswerErr(q, "not an option"));
    return RenderFreeText(q, given[0]);
  }
  if (q.kind == "toggle") {
    std::string_view v = given.size() == 1 ? TrimSpace(given[0]) : std::string_view();
    if (v != "yes" && v != "no") return Fail(RenderAnswerErr(q, "yes or no expected"));
    return std::string(v);
  }
  if (q.kind == "multi") {
    for (const std::string& a : given) {
      if (RenderFindOption(q, TrimSpace(a)) == nullptr) return Fail(RenderAnswerErr(q, "not an option"));
    }
    std::string text;
    for (const TemplateOption& o : q.options) {
      bool chosen = std::any_of(given.begin(), given.end(), [&](const std::string& a) { return TrimSpace(a) == o.value; });
      if (chosen) text += (text.empty() ? "" : ", ") + o.label;
    }
    return text;
  }
  return RenderFreeText(q, given[0]);
}

bool ValidAnswer(const std::vector<std::string>& answers, const TemplateQuestion& q) {
  bool any = std::any_of(answers.begin(), answers.end(), [](const std::string& a) { return !TrimSpace(a).empty(); });
  return any && answerText(answers, q).has_value();
}

Result<std::string> fill(std::string_view text, const Variables& vars) {
  auto segs = parseText(text);
  if (!segs) return Fail(segs.error());
  std::string out;
  for (const segment& s : *segs) {
    if (s.name.empty()) {
      out += s.lit;
      continue;
    }
    auto it = vars.find(s.name);
    if (it == vars.end()) return Fail(Errorf("unknown placeholder {{%s}}", s.name));
    out += it->second;
  }
  return out;
}

std::string fillAgentVars(std::string_view text, const Variables& vars) {
  // The pattern only finds the placeholders; values are spliced in by hand so
  // that nothing in them is read as a rewrite directive.
  static const RE2 re(R"(\{\{\s*agent\.([A-Za-z0-9_]*)\s*\}\})");
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match[2];
  size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, input.size(), RE2::UNANCHORED, match, 2)) {
    size_t start = static_cast<size_t>(match[0].data() - text.data());
    size_t end = start + match[0].size();
    out.append(text.substr(pos, start - pos));
    auto it = vars.find("agent." + std::string(match[1].data(), match[1].size()));
    if (it != vars.end()) {
      out += it->second;
    } else {
      out.append(text.substr(start, end - start));
    }
    pos = end;
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

Result<Rendered> Render(const Answers& answers, const Variables& vars, const Body& b) {
  Rendered r;
  r.instructions = Combined(b);
  r.brief = b.brief;
  for (const TemplateSession& s : b.sessions) r.prompts.push_back(s.prompt);
  if (!UsesV3(b)) return r;

  Variables table;
  auto defaults = AgentVars("", "");
  auto pick = [&](const std::string& name, std::string fallback) {
    auto it = vars.find(name);
    table[name] = it != vars.end() && !TrimSpace(it->second).empty() ? it->second : std::move(fallback);
  };
  pick("project", "this project");
  pick("fenrow", "this fenrow");
  for (const auto& [name, value] : defaults) pick(name, value);

  r.instructions = fillAgentVars(r.instructions, table);
  static const std::vector<std::string> kNone;
  for (const TemplateQuestion& q : b.guide) {
    auto it = answers.find(q.id);
    auto text = answerText(it != answers.end() ? it->second : kNone, q);
    if (!text) return Fail(text.error());
    table[q.id] = std::move(*text);
  }
  auto brief = fill(r.brief, table);
  if (!brief) return Fail(Errorf("brief: %w", brief.error()));
  r.brief = std::move(*brief);
  for (size_t i = 0; i < r.prompts.size(); ++i) {
    auto prompt = fill(r.prompts[i], table);
    if (!prompt) return Fail(Errorf("session %d prompt: %w", i + 1, prompt.error()));
    r.prompts[i] = std::move(*prompt);
  }
  return r;
}

}  // namespace keplo::templates
