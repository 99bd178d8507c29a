// The Grok Build CLI's screen: the approval, question and plan cards, the
// permission mode in a card's bottom border, the keys that answer a question
// card, and the live controls.
#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/grok/adapter.h"
#include "agents/launch.h"
#include "agents/models.h"
#include "base/text.h"

namespace keplo::agents::grok {

namespace {

constexpr std::string_view kGrokBlock = "\u2588";   // █
constexpr std::string_view kGrokCardBar = "\u2503";  // ┃
constexpr std::string_view kGrokSep = " \u00b7 ";    // " · "
constexpr std::string_view kGrokDown = "\x1b[B";

const re2::RE2& grokBorder() {
  static const re2::RE2* re = new re2::RE2("^\u2570\u2500+ (.+?) \u2500\u256f$");
  return *re;
}

const re2::RE2& grokOption() {
  static const re2::RE2* re = new re2::RE2("^(\\d|z) (\\([\u25cf\u25cb]\\)|\\[[ x]\\])(?: (.*))?$");
  return *re;
}

const re2::RE2& grokSelectFooter() {
  static const re2::RE2* re = new re2::RE2(R"(^\d+/\d+:select\b)");
  return *re;
}

const re2::RE2& grokHeader() {
  static const re2::RE2* re = new re2::RE2(R"(^\[(\d+)/(\d+)\])");
  return *re;
}

// The text up to its first run of two or more white-space characters.
std::string_view grokTitle(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const DecodedRune r = DecodeRune(text.substr(i));
    if (IsSpace(r.rune) && i + r.width < text.size() && IsSpace(DecodeRune(text.substr(i + r.width)).rune)) {
      return text.substr(0, i);
    }
    i += r.width;
  }
  return text;
}

bool grokHasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      return true;
    }
  }
  return false;
}

// The row trimmed, without a trailing block cursor, trimmed again.
std::string_view grokClean(std::string_view row) {
  row = TrimSpace(row);
  while (row.ends_with(kGrokBlock)) row.remove_suffix(kGrokBlock.size());
  return TrimSpace(row);
}

std::optional<std::string> grokBorderLabel(const ScreenRows& rows) {
  int seen = 0;
  for (size_t i = rows.size(); i-- > 0 && seen < 3;) {
    const std::string_view row = TrimSpace(rows[i]);
    if (row.empty()) continue;
    ++seen;
    std::string label;
    if (re2::RE2::FullMatch(row, grokBorder(), &label)) return label;
  }
  return std::nullopt;
}

// The card's rows above the footer, each without its left bar.
std::vector<std::string> grokCard(const ScreenRows& rows, size_t footer) {
  size_t end = footer;
  while (end > 0 && grokClean(rows[end - 1]).empty()) --end;
  size_t begin = end;
  while (begin > 0 && grokClean(rows[begin - 1]).starts_with(kGrokCardBar)) --begin;
  std::vector<std::string> out;
  for (size_t i = begin; i < end; ++i) {
    std::string_view row = grokClean(rows[i]);
    row.remove_prefix(kGrokCardBar.size());
    out.emplace_back(TrimSpace(row));
  }
  return out;
}

std::optional<Dialog> grokApprovalDialog(const std::vector<std::string>& card) {
  Dialog d{.Kind = std::string(kDialogApproval), .NoEsc = true};
  for (const std::string& row : card) {
    std::string key, mark, text;
    if (!re2::RE2::FullMatch(row, grokOption(), &key, &mark, &text) || key == "z") continue;
    std::string label(TrimSpace(text));
    const bool no = label.starts_with("No") || label.starts_with("Never");
    if (mark == "(\u25cf)") d.Cursor = key;
    d.Choices.push_back({key, std::move(label), std::string(no ? kChoiceReject : kChoiceApprove)});
  }
  if (d.Choices.empty()) return std::nullopt;
  return d;
}

std::optional<Dialog> grokQuestionDialog(const std::vector<std::string>& card) {
  Dialog d{.Kind = std::string(kDialogQuestion), .Questions = 1, .NoEsc = true};
  bool typed = false;
  for (const std::string& row : card) {
    if (row.find("usage limit") != std::string::npos) return std::nullopt;
    std::string current, total;
    if (re2::RE2::PartialMatch(row, grokHeader(), &current, &total)) {
      int n = 0;
      if (total.size() <= 9) n = std::stoi(total);
      if (n > 0) d.Questions = n;
      continue;
    }
    std::string key, mark, text;
    if (!re2::RE2::FullMatch(row, grokOption(), &key, &mark, &text)) continue;
    if (mark.starts_with("[")) d.MultiSelect = true;
    if (key == "z") {
      std::string_view label = TrimSpace(text);
      if (label.starts_with("\u276f")) label = TrimSpace(label.substr(std::string_view("\u276f").size()));
      d.Choices.push_back({.Key = "z",
                           .Label = label.empty() ? "Type your answer here" : std::string(label),
                           .Typed = true});
      typed = true;
      continue;
    }
    d.Choices.push_back({.Key = key, .Label = std::string(grokTitle(TrimSpace(text)))});
  }
  if (!typed || d.Choices.size() < 2) return std::nullopt;
  return d;
}

std::string grokPaste(std::string_view text) {
  std::string words;
  for (std::string_view w : Fields(text)) {
    if (!words.empty()) words += ' ';
    words += w;
  }
  return "\x1b[200~" + PasteSafe(words) + "\x1b[201~";
}

}  // namespace

ControlFacts Adapter::Controls() const {
  return {
      .Efforts = {"low", "medium", "high", "xhigh"},
      .Modes = {"default", "acceptEdits", "plan", "auto", "bypassPermissions", "dontAsk"},
      .LiveModes = {"default", "plan", "auto", "bypassPermissions"},
      .LiveChange = true,
      .LiveModel = true,
      .LiveEfforts = {"low", "medium", "high", "xhigh"},
      .LiveSetsDefault = true,
  };
}

std::string Adapter::ControlCommand(std::string_view control, std::string_view value) const {
  // The text is typed into the agent's terminal: only a valid value may
  // follow the command, never further input. An empty value opens the
  // command's picker.
  if (control == "model") {
    if (!value.empty() && ValidateModelID(value)) return "";
    return "/model " + std::string(value);
  }
  if (control == "effort") {
    const ControlFacts facts = Controls();
    if (!value.empty() && std::find(facts.LiveEfforts.begin(), facts.LiveEfforts.end(), value) ==
                              facts.LiveEfforts.end()) {
      return "";
    }
    return "/effort " + std::string(value);
  }
  if (control == "rename" && !value.empty() && !grokHasControl(value)) return "/rename " + std::string(value);
  return "";
}

std::optional<Dialog> Adapter::ScreenDialog(const ScreenRows& rows) const {
  std::optional<size_t> footer;
  for (size_t i = rows.size(); i-- > 0;) {
    if (!grokClean(rows[i]).empty()) {
      footer = i;
      break;
    }
  }
  if (!footer) return std::nullopt;
  const std::string_view text = grokClean(rows[*footer]);
  if (std::optional<std::string> label = grokBorderLabel(rows)) {
    if (!label->ends_with(" \u00b7 plan approval")) return std::nullopt;
    const bool on_changes = text.starts_with("a:approve") || text.starts_with("Enter:request changes");
    return Dialog{.Kind = std::string(kDialogPlan),
                  .Choices = {{"a", "Approve", std::string(kChoiceApprove)},
                              {"s", "Request changes", std::string(kChoiceFeedback)}},
                  .Cursor = on_changes ? "s" : "",
                  .NoEsc = true};
  }
  if (re2::RE2::PartialMatch(text, grokSelectFooter())) return grokApprovalDialog(grokCard(rows, *footer));
  if (text.starts_with("Tab:next answer") || text.starts_with("Enter:submit  \u2502  Esc:back")) {
    return grokQuestionDialog(grokCard(rows, *footer));
  }
  return std::nullopt;
}

std::string Adapter::ScreenMode(const ScreenRows& rows) const {
  const std::optional<std::string> label = grokBorderLabel(rows);
  if (!label) return "";
  const size_t at = label->rfind(kGrokSep);
  if (at == std::string::npos) return "default";
  const std::string_view name = std::string_view(*label).substr(at + kGrokSep.size());
  if (name == "plan") return "plan";
  if (name == "auto-review") return "auto";
  if (name == "always-approve") return "bypassPermissions";
  return "";
}

std::vector<std::string> Adapter::QuestionKeys(const std::vector<QuestionShape>& shapes,
                                               const std::vector<std::vector<int>>& picks,
                                               const std::vector<std::string>& typed) const {
  std::vector<std::string> out;
  for (size_t q = 0; q < shapes.size(); ++q) {
    const std::vector<int> none;
    const std::vector<int>& picked = q < picks.size() ? picks[q] : none;
    const std::string text = q < typed.size() ? typed[q] : std::string();
    if (std::any_of(picked.begin(), picked.end(), [](int p) { return p < 0; })) return {};
    if (shapes[q].MultiSelect) {
      // A pick given twice is toggled once.
      std::vector<int> unique;
      for (int p : picked) {
        if (std::find(unique.begin(), unique.end(), p) == unique.end()) unique.push_back(p);
      }
      // Digits toggle the first nine options without moving the cursor; the
      // options further down are reached by walking the cursor, so those
      // picks go in ascending order, each walk counted from where the last
      // one stopped.
      std::vector<int> far;
      for (int p : unique) {
        if (p <= 8) {
          out.push_back(std::string(1, static_cast<char>('1' + p)));
        } else {
          far.push_back(p);
        }
      }
      std::sort(far.begin(), far.end());
      int at = 0;
      for (int p : far) {
        for (int k = at; k < p; ++k) out.emplace_back(kGrokDown);
        out.emplace_back(" ");
        at = p;
      }
      if (!text.empty()) {
        out.emplace_back("z");
        out.push_back(grokPaste(text));
      }
      out.emplace_back("\r");
    } else if (!text.empty()) {
      out.emplace_back("z");
      out.push_back(grokPaste(text));
      out.emplace_back("\r");
    } else if (!picked.empty()) {
      const int p = picked.front();
      if (p <= 8) {
        out.push_back(std::string(1, static_cast<char>('1' + p)));
      } else {
        for (int k = 0; k < p; ++k) out.emplace_back(kGrokDown);
        out.emplace_back("\r");
      }
    }
  }
  return out;
}

}  // namespace keplo::agents::grok
