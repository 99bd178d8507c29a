#include "agents/claude/dialogs.h"

#include <algorithm>
#include <array>

#include "agents/claude/screen_rows.h"
#include "base/text.h"

namespace keplo::agents::claude {

namespace {

constexpr std::string_view kApprovalHint = "Esc to cancel · Tab to amend";
constexpr std::string_view kEscHint = "Esc to cancel";
constexpr std::string_view kTrustHint = "Enter to confirm · Esc to cancel";
constexpr std::string_view kFeedbackHint = "shift+tab to approve with this feedback";

DialogResult Miss(std::string_view reason) { return {std::nullopt, reason}; }

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      if (b != ' ' && (b < '\t' || b > '\r')) break;
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(d.width);
  }
  return s;
}

size_t LeadingSpaces(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[n] == ' ') n++;
  return n;
}

// Whether a + sep + b holds the needle in a place that begins in a (or at
// sep) and reaches past it. Only the last bytes of a and the first bytes of b
// that such a place can cover are searched.
bool Straddles(std::string_view a, std::string_view sep, std::string_view b, std::string_view needle) {
  if (needle.size() < 2) return false;
  const size_t reach = needle.size() - 1;
  std::string_view tail = a.substr(a.size() > reach ? a.size() - reach : 0);
  std::string_view head = b.substr(0, reach);
  std::array<char, 256> buf;
  if (tail.size() + sep.size() + head.size() > buf.size()) {
    std::string joined = std::string(tail) + std::string(sep) + std::string(head);
    return Has(joined, needle);
  }
  char* out = buf.data();
  for (std::string_view part : {tail, sep, head}) out = std::copy(part.begin(), part.end(), out);
  return Has(std::string_view(buf.data(), static_cast<size_t>(out - buf.data())), needle);
}

int KeyNumber(std::string_view key) {
  int n = 0;
  for (char c : key) n = n * 10 + (c - '0');
  return n;
}

bool AnySubmitRow(const Screen& s, int from, int to) {
  for (int i = from; i < to; i++) {
    if (submitRow(s.raw(i))) return true;
  }
  return false;
}

bool AnyCheckBoxOption(const Screen& s, int from, int to) {
  for (int i = from; i < to; i++) {
    std::optional<OptionMatch> m = matchOption(s.raw(i));
    if (m && m->label.starts_with("[")) return true;
  }
  return false;
}

// Whether row i reaches the screen's right edge, so that the terminal went on
// with the next row: what goes between the two halves ("" when the row fills
// the widest row of the screen, " " when it falls one short, the blank at the
// edge being trimmed off), or nothing when the row ends before the edge.
std::optional<std::string_view> terminalWrap(const Screen& s, int i) {
  if (i < 0) return std::nullopt;
  size_t width = 0;
  for (int r = 0; r < s.size(); r++) width = std::max(width, RuneCount(s.raw(r)));
  const size_t n = RuneCount(s.raw(i));
  if (n == 0 || n + 1 < width) return std::nullopt;
  return n == width ? std::string_view() : std::string_view(" ");
}

std::optional<Dialog> QuestionWithTabs(const Screen& s, int chip, int end) {
  Dialog d;
  d.Kind = std::string(kDialogQuestion);
  for (int i = chip; i < end; i++) {
    if (Has(s.trim(i), "✔ Submit")) d.Questions = tabCount(s, i);  // the last such row counts
  }
  d.MultiSelect = AnyCheckBoxOption(s, chip, end);
  if (d.Questions == 0) d.Questions = 1;
  Options o = options(s, chip + 1, end, false);
  d.Choices = std::move(o.choices);
  d.Cursor = std::move(o.cursor);
  d.SubmitCursor = d.MultiSelect && d.Cursor.empty() && AnySubmitRow(s, chip + 1, end);
  return d;
}

}  // namespace

DialogEnd dialogEnd(const Screen& s) {
  DialogEnd fallback;
  int counted = 0;
  bool only_frames = true;  // every non-empty row met so far is a rule or framed row
  for (int i = s.size() - 1; i >= 0; i--) {
    std::string_view t = s.trim(i);
    if (t.empty()) continue;
    if (fallback.index < 0) fallback = {i, t};
    if (dialogEndRow(t)) return {i, t};
    counted++;
    bool frame = ruleRow(t) || framedRow(t);
    bool pill = scrollPillRow(s.raw(i));
    bool passed = only_frames && frame && !pill;
    only_frames = only_frames && frame;
    if (!passed && (footerRow(t) || inputRow(t)) && !pill) break;
    if (counted >= 4) break;
  }
  return fallback;
}

Options options(const Screen& s, int from, int to, bool approval) {
  Options out;
  size_t indent = 0;
  bool cont = false;
  bool joined = false;  // the row above belongs to the last choice's label
  std::string_view chat_key;
  for (int i = from; i < to; i++) {
    std::string_view raw = s.raw(i);
    std::optional<OptionMatch> m = matchOption(raw);
    if (m && (approval || topOption(*m))) {
      DialogChoice c;
      c.Key = std::string(m->number);
      c.Label = std::string(TrimSpace(m->label));
      if (approval && c.Label.starts_with("Tell Claude what to change")) c.Kind = std::string(kChoiceFeedback);
      if (m->HasCursor()) out.cursor = c.Key;  // a later cursor row wins
      if (!approval && c.Label == "Chat about this") chat_key = m->number;  // the last one wins
      indent = m->indent.size();
      cont = true;
      joined = true;
      out.choices.push_back(std::move(c));
      continue;
    }
    std::string_view t = s.trim(i);
    if (t.empty() || t.starts_with("─")) {
      cont = false;
      joined = false;
      continue;
    }
    // Wrapped rows continue the last choice of an approval; a question's
    // descriptions are left out.
    if (!cont || !approval || out.choices.empty()) continue;
    if (LeadingSpaces(raw) <= indent + 2) {
      // A label the agent drew wider than the screen runs on at the row's
      // start: the terminal wrapped it, and the halves join as drawn.
      std::optional<std::string_view> gap = joined ? terminalWrap(s, i - 1) : std::nullopt;
      if (!gap) {
        joined = false;
        continue;
      }
      DialogChoice& last = out.choices.back();
      last.Label += *gap;
      last.Label += raw;
      continue;
    }
    joined = true;
    DialogChoice& last = out.choices.back();
    if (t.starts_with(kFeedbackHint)) {
      last.Kind = std::string(kChoiceFeedback);
    } else {
      last.Label += ' ';
      last.Label += t;
    }
  }

  std::vector<DialogChoice> done;
  done.reserve(out.choices.size());
  for (DialogChoice& c : out.choices) {
    size_t dot = c.Label.find(" · ");
    if (dot != std::string::npos && dot > 0) c.Label.resize(dot);
    if (approval) {
      if (c.Label.starts_with("Type something") || c.Label.starts_with("Chat about this")) continue;
      if (c.Kind == kChoiceFeedback) {
        c.Label = "Tell Claude what to change";
      } else {
        bool no = c.Label == "No" || c.Label.starts_with("No,") || c.Label.starts_with("No ");
        c.Kind = std::string(no ? kChoiceReject : kChoiceApprove);
      }
    } else {
      c.Label = std::string(StripCheckBox(c.Label));
      c.Chat = !chat_key.empty() && c.Key == chat_key;
      // The free answer sits right above "Chat about this".
      c.Typed = chat_key.empty() ? c.Label.starts_with("Type something")
                                 : KeyNumber(c.Key) + 1 == KeyNumber(chat_key);
    }
    done.push_back(std::move(c));
  }
  out.choices = std::move(done);
  return out;
}

std::optional<Dialog> trustDialog(const Screen& s, int end) {
  bool workspace = false;
  bool trust = false;
  for (int i = 0; i < end; i++) {
    std::string_view t = s.trim(i);
    if (t.starts_with(kCursor)) t = TrimSpace(t.substr(kCursor.size()));
    workspace = workspace || t == "Accessing workspace:";
    trust = trust || t == "Yes, I trust this folder";
  }
  if (!workspace || !trust) return std::nullopt;
  Dialog d;
  d.Kind = std::string(kDialogTrust);
  d.Choices.push_back({.Key = "trust", .Label = "Yes, I trust this folder", .Kind = std::string(kChoiceApprove)});
  return d;
}

std::optional<Dialog> cutQuestion(const Screen& s, int end) {
  int first = -1;
  for (int i = end - 1; i >= 0; i--) {
    std::optional<OptionMatch> m = matchTopOption(s.raw(i));
    if (m && m->number == "1") {
      first = i;
      break;
    }
  }
  if (first < 0) return std::nullopt;
  for (int i = 0; i < first; i++) {
    if (optionRow(s.raw(i))) return std::nullopt;
  }
  Options o = options(s, first, end, false);
  size_t n = o.choices.size();
  if (n <= 2 || !o.choices[n - 1].Chat || !o.choices[n - 2].Typed) return std::nullopt;
  for (size_t k = 0; k < n; k++) {
    if (o.choices[k].Key != std::to_string(k + 1)) return std::nullopt;
  }
  Dialog d;
  d.Kind = std::string(kDialogQuestion);
  d.TopCut = true;
  d.Choices = std::move(o.choices);
  d.Cursor = std::move(o.cursor);
  d.MultiSelect = AnyCheckBoxOption(s, first, end);
  d.SubmitCursor = d.MultiSelect && d.Cursor.empty() && AnySubmitRow(s, first, end);
  return d;
}

int wrappedIndex(const Screen& s, int end, std::string_view needle) {
  for (int i = end - 1; i >= 0; i--) {
    std::string_view row = s.raw(i);
    // Every place counted ends in row i, so it holds the needle's last byte.
    if (!needle.empty() && row.find(needle.back()) == std::string_view::npos) continue;
    if (Has(row, needle)) return i;
    if (i == 0) break;
    std::string_view above = s.raw(i - 1);
    if (Straddles(above, "", row, needle) || Straddles(above, " ", TrimLeftSpace(row), needle)) return i;
  }
  return -1;
}

int planQuestion(const Screen& s, int end) {
  int i = wrappedIndex(s, end, "Would you like to proceed?");
  if (i < 0) return -1;
  bool option = false;
  for (int j = i + 1; j < end; j++) {
    std::string_view t = s.trim(j);
    if (footerRow(t) || inputRow(t)) return -1;  // the plan is shown, not asked
    option = option || optionRow(s.raw(j));
  }
  return option ? i : -1;
}

std::optional<Dialog> exitPlanDialog(const Screen& s, int end) {
  constexpr int kLastRows = 12;
  int title = -1;
  for (int i = end - 1; i >= 0; i--) {
    if (Has(s.raw(i), "Exit plan mode?") && s.trim(i) == "Exit plan mode?") {
      title = i;
      break;
    }
  }
  if (title < 0 || title < end - kLastRows) return std::nullopt;
  if (!optionRow(s.raw(end - 1))) return std::nullopt;
  int j = title + 1;
  while (j < end && s.blank(j)) j++;
  if (j >= end || s.trim(j) != "Claude wants to exit plan mode") return std::nullopt;
  Options o = options(s, j + 1, end, true);
  if (o.choices.size() <= 1) return std::nullopt;
  Dialog d;
  d.Kind = std::string(kDialogPlan);
  d.Choices = std::move(o.choices);
  d.Cursor = std::move(o.cursor);
  return d;
}

bool hintAbovePrompt(const Screen& s) {
  constexpr int kMaxRows = 8;
  bool prompt_below = false;
  int counted = 0;
  for (int i = s.size() - 1; i >= 0; i--) {
    std::string_view t = s.trim(i);
    if (t.empty()) continue;
    if (dialogEndRow(t)) return prompt_below;
    if ((footerRow(t) || inputRow(t)) && !scrollPillRow(s.raw(i))) prompt_below = true;
    if (++counted >= kMaxRows) return false;
  }
  return false;
}

int tabCount(const Screen& s, int last) {
  int boxes = 0;
  for (int i = last; i >= 0; i--) {
    std::string_view t = s.trim(i);
    bool first_row = t.starts_with(kArrowLeft);
    if (i != last && (t.empty() || !(chipRow(t) || first_row))) break;
    boxes += CountOf(t, kBoxOpen) + CountOf(t, kBoxDone);
    if (first_row) break;
  }
  return boxes;
}

DialogResult screenDialog(const Screen& s) {
  auto [e, hint] = dialogEnd(s);
  if (e < 0) return Miss(kMissEmpty);

  if (hint.starts_with(kApprovalHint) || hint == kEscHint) {
    int ask = -1;
    for (int i = e - 1; i >= 0; i--) {
      if (s.trim(i).starts_with("Do you want to ")) {
        ask = i;
        break;
      }
    }
    if (ask < 0) return Miss(kMissNoApproval);
    Options o = options(s, ask + 1, e, true);
    if (o.choices.empty()) return Miss(kMissNoApproval);
    Dialog d;
    d.Kind = std::string(kDialogApproval);
    d.Choices = std::move(o.choices);
    d.Cursor = std::move(o.cursor);
    d.Amend = hint != kEscHint;
    return {std::move(d), {}};
  }

  if (hint == kTrustHint) {
    std::optional<Dialog> d = trustDialog(s, e);
    if (!d) return Miss(kMissNoTrust);
    return {std::move(d), {}};
  }

  if (questionHint(hint)) {
    for (int i = e - 1; i >= 0; i--) {
      if (chipRow(s.raw(i))) return {QuestionWithTabs(s, i, e), {}};
    }
    std::optional<Dialog> d = cutQuestion(s, e);
    if (!d) return Miss(kMissCut);
    return {std::move(d), {}};
  }

  // A plan has no end hint: its region ends at the last row with content
  // above trailing blanks and frames.
  int last = e;
  while (last >= 0 && (s.blank(last) || ((ruleRow(s.trim(last)) || framedRow(s.trim(last))) &&
                                         !scrollPillRow(s.raw(last))))) {
    last--;
  }
  int region = last + 1;
  int p = planQuestion(s, region);
  if (p < 0) {
    if (std::optional<Dialog> d = exitPlanDialog(s, region)) return {std::move(d), {}};
    return Miss(hintAbovePrompt(s) ? kMissPromptBelow : kMissNoEnd);
  }
  Options o = options(s, p + 1, region, true);
  Dialog d;
  d.Kind = std::string(kDialogPlan);
  d.Choices = std::move(o.choices);
  d.Cursor = std::move(o.cursor);
  for (int i = p + 1; i < region; i++) {
    if (s.trim(i).starts_with(kFeedbackHint)) d.ApproveWithFeedback = true;
  }
  return {std::move(d), {}};
}

std::optional<Dialog> ScreenDialog(const ScreenRows& rows) {
  Screen s(rows);
  return screenDialog(s).dialog;
}

std::string DialogMiss(const ScreenRows& rows) {
  Screen s(rows);
  return std::string(screenDialog(s).miss);
}

std::string PlanAnswerMode(std::string_view label) {
  if (label == "Yes, and use auto mode") return "auto";
  if (label == "Yes, manually approve edits") return "default";
  if (label.starts_with("Yes, and switch to default")) return "default";
  return "";
}

}  // namespace keplo::agents::claude
