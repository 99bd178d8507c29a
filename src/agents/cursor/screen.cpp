// The Cursor agent CLI's screen: the command approval, the input box that
// waits for an answer, the plan question, the workspace trust question and
// the mode shown in the footer under the input box.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/cursor/adapter.h"
#include "base/text.h"

namespace keplo::agents::cursor {

namespace {

constexpr std::string_view kCursorBar = "\u2502";     // │
constexpr std::string_view kCursorRule = "\u2500";    // ─
constexpr std::string_view kCursorTop = "\u250c";     // ┌
constexpr std::string_view kCursorBottom = "\u2514";  // └
constexpr std::string_view kCursorMarker = "\u2192 ";  // → and a blank
constexpr std::string_view kCursorSkipRow = "Skip & tell the agent what to do instead (esc or n)";
constexpr std::string_view kCursorCycle = " (shift+tab to cycle)";

// The row trimmed, one box side removed at each end, trimmed again.
std::string_view cursorInner(std::string_view row) {
  row = TrimSpace(row);
  if (row.starts_with(kCursorBar)) row.remove_prefix(kCursorBar.size());
  if (row.ends_with(kCursorBar)) row.remove_suffix(kCursorBar.size());
  return TrimSpace(row);
}

// The text without a leading selection marker, and whether it had one.
std::string_view cursorUnmarked(std::string_view text, bool* marked) {
  *marked = text.starts_with(kCursorMarker);
  if (*marked) text.remove_prefix(kCursorMarker.size());
  return text;
}

bool cursorBlank(std::string_view row) { return TrimSpace(row).empty(); }

std::optional<size_t> cursorLastRow(const ScreenRows& rows, size_t end) {
  for (size_t i = end; i-- > 0;) {
    if (!cursorBlank(rows[i])) return i;
  }
  return std::nullopt;
}

// The input row: "→", a blank and more text.
bool cursorInputRow(std::string_view row) {
  row = TrimSpace(row);
  return row.starts_with(kCursorMarker) && row.size() > kCursorMarker.size();
}

std::optional<size_t> cursorPromptRow(const ScreenRows& rows, size_t start) {
  for (size_t i = start + 1; i-- > 0;) {
    if (cursorInputRow(rows[i])) return i;
  }
  return std::nullopt;
}

// The row without trailing white space.
std::string_view cursorTrimRight(std::string_view row) {
  while (!row.empty()) {
    const DecodedRune r = DecodeLastRune(row);
    if (!IsSpace(r.rune)) break;
    row.remove_suffix(r.width);
  }
  return row;
}

// The shell command of the block that ends the rows above the question.
std::string cursorCommandAbove(const ScreenRows& rows, size_t end) {
  const std::optional<size_t> last = cursorLastRow(rows, end);
  if (!last) return "";
  size_t first = 0;
  for (size_t i = *last + 1; i-- > 0;) {
    const std::string_view t = TrimSpace(rows[i]);
    if (t.empty() || t.starts_with(kCursorRule)) {
      first = i + 1;
      break;
    }
  }
  const std::string_view head = TrimSpace(rows[first]);
  if (!head.starts_with("$ ")) return "";
  size_t width = 0;
  for (size_t i = first; i <= *last; ++i) width = std::max(width, RuneCount(cursorTrimRight(rows[i])));
  std::string command(TrimSpace(head.substr(1)));
  for (size_t i = first + 1; i <= *last; ++i) {
    // A row narrower than the block was wrapped at a word break; a full one
    // was cut inside a word.
    if (RuneCount(cursorTrimRight(rows[i - 1])) < width) command += ' ';
    command += TrimSpace(rows[i]);
  }
  if (const size_t at = command.rfind(" in "); at != std::string::npos && at >= 1) command.resize(at);
  return command;
}

std::optional<Dialog> cursorApprovalDialog(const ScreenRows& rows, size_t end) {
  bool question = false, option = false;
  std::string command, cursor;
  for (size_t i = 0; i < end; ++i) {
    const std::string_view text = cursorInner(rows[i]);
    if (text == "Run this command?") {
      question = true;
      command = cursorCommandAbove(rows, i);
    }
    bool marked = false;
    if (cursorUnmarked(text, &marked) == "Run (once) (y)") {
      option = true;
      if (marked) cursor = "y";
    }
  }
  if (!question || !option) return std::nullopt;
  Dialog d{.Kind = std::string(kDialogApproval),
           .Choices = {{"y", "Run (once)", std::string(kChoiceApprove)},
                       {"n:enter", "Skip", std::string(kChoiceReject)},
                       {"n", "Skip and tell the agent what to do instead", std::string(kChoiceFeedback)}},
           .Cursor = cursor};
  if (!command.empty()) {
    d.Tool = "Shell";
    d.Target = command;
  }
  return d;
}

std::optional<Dialog> cursorInputDialog(const ScreenRows& rows, size_t input) {
  for (size_t i = input; i-- > 0;) {
    const std::string_view text = cursorInner(rows[i]);
    if (text.ends_with("Waiting for approval...")) {
      return Dialog{.Kind = std::string(kDialogApproval),
                    .Choices = {{"enter", "Skip", std::string(kChoiceReject)}},
                    .Cursor = "n"};
    }
    if (text == "Plan (rejected)") return Dialog{.Kind = std::string(kDialogPlan), .Cursor = "p"};
    if (text.empty() || text.starts_with(kCursorBottom) || text.starts_with(kCursorTop) ||
        TrimSpace(rows[i]).starts_with(kCursorBar)) {
      continue;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Dialog> cursorPlanDialog(const ScreenRows& rows, size_t end) {
  bool question = false, first = false, third = false;
  std::string cursor;
  for (size_t i = 0; i < end; ++i) {
    const std::string_view text = cursorInner(rows[i]);
    if (text == "Ready to build?") question = true;
    bool marked = false;
    const std::string_view option = cursorUnmarked(text, &marked);
    if (option == "1. Yes, build locally (b)") {
      first = true;
      if (marked) cursor = "b";
    } else if (option == "3. No, propose changes (p or Esc)") {
      third = true;
    }
  }
  if (!question || !first || !third) return std::nullopt;
  return Dialog{.Kind = std::string(kDialogPlan),
                .Choices = {{"b", "Yes, build locally", std::string(kChoiceApprove)},
                            {"p", "No, propose changes", std::string(kChoiceFeedback)}},
                .Cursor = cursor};
}

std::optional<Dialog> cursorTrustDialog(const ScreenRows& rows, size_t end) {
  bool question = false, option = false, help = false;
  for (size_t i = 0; i < end; ++i) {
    const std::string_view text = cursorInner(rows[i]);
    // The answer is being applied already.
    if (text.find("Trusting workspace...") != std::string_view::npos) return std::nullopt;
    question = question || text == "Do you trust the contents of this directory?";
    option = option || text.ends_with("[a] Trust this workspace");
    help = help || text == "Use arrow keys to navigate, Enter to select, or press the key shown";
  }
  if (!question || !option || !help) return std::nullopt;
  return Dialog{.Kind = std::string(kDialogTrust),
                .Choices = {{"a", "Trust this workspace", std::string(kChoiceApprove)}}};
}

}  // namespace

std::optional<Dialog> Adapter::ScreenDialog(const ScreenRows& rows) const {
  const std::optional<size_t> last = cursorLastRow(rows, rows.size());
  if (!last) return std::nullopt;
  if (cursorInner(rows[*last]) == kCursorSkipRow) return cursorApprovalDialog(rows, *last + 1);
  if (cursorInputRow(rows[*last])) return cursorInputDialog(rows, *last);
  if (std::optional<Dialog> plan = cursorPlanDialog(rows, *last + 1)) return plan;
  return cursorTrustDialog(rows, *last + 1);
}

std::string Adapter::ScreenMode(const ScreenRows& rows) const {
  if (ScreenDialog(rows)) return "";
  const std::optional<size_t> last = cursorLastRow(rows, rows.size());
  if (!last) return "";
  const std::optional<size_t> input = cursorPromptRow(rows, *last);
  if (!input) return "";
  std::vector<std::string_view> footer;
  for (size_t i = *input + 1; i <= *last; ++i) {
    const std::string_view t = TrimSpace(rows[i]);
    if (t.empty()) continue;
    // A menu is open under the input box.
    if (t.find("Enter to select") != std::string_view::npos) return "";
    footer.push_back(t);
  }
  for (std::string_view row : footer) {
    if (!row.ends_with(kCursorCycle)) continue;
    const std::string_view name = row.substr(0, row.size() - kCursorCycle.size());
    if (name == "Plan") return "plan";
    if (name == "Ask") return "ask";
    if (name == "Debug") return "debug";
    return "";
  }
  return footer.size() >= 2 ? "default" : "";
}

}  // namespace keplo::agents::cursor
