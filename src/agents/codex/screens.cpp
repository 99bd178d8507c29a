#include "agents/codex/screens.h"

#include <re2/re2.h>

#include "agents/screen.h"
#include "base/text.h"

namespace keplo::agents::codex {

namespace {

std::string_view screensRTrim(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool screensBlank(std::string_view s) { return TrimSpace(s).empty(); }

// Leading blanks of row, counted in code points.
size_t screensIndent(std::string_view row) {
  size_t n = 0;
  while (n < row.size() && (row[n] == ' ' || row[n] == '\t')) ++n;
  return n;
}

int screensLastNonBlank(const ScreenRows& rows) {
  for (int i = static_cast<int>(rows.size()) - 1; i >= 0; --i) {
    if (!screensBlank(rows[static_cast<size_t>(i)])) return i;
  }
  return -1;
}

const RE2& screensOptionRe() {
  static const RE2 re(R"(^\s*(›\s*)?(\d{1,2})\.\s+(.*?)\s*$)");
  return re;
}

std::vector<std::string> screensSlice(const ScreenRows& rows, size_t from, size_t to) {
  if (from >= to) return {};
  return {rows.begin() + static_cast<ptrdiff_t>(from), rows.begin() + static_cast<ptrdiff_t>(to)};
}

std::vector<std::string> pickerPanel(const ScreenRows& rows, size_t footer) {
  int top = -1;
  for (int i = static_cast<int>(footer) - 1; i >= 0; --i) {
    const std::string& row = rows[static_cast<size_t>(i)];
    if (optionRow(row, nullptr, nullptr, nullptr)) {
      top = i;
      continue;
    }
    std::string_view t = TrimSpace(row);
    if (t.empty() || t == "↑" || t == "↓" || screensIndent(row) >= 6) continue;
    break;
  }
  if (top < 0) return {};
  size_t start = static_cast<size_t>(top);
  while (start > 0 && screensBlank(rows[start - 1])) --start;
  while (start > 0 && !screensBlank(rows[start - 1]) && !cellStart(rows[start - 1])) --start;
  return TrimPanelRows(screensSlice(rows, start, footer + 1));
}

std::vector<std::string> pagerPanel(const ScreenRows& rows, size_t close) {
  int hint = -1;
  for (int i = static_cast<int>(close) - 1; i >= 0; --i) {
    if (!screensBlank(rows[static_cast<size_t>(i)])) {
      hint = i;
      break;
    }
  }
  if (hint <= 0) return {};
  const std::string& hintRow = rows[static_cast<size_t>(hint)];
  if (hintRow.find("to scroll ·") == std::string::npos) return {};
  if (!TrimSpace(rows[static_cast<size_t>(hint) - 1]).starts_with("─")) return {};
  static const RE2 title(R"(^/(?: [A-Z])+(?: /)+$)");
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < static_cast<size_t>(hint); ++i) {
    if (screensRTrim(rows[i]) == "~") continue;
    if (i == 0 && RE2::PartialMatch(rows[i], title)) continue;
    out.push_back(rows[i]);
  }
  out.emplace_back();
  out.push_back(hintRow);
  out.push_back(rows[close]);
  return TrimPanelRows(out);
}

}  // namespace

bool optionRow(std::string_view row, std::string* marker, std::string* number, std::string* raw) {
  std::string m, n, r;
  if (!RE2::PartialMatch(row, screensOptionRe(), &m, &n, &r)) return false;
  if (marker != nullptr) *marker = std::move(m);
  if (number != nullptr) *number = std::move(n);
  if (raw != nullptr) *raw = std::move(r);
  return true;
}

statusFacts status(const ScreenRows& rows) {
  static const RE2 statusRe(R"(^\s{0,4}([A-Z0-9][^·]*?) (minimal|low|medium|high|xhigh|max|ultra|none|default) · )");
  static const RE2 planRe(R"(\sPlan mode(?: \([^()]*\))?(?: · .*)?$)");
  statusFacts f;
  std::string_view bottom;
  int seen = 0;
  for (auto it = rows.rbegin(); it != rows.rend() && seen < 3; ++it) {
    std::string_view row = screensRTrim(*it);
    if (screensBlank(row)) continue;
    if (row.find("Browsing transcript ·") != std::string_view::npos) return {};
    if (seen == 0) bottom = row;
    ++seen;
    std::string model, effort;
    if (RE2::PartialMatch(row, statusRe, &model, &effort)) {
      f.model = std::move(model);
      f.effort = std::move(effort);
      f.found = true;
      f.plan = RE2::PartialMatch(row, planRe) || (seen > 1 && RE2::PartialMatch(bottom, planRe));
      return f;
    }
  }
  return {};
}

std::string label(std::string_view raw) {
  std::string_view s = raw;
  if (size_t dbl = s.find("  ", 1); dbl != std::string_view::npos) s = s.substr(0, dbl);
  std::string out(TrimSpace(s));
  static const RE2 hint(R"(\s+\((?:[a-z]|esc)\)$)");
  RE2::Replace(&out, hint, "");
  return out;
}

optionsResult options(const std::vector<std::string>& rows, bool kinds) {
  optionsResult out;
  for (const std::string& row : rows) {
    std::string marker, number, raw;
    if (!optionRow(row, &marker, &number, &raw)) continue;
    if (!marker.empty()) out.cursor = number;
    DialogChoice c{.Key = number, .Label = label(raw)};
    if (kinds) {
      const bool no = c.Label == "No" || c.Label.starts_with("No,") || c.Label.starts_with("No ");
      c.Kind = std::string(no ? kChoiceReject : kChoiceApprove);
    } else if (c.Label == "None of the above") {
      continue;
    }
    out.choices.push_back(std::move(c));
  }
  return out;
}

std::optional<Dialog> trustDialog(const std::vector<std::string>& rows) {
  bool asked = false;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (it->find("Trust this folder?") != std::string::npos) {
      asked = true;
      break;
    }
  }
  if (!asked) return std::nullopt;
  for (const std::string& row : rows) {
    std::string number, raw;
    if (!optionRow(row, nullptr, &number, &raw) || label(raw) != "Trust and continue") continue;
    Dialog d{.Kind = std::string(kDialogTrust)};
    d.Choices.push_back({.Key = number + ":enter", .Label = "Trust and continue", .Kind = std::string(kChoiceApprove)});
    return d;
  }
  return std::nullopt;
}

bool cellStart(std::string_view row) {
  if (row.starts_with("• ") || row.starts_with("■ ") || row.starts_with("›")) return true;
  static const RE2 bare(R"(^/[a-z][a-z0-9_-]*$)");
  return RE2::FullMatch(screensRTrim(row), bare);
}

std::string screenMode(const ScreenRows& rows) {
  statusFacts f = status(rows);
  if (!f.found) return "";
  return f.plan ? "plan" : "default";
}

std::optional<Dialog> screenDialog(const ScreenRows& rows) {
  const int last = screensLastNonBlank(rows);
  if (last < 0) return std::nullopt;
  const size_t f = static_cast<size_t>(last);
  const std::string_view footer = TrimSpace(rows[f]);
  // The nearest row above the footer passing test; -1 when none.
  auto above = [&](const std::function<bool(const std::string&)>& test) {
    for (int i = last - 1; i >= 0; --i) {
      if (test(rows[static_cast<size_t>(i)])) return i;
    }
    return -1;
  };
  auto build = [&](int title, std::string_view kind, bool kinds) -> std::optional<Dialog> {
    optionsResult o = options(screensSlice(rows, static_cast<size_t>(title) + 1, f), kinds);
    if (o.choices.empty()) return std::nullopt;
    return Dialog{.Kind = std::string(kind), .Choices = std::move(o.choices), .Cursor = o.cursor};
  };
  if (footer == "Press enter to confirm or esc to cancel") {
    int title = above([](const std::string& r) { return TrimSpace(r).starts_with("Would you like to "); });
    if (title < 0) return std::nullopt;
    return build(title, kDialogApproval, true);
  }
  if (footer.find("enter to submit answer") != std::string_view::npos) {
    static const RE2 counter(R"(^\s*Question (\d+)/(\d+)\b)");
    int title = above([](const std::string& r) { return RE2::PartialMatch(r, counter); });
    if (title < 0) return std::nullopt;
    std::string n, total;
    RE2::PartialMatch(rows[static_cast<size_t>(title)], counter, &n, &total);
    std::optional<Dialog> d = build(title, kDialogQuestion, false);
    if (d) d->Questions = std::atoi(total.c_str());
    return d;
  }
  if (footer.starts_with("enter continue · esc ")) return trustDialog(screensSlice(rows, 0, f));
  if (footer == "enter select · esc back") {
    int title = above([](const std::string& r) { return TrimSpace(r) == "Implement this plan?"; });
    if (title < 0) return std::nullopt;
    return build(title, kDialogPlan, true);
  }
  return std::nullopt;
}

std::vector<std::string> screenPanel(const ScreenRows& rows) {
  const int last = screensLastNonBlank(rows);
  if (last <= 0) return {};
  const std::string_view footer = TrimSpace(rows[static_cast<size_t>(last)]);
  if (footer == "q close") return pagerPanel(rows, static_cast<size_t>(last));
  static const RE2 picker(R"(^enter [a-z]+(?: · [^·]+)* · esc [a-z]+$)");
  if (RE2::PartialMatch(footer, picker) && !screenDialog(rows)) return pickerPanel(rows, static_cast<size_t>(last));
  return {};
}

bool localOutputCommand(std::string_view command) {
  return command == "/mcp" || command == "/status" || command == "/ps" || command == "/pwd";
}

std::vector<std::string> commandOutput(const ScreenRows& rows, std::string_view command) {
  if (!localOutputCommand(command)) return {};
  constexpr std::string_view kPwd = "• Current working directory:";
  int stop = -1;
  bool first_is_output = false;
  for (int i = static_cast<int>(rows.size()) - 1; i >= 0; --i) {
    std::string_view row = screensRTrim(rows[static_cast<size_t>(i)]);
    if (row == command || (row.starts_with(command) && row.size() > command.size() && row[command.size()] == ' ')) {
      stop = i;
      break;
    }
    if (command == "/pwd" && rows[static_cast<size_t>(i)].starts_with(kPwd)) {
      stop = i;
      first_is_output = true;
      break;
    }
  }
  if (stop < 0) return {};
  std::vector<std::string> out;
  if (first_is_output) out.push_back(rows[static_cast<size_t>(stop)]);
  for (size_t i = static_cast<size_t>(stop) + 1; i < rows.size() && !cellStart(rows[i]); ++i) out.push_back(rows[i]);
  return TrimPanelRows(out);
}

std::vector<std::string> commandRefusals(const ScreenRows& rows, std::string_view command) {
  const RE2 pattern("(?:^|[^\\w/])" + RE2::QuoteMeta(command) + "(?:$|[^\\w-])");
  std::vector<std::string> out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].starts_with("■ ")) continue;
    std::string text(TrimSpace(rows[i]));
    size_t j = i + 1;
    for (; j < rows.size() && !screensBlank(rows[j]) && !cellStart(rows[j]); ++j) {
      text += ' ';
      text += TrimSpace(rows[j]);
    }
    if (pattern.ok() && RE2::PartialMatch(text, pattern)) out.push_back(std::move(text));
    i = j - 1;
  }
  return out;
}

bool screenFirstRun(const ScreenRows& rows) {
  bool welcome = false, press = false;
  for (const std::string& row : rows) {
    std::string_view t = TrimSpace(row);
    if (t.find("? for shortcuts") != std::string_view::npos) return false;
    if (t.starts_with("›") && !optionRow(t, nullptr, nullptr, nullptr)) return false;
  }
  for (const std::string& row : rows) {
    const std::string norm = FirstRunRowText(row);
    if (norm == "Welcome to Codex, OpenAI's command-line coding agent") welcome = true;
    if (norm == "Press enter to continue") press = true;
  }
  return welcome && press;
}

}  // namespace keplo::agents::codex
