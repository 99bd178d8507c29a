// The Antigravity CLI's permission mode as its screen shows it (the footer
// under the prompt box, else the prompt line's mode hint) and the live
// controls typed into a running session.
#include <re2/re2.h>

#include <optional>
#include <string>
#include <string_view>

#include "agents/agy/adapter.h"
#include "agents/models.h"
#include "base/text.h"

namespace keplo::agents::agy {

namespace {

constexpr std::string_view kAgyRule = "\u2500";  // ─

const re2::RE2& agyPanelFooter() {
  static const re2::RE2* re = new re2::RE2(
      "^(?:Keyboard: .*|.*\\besc (?:Close|Go Back|Go back|Cancel|Exit|Dismiss|dismiss)\\b.*|"
      "\u2191/\u2193 Navigate \u00b7 enter Select)$");
  return *re;
}

const re2::RE2& agyFooterMode() {
  static const re2::RE2* re = new re2::RE2(
      "^(?:.*\\s{2,}|\\s*)(?:(accept-edits|auto|plan) \u00b7 )?(\\S[^\u00b7]*?) \u00b7 (low|medium|high|xhigh|max)$");
  return *re;
}

const re2::RE2& agyPromptMode() {
  static const re2::RE2* re = new re2::RE2(R"(^>\s+(Accept-edits|Auto|Plan) mode: .*\(shift\+tab to cycle\)$)");
  return *re;
}

std::string_view agyTrimRight(std::string_view row) {
  while (!row.empty()) {
    const DecodedRune r = DecodeLastRune(row);
    if (!IsSpace(r.rune)) break;
    row.remove_suffix(r.width);
  }
  return row;
}

// Ten or more "─" and nothing else but trailing blanks.
bool agyRuleRow(std::string_view row) {
  row = agyTrimRight(row);
  size_t n = 0;
  while (row.starts_with(kAgyRule)) {
    row.remove_prefix(kAgyRule.size());
    ++n;
  }
  return row.empty() && n >= 10;
}

struct AgyPromptBox {
  size_t upper = 0, lower = 0;  // the rule rows
};

std::optional<AgyPromptBox> agyFindPromptBox(const ScreenRows& rows) {
  std::optional<size_t> below;
  for (size_t i = rows.size(); i-- > 1;) {
    if (!agyRuleRow(rows[i])) continue;
    if (below && *below > i + 1 && rows[i + 1].starts_with(">")) return AgyPromptBox{i, *below};
    below = i;
  }
  return std::nullopt;
}

bool agyOverlayRow(std::string_view row) {
  const std::string_view t = TrimSpace(row);
  return re2::RE2::FullMatch(t, agyPanelFooter()) || t.find("\u2191/\u2193 Navigate") != std::string_view::npos ||
         t.find("Keyboard:") != std::string_view::npos || t.find("esc Go Back") != std::string_view::npos;
}

std::string agyModeWord(std::string_view word) {
  if (word == "accept-edits" || word == "Accept-edits") return "acceptEdits";
  if (word == "auto" || word == "Auto") return "auto";
  if (word == "plan" || word == "Plan") return "plan";
  return "";
}

}  // namespace

std::string Adapter::ScreenMode(const ScreenRows& rows) const {
  const std::optional<AgyPromptBox> box = agyFindPromptBox(rows);
  if (!box) return "";
  std::optional<std::string_view> footer;
  for (size_t i = box->lower + 1; i < rows.size(); ++i) {
    if (agyOverlayRow(rows[i])) return "";
    if (!footer && !TrimSpace(rows[i]).empty()) footer = agyTrimRight(rows[i]);
  }
  std::string word, model, effort;
  if (footer && re2::RE2::FullMatch(*footer, agyFooterMode(), &word, &model, &effort)) {
    return word.empty() ? "default" : agyModeWord(word);
  }
  if (re2::RE2::FullMatch(agyTrimRight(rows[box->upper + 1]), agyPromptMode(), &word)) return agyModeWord(word);
  return "";
}

std::string Adapter::ControlCommand(std::string_view control, std::string_view value) const {
  // Typed into the agent's terminal: only a valid value may follow.
  if (control == "model") {
    if (ValidateModelID(value) || value.find_first_of(" \t") != std::string_view::npos) return "";
    return "/model " + std::string(value);
  }
  if (control == "effort" && (value == "low" || value == "medium" || value == "high" || value == "xhigh")) {
    return "/effort " + std::string(value);
  }
  return "";
}

}  // namespace keplo::agents::agy
