// The Antigravity CLI's screen dialogs (question, workspace trust, tool
// approval), all ended by its "↑/↓ Navigate" row, and the keys that answer a
// question dialog.
#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agy/adapter.h"
#include "base/text.h"

namespace keplo::agents::agy {

namespace {

constexpr std::string_view kAgyNavigate = "\u2191/\u2193 Navigate";
constexpr std::string_view kAgyDown = "\x1b[B";
// How far above the navigation row a header or first option is looked for.
constexpr size_t kAgyReach = 24;

const re2::RE2& agyQuestionHeader() {
  static const re2::RE2* re = new re2::RE2(R"(^Question (\d+)/(\d+): )");
  return *re;
}

const re2::RE2& agyQuestionOption() {
  static const re2::RE2* re = new re2::RE2(R"(^(>\s+|\s*)(\d{1,2})\.\s+(\[[ x]\] )?(.+)$)");
  return *re;
}

const re2::RE2& agyNumberedRow() {
  static const re2::RE2* re = new re2::RE2(R"(^\s*(>\s+)?(\d{1,2})\.\s+(.+)$)");
  return *re;
}

std::optional<Dialog> agyQuestionDialog(const ScreenRows& rows, size_t end, std::string_view nav) {
  if (nav.find("esc Skip") == std::string_view::npos) return std::nullopt;
  std::optional<size_t> header;
  std::string total;
  for (size_t i = end; i-- > (end > kAgyReach ? end - kAgyReach : 0);) {
    std::string current;
    if (re2::RE2::PartialMatch(TrimSpace(rows[i]), agyQuestionHeader(), &current, &total)) {
      header = i;
      break;
    }
  }
  if (!header) return std::nullopt;
  Dialog d{.Kind = std::string(kDialogQuestion), .NoEsc = true};
  d.Questions = total.size() <= 9 ? std::stoi(total) : 0;
  size_t boxes = 0;
  for (size_t i = *header + 1; i < end; ++i) {
    std::string lead, number, box, label;
    if (!re2::RE2::FullMatch(rows[i], agyQuestionOption(), &lead, &number, &box, &label)) {
      if (TrimSpace(rows[i]).empty() || d.Choices.empty()) continue;
      return std::nullopt;
    }
    const std::string_view text = TrimSpace(label);
    if (lead.starts_with(">")) d.Cursor = number;
    // The free-text row is answered by typing, not by a choice.
    if (text == "Write-in...") continue;
    if (number != std::to_string(d.Choices.size() + 1)) return std::nullopt;
    d.Choices.push_back({.Key = number, .Label = std::string(text)});
    if (!box.empty()) ++boxes;
  }
  if (d.Choices.empty() || (boxes != 0 && boxes != d.Choices.size())) return std::nullopt;
  d.MultiSelect = boxes != 0;
  return d;
}

std::optional<Dialog> agyTrustDialog(const ScreenRows& rows, size_t end) {
  bool accessing = false, question = false;
  Dialog d{.Kind = std::string(kDialogTrust)};
  for (size_t i = 0; i < end; ++i) {
    std::string_view row = TrimSpace(rows[i]);
    accessing = accessing || row == "Accessing workspace:";
    question = question || row == "Do you trust the contents of this project?";
    const bool marked = row.starts_with("> ");
    if (marked) row = TrimSpace(row.substr(2));
    DialogChoice c;
    if (row == "Yes, I trust this folder") {
      c = {"1", std::string(row), std::string(kChoiceApprove)};
    } else if (row == "No, exit") {
      c = {"2", std::string(row), std::string(kChoiceReject)};
    } else {
      continue;
    }
    // "Yes" comes first.
    if (c.Key != std::to_string(d.Choices.size() + 1)) return std::nullopt;
    if (marked) d.Cursor = c.Key;
    d.Choices.push_back(std::move(c));
  }
  if (!accessing || !question || d.Choices.size() != 2) return std::nullopt;
  return d;
}

std::optional<Dialog> agyApprovalDialog(const ScreenRows& rows, size_t end) {
  std::optional<size_t> first;
  for (size_t i = end; i-- > (end > kAgyReach ? end - kAgyReach : 0);) {
    std::string mark, number, label;
    if (re2::RE2::FullMatch(rows[i], agyNumberedRow(), &mark, &number, &label) && number == "1") {
      first = i;
      break;
    }
  }
  if (!first) return std::nullopt;
  struct Option {
    std::string number, label;
    bool marked = false;
  };
  std::vector<Option> options;
  for (size_t i = *first; i < end; ++i) {
    std::string mark, number, label;
    if (re2::RE2::FullMatch(rows[i], agyNumberedRow(), &mark, &number, &label)) {
      options.push_back({number, std::string(TrimSpace(label)), !mark.empty()});
      continue;
    }
    const std::string_view text = TrimSpace(rows[i]);
    if (text.empty()) continue;
    // A wrapped label: an indented row continues after a blank.
    if (!rows[i].empty() && (rows[i].front() == ' ' || rows[i].front() == '\t')) options.back().label += ' ';
    options.back().label += text;
  }
  Dialog d{.Kind = std::string(kDialogApproval)};
  for (size_t k = 0; k < options.size(); ++k) {
    const Option& o = options[k];
    if (o.number != std::to_string(k + 1)) return std::nullopt;
    std::string_view kind;
    if (o.label == "No" || o.label.starts_with("No,") || o.label.starts_with("No ")) {
      kind = kChoiceReject;
    } else if (o.label == "Yes" || o.label.starts_with("Yes,") || o.label.starts_with("Yes ")) {
      kind = kChoiceApprove;
    } else {
      return std::nullopt;
    }
    if (o.marked) d.Cursor = o.number;
    d.Choices.push_back({o.number, o.label, std::string(kind)});
  }
  return d;
}

}  // namespace

std::optional<Dialog> Adapter::ScreenDialog(const ScreenRows& rows) const {
  for (size_t i = rows.size(); i-- > 0;) {
    const std::string_view nav = TrimSpace(rows[i]);
    if (!nav.starts_with(kAgyNavigate)) continue;
    if (std::optional<Dialog> d = agyQuestionDialog(rows, i, nav)) return d;
    if (std::optional<Dialog> d = agyTrustDialog(rows, i)) return d;
    return agyApprovalDialog(rows, i);
  }
  return std::nullopt;
}

std::vector<std::string> Adapter::QuestionKeys(const std::vector<QuestionShape>& shapes,
                                               const std::vector<std::vector<int>>& picks,
                                               const std::vector<std::string>& typed) const {
  std::vector<std::string> out;
  for (size_t q = 0; q < shapes.size(); ++q) {
    // Free text is not answered by keys.
    if (q < typed.size() && !typed[q].empty()) return {};
    const std::vector<int> none;
    const std::vector<int>& picked = q < picks.size() ? picks[q] : none;
    for (int p : picked) {
      if (p < 0 || p >= shapes[q].Options) return {};
    }
    if (!shapes[q].MultiSelect) {
      if (picked.size() != 1) return {};
      for (int k = 0; k < picked.front(); ++k) out.emplace_back(kAgyDown);
      out.emplace_back("\r");
      continue;
    }
    // A multiple choice is submitted with its form: only the last question.
    if (q + 1 != shapes.size() || picked.empty()) return {};
    const int last = *std::max_element(picked.begin(), picked.end());
    for (int k = 0; k <= last; ++k) {
      if (k > 0) out.emplace_back(kAgyDown);
      if (std::find(picked.begin(), picked.end(), k) != picked.end()) out.emplace_back(" ");
    }
    out.emplace_back("\r");
  }
  return out;
}

}  // namespace keplo::agents::agy
