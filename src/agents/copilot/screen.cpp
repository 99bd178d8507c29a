// The Copilot CLI's screen: the boxed selection dialogs (folder trust, plan
// review, tool approval), the question form, the mode footer, and the keys
// that answer a question form.
#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/copilot/adapter.h"
#include "agents/launch.h"
#include "base/text.h"

namespace keplo::agents::copilot {

namespace {

constexpr std::string_view kCopilotBar = "\u2502";     // │
constexpr std::string_view kCopilotCorner = "\u256d";  // ╭
constexpr std::string_view kCopilotCursor = "\u276f";  // ❯
constexpr std::string_view kCopilotNavFooter = "\u2191/\u2193 to navigate \u00b7 enter to select \u00b7 esc to cancel";
constexpr std::string_view kCopilotFormFooter = "\u2191/\u2193 select \u00b7 ";
constexpr std::string_view kCopilotFormTitle = "Copilot needs information.";
constexpr std::string_view kCopilotTrustTitle = "Do you trust the files in this folder?";
constexpr std::string_view kCopilotPlanTitle = "Plan Ready for Review";
constexpr std::string_view kCopilotSidebar = "\u2190 open sidebar \u00b7 ";
constexpr std::string_view kCopilotOther = "Other (type your answer";
constexpr std::string_view kCopilotDown = "\x1b[B";

const re2::RE2& copilotBoxOption() {
  static const re2::RE2* re = new re2::RE2("^(\u276f\\s*)?(\\d{1,2})\\.\\s+(.*)$");
  return *re;
}

const re2::RE2& copilotFormOption() {
  static const re2::RE2* re = new re2::RE2("^(\u276f\\s*)?(?:([\u2022\u2713])\\s+)?(\\S.*)$");
  return *re;
}

// The row trimmed, one border bar removed at each end, trimmed again.
std::string_view copilotBoxed(std::string_view row) {
  row = TrimSpace(row);
  if (row.starts_with(kCopilotBar)) row.remove_prefix(kCopilotBar.size());
  if (row.ends_with(kCopilotBar)) row.remove_suffix(kCopilotBar.size());
  return TrimSpace(row);
}

struct CopilotOption {
  std::string key, label;
};

struct CopilotOptions {
  std::vector<CopilotOption> options;
  std::string cursor;
};

// The last group of numbered rows: a blank row closes a group, other rows
// continue the label of the group's last option.
CopilotOptions copilotBoxOptions(const ScreenRows& rows, size_t from, size_t to) {
  CopilotOptions current, closed;
  for (size_t i = from; i < to; ++i) {
    const std::string_view row = copilotBoxed(rows[i]);
    std::string mark, key, label;
    if (re2::RE2::FullMatch(row, copilotBoxOption(), &mark, &key, &label)) {
      if (!mark.empty()) current.cursor = key;
      current.options.push_back({key, std::string(TrimSpace(label))});
    } else if (row.empty()) {
      if (!current.options.empty()) closed = std::move(current);
      current = {};
    } else if (!current.options.empty()) {
      current.options.back().label += " ";
      current.options.back().label += row;
    }
  }
  return current.options.empty() ? closed : current;
}

std::optional<Dialog> copilotBoxDialog(const ScreenRows& rows, size_t end) {
  std::optional<size_t> corner;
  for (size_t i = end; i-- > 0;) {
    if (TrimSpace(rows[i]).starts_with(kCopilotCorner)) {
      corner = i;
      break;
    }
  }
  if (!corner) return std::nullopt;
  std::string kind;
  size_t title = 0;
  for (size_t i = *corner + 1; i < end; ++i) {
    const std::string_view row = copilotBoxed(rows[i]);
    if (row == kCopilotTrustTitle) {
      kind = kDialogTrust;
      title = i;
    } else if (kind.empty() && row == kCopilotPlanTitle) {
      kind = kDialogPlan;
      title = i;
    } else if (kind.empty() && row.starts_with("Do you want to ") && row.ends_with("?")) {
      kind = kDialogApproval;
      title = i;
    }
  }
  if (kind.empty()) return std::nullopt;
  CopilotOptions found = copilotBoxOptions(rows, title + 1, end);
  if (found.options.empty()) return std::nullopt;
  Dialog d{.Kind = kind, .Cursor = found.cursor};
  for (size_t i = 0; i < found.options.size(); ++i) {
    const CopilotOption& o = found.options[i];
    if (kind == kDialogTrust) {
      if (o.key == "1" && o.label == "Yes") d.Choices.push_back({o.key, o.label, std::string(kChoiceApprove)});
    } else if (kind == kDialogApproval) {
      if (o.label.ends_with(" (Esc to stop)")) {
        d.Choices.push_back({o.key, "No, and tell Copilot what to do differently", std::string(kChoiceFeedback)});
      } else if (o.label == "Yes" || o.label.starts_with("Yes,")) {
        d.Choices.push_back({o.key, o.label, std::string(kChoiceApprove)});
      }
    } else if (o.label.starts_with("Accept plan")) {
      d.Choices.push_back({o.key, o.label, std::string(kChoiceApprove)});
    } else if (o.label.starts_with("Exit to ")) {
      d.Choices.push_back({o.key, o.label, std::string(kChoiceReject)});
    } else if (i + 1 == found.options.size()) {
      d.Choices.push_back({o.key, "Suggest changes", std::string(kChoiceFeedback)});
    }
  }
  if (d.Choices.empty()) return std::nullopt;
  return d;
}

size_t copilotCount(std::string_view s, char c) {
  size_t n = 0;
  for (char x : s) n += x == c ? 1 : 0;
  return n;
}

// The parts of a trimmed row split at runs of two or more blanks.
size_t copilotColumns(std::string_view row) {
  size_t n = 1;
  for (size_t i = 0; i < row.size();) {
    size_t run = 0;
    while (i + run < row.size() && (row[i + run] == ' ' || (row[i + run] >= '\t' && row[i + run] <= '\r'))) ++run;
    if (run >= 2) ++n;
    i += run == 0 ? 1 : run;
  }
  return n;
}

std::optional<Dialog> copilotFormDialog(const ScreenRows& rows, size_t end) {
  std::optional<size_t> start;
  for (size_t i = end; i-- > 0;) {
    if (TrimSpace(rows[i]) == kCopilotFormTitle) {
      start = i;
      break;
    }
  }
  if (!start) return std::nullopt;
  Dialog d{.Kind = std::string(kDialogQuestion), .Questions = 1};
  std::optional<size_t> question;
  for (size_t i = *start + 1; i < end; ++i) {
    const std::string_view row = TrimSpace(rows[i]);
    if (copilotCount(row, '[') == 1 && copilotCount(row, ']') == 1 && row.find("  ") != std::string_view::npos) {
      d.Questions = static_cast<int>(copilotColumns(row));
    }
    if (row.ends_with(":") && !row.starts_with(kCopilotCursor)) question = i;
  }
  if (!question) return std::nullopt;
  for (size_t i = *question + 1; i < end; ++i) {
    const std::string_view row = TrimSpace(rows[i]);
    if (row.empty()) {
      if (d.Choices.empty()) continue;
      break;
    }
    std::string mark, bullet, label;
    if (!re2::RE2::FullMatch(row, copilotFormOption(), &mark, &bullet, &label)) break;
    const std::string key = std::to_string(d.Choices.size() + 1);
    d.Choices.push_back({.Key = key, .Label = label, .Typed = label.starts_with(kCopilotOther)});
    if (!bullet.empty()) d.MultiSelect = true;
    if (!mark.empty()) d.Cursor = key;
  }
  if (d.Choices.empty()) return std::nullopt;
  return d;
}

std::string copilotFooterMode(std::string_view row) {
  if (row.starts_with(kCopilotSidebar)) row.remove_prefix(kCopilotSidebar.size());
  std::vector<std::string_view> parts;
  while (parts.size() < 2) {
    const size_t at = row.find(" \u00b7 ");
    if (at == std::string_view::npos) break;
    parts.push_back(row.substr(0, at));
    row.remove_prefix(at + std::string_view(" \u00b7 ").size());
  }
  parts.push_back(row);
  if (parts.size() < 2) return "";
  std::string mode;
  if (parts[0] == "Interactive") mode = "default";
  else if (parts[0] == "Plan") mode = "plan";
  else if (parts[0] == "Autopilot") mode = "autopilot";
  else return "";
  std::string_view label = parts[1];
  if (size_t gap = label.find("  "); gap != std::string_view::npos) label = label.substr(0, gap);
  label = TrimSpace(label);
  if (label != "Manual Approval" && label != "Allow All") return "";
  if (mode == "default" && label == "Allow All") return "bypassPermissions";
  return mode;
}

// A typed answer as one bracketed paste: its words joined by single blanks.
std::string copilotPaste(std::string_view text) {
  std::string words;
  for (std::string_view w : Fields(text)) {
    if (!words.empty()) words += ' ';
    words += w;
  }
  return "\x1b[200~" + PasteSafe(words) + "\x1b[201~";
}

}  // namespace

std::optional<Dialog> Adapter::ScreenDialog(const ScreenRows& rows) const {
  for (size_t i = rows.size(); i-- > 0;) {
    if (copilotBoxed(rows[i]) == kCopilotNavFooter) return copilotBoxDialog(rows, i);
  }
  for (size_t i = rows.size(); i-- > 0;) {
    if (TrimSpace(rows[i]).starts_with(kCopilotFormFooter)) return copilotFormDialog(rows, i);
  }
  return std::nullopt;
}

std::string Adapter::ScreenMode(const ScreenRows& rows) const {
  int seen = 0;
  for (size_t i = rows.size(); i-- > 0 && seen < 4;) {
    const std::string_view row = TrimSpace(rows[i]);
    if (row.empty()) continue;
    ++seen;
    if (std::string mode = copilotFooterMode(row); !mode.empty()) return mode;
  }
  return "";
}

std::vector<std::string> Adapter::QuestionKeys(const std::vector<QuestionShape>& shapes,
                                               const std::vector<std::vector<int>>& picks,
                                               const std::vector<std::string>& typed) const {
  std::vector<std::string> out;
  for (size_t q = 0; q < shapes.size(); ++q) {
    const QuestionShape& shape = shapes[q];
    const std::vector<int> none;
    const std::vector<int>& picked = q < picks.size() ? picks[q] : none;
    const std::string text = q < typed.size() ? typed[q] : std::string();
    // A pick outside the options cannot be reached by keys.
    for (int p : picked) {
      if (p < 0 || p >= shape.Options) return {};
    }
    std::string keys;
    if (!shape.MultiSelect) {
      const int downs = text.empty() && !picked.empty() ? picked.front() : shape.Options;
      for (int k = 0; k < downs; ++k) keys += kCopilotDown;
    } else {
      int last = -1;
      if (!text.empty()) {
        last = shape.Options;
      } else {
        for (int p : picked) last = std::max(last, p);
      }
      for (int k = 0; k <= last && k < shape.Options; ++k) {
        if (std::find(picked.begin(), picked.end(), k) != picked.end()) keys += ' ';
        if (k < last) keys += kCopilotDown;
      }
    }
    if (!text.empty()) keys += copilotPaste(text);
    keys += '\r';
    out.push_back(std::move(keys));
  }
  return out;
}

}  // namespace keplo::agents::copilot
