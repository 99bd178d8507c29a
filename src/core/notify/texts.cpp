#include "core/notify/texts.h"

#include <chrono>
#include <cmath>
#include <vector>

#include "base/format.h"
#include "base/text.h"

namespace keplo::core::notify {

namespace {

struct TextsAgent {
  std::string_view id, name;
};
constexpr TextsAgent kTextsAgents[] = {{"claude", "Claude Code"}, {"codex", "Codex"},     {"copilot", "Copilot CLI"},
                                       {"cursor", "Cursor CLI"},  {"agy", "Antigravity"}, {"grok", "Grok Build"}};
constexpr std::string_view kTextsShellTools[] = {"Bash", "PowerShell", "shell", "exec", "exec_command", "local_shell"};
constexpr std::string_view kTextsEditTools[] = {"Edit", "MultiEdit", "Write", "NotebookEdit", "apply_patch"};

bool textsIn(std::string_view s, std::string_view c) { return c.find(s) != std::string_view::npos; }

std::string_view textsTrimLeft(std::string_view s, std::string_view set) {
  while (!s.empty() && textsIn(s.substr(0, 1), set)) s.remove_prefix(1);
  return s;
}

std::string_view textsTrimBoth(std::string_view s, std::string_view set) {
  s = textsTrimLeft(s, set);
  while (!s.empty() && textsIn(s.substr(s.size() - 1), set)) s.remove_suffix(1);
  return s;
}

// A tool name the centre may show: 1 to 64 bytes of letters, digits, "_",
// "-", "." and ":".
bool textsPlainTool(std::string_view t) {
  if (t.empty() || t.size() > 64) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

std::string textsTitleCase(std::string rest) {
  for (char& c : rest) {
    if (c == '_') c = ' ';
  }
  if (!rest.empty() && rest[0] >= 'a' && rest[0] <= 'z') rest[0] = static_cast<char>(rest[0] - 'a' + 'A');
  return rest;
}

}  // namespace

std::string agentName(std::string_view agent) {
  for (const TextsAgent& a : kTextsAgents) {
    if (a.id == agent) return std::string(a.name);
  }
  return std::string(agent);
}

bool isShellTool(std::string_view tool) {
  for (std::string_view t : kTextsShellTools) {
    if (t == tool) return true;
  }
  return false;
}

bool isEditTool(std::string_view tool) {
  for (std::string_view t : kTextsEditTools) {
    if (t == tool) return true;
  }
  return false;
}

std::string oneLine(std::string_view text) {
  std::string out;
  for (std::string_view w : Fields(text)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string clip(std::string_view text, int n) {
  if (n <= 0) return "";
  if (RuneCount(text) <= static_cast<size_t>(n)) return std::string(text);
  size_t bytes = 0;
  for (int i = 0; i < n - 1; ++i) bytes += DecodeRune(text.substr(bytes)).width;
  std::string head(text.substr(0, bytes));
  while (!head.empty() && (head.back() == ' ' || head.back() == '\t')) head.pop_back();
  return head + "\u2026";
}

std::string firstTextLine(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimSpace(text.substr(start, end - start));
    line = textsTrimLeft(line, "#>*-+ \t");
    line = textsTrimBoth(line, "*_`");
    line = TrimSpace(line);
    if (!line.empty()) return std::string(line);
    start = end + 1;
  }
  return "";
}

std::string patchCounts(std::string_view patch) {
  int added = 0;
  int removed = 0;
  size_t start = 0;
  while (start < patch.size()) {
    size_t end = patch.find('\n', start);
    if (end == std::string_view::npos) end = patch.size();
    std::string_view line = patch.substr(start, end - start);
    if (!line.starts_with("+++") && !line.starts_with("---")) {
      if (line.starts_with("+")) ++added;
      if (line.starts_with("-")) ++removed;
    }
    start = end + 1;
  }
  if (added == 0 && removed == 0) return "";
  return Sprintf(" (+%d \u2212%d)", added, removed);
}

std::string sessionLabel(std::string_view fenrow, std::string_view project, const contract::SessionView& v) {
  std::string label;
  if (v.title && !TrimSpace(*v.title).empty()) {
    label = std::string(TrimSpace(*v.title));
  } else {
    label = agentName(v.agent);
    if (!project.empty()) label += " in " + std::string(project);
  }
  if (!fenrow.empty()) label = std::string(fenrow) + " \u00b7 " + label;
  return label;
}

std::string pendingText(const contract::SessionView& v) {
  if (!v.pending) {
    const auto& pk = v.badge.pendingKind;
    return pk && !pk->empty() && *pk != "approval" ? "Needs your input" : "Needs your approval";
  }
  const contract::PendingRequest& p = *v.pending;
  std::string target = firstTextLine(p.target);
  if (p.kind == "plan") return target.empty() ? "Plan ready" : clip("Plan ready: " + target, 180);
  if (p.kind == "question") {
    for (const contract::PendingQuestion& q : p.questions) {
      std::string one = oneLine(q.question);
      if (!one.empty()) return clip(one, 180);
    }
    return "Has a question for you";
  }
  if (isShellTool(p.toolName) && !target.empty()) return clip("Wants to run: " + target, 180);
  if (isEditTool(p.toolName) && !target.empty()) return clip("Wants to edit " + target, 160) + patchCounts(p.patch);
  if (!p.toolName.empty()) return clip("Wants to use " + p.toolName, 180);
  return "Needs your approval";
}

std::string notificationKey(const contract::SessionView& v) {
  if (v.badge.kind == "done") return "kp-" + v.id + "-done";
  if (v.badge.kind == "waiting") {
    std::string pid = v.pending && !v.pending->id.empty() ? v.pending->id : "waiting";
    return "kp-" + v.id + "-" + pid;
  }
  return "";
}

Notification buildNotification(std::string_view fenrow, std::string_view project, std::string_view reply,
                               const contract::SessionView& v) {
  Notification n;
  n.Title = sessionLabel(fenrow, project, v);
  n.Subtitle = agentName(v.agent);
  if (!project.empty()) n.Subtitle += " \u00b7 " + std::string(project);
  n.SessionID = v.id;
  if (v.badge.kind == "done") {
    n.Kind = "done";
    n.Category = "kp-done";
    n.Body = reply.empty() ? "Finished" : clip(reply, 140);
    return n;
  }
  n.Body = pendingText(v);
  if (v.pending) n.PendingID = v.pending->id;
  const auto& pk = v.badge.pendingKind;
  if (v.pending && v.pending->kind == "question") {
    n.Kind = "question";
    n.Category = "kp-question";
  } else if (v.pending && v.pending->kind == "plan") {
    n.Kind = "plan";
    n.Category = "kp-plan";
  } else if (!v.pending && pk && !pk->empty() && *pk != "approval") {
    n.Kind = "question";
    n.Category = "kp-question";
  } else {
    n.Kind = "approval";
    n.Category = "kp-view";
    if (v.pending && !v.pending->id.empty() && v.pending->kind == "approval" && v.pending->answerable) {
      for (const contract::PendingChoice& c : v.pending->choices) {
        if (c.kind == "approve") {
          n.Category = "kp-approval";
          break;
        }
      }
    }
  }
  return n;
}

std::string pendingTitle(const contract::SessionView& v) {
  if (v.pending) {
    const contract::PendingRequest& p = *v.pending;
    if (p.kind == "plan") return "Has a plan for you to review";
    if (p.kind == "question") return "Has a question for you";
    if (isShellTool(p.toolName) || EqualFold(p.toolName, "bash") || EqualFold(p.toolName, "powershell")) {
      return "Wants to run a command";
    }
    if (isEditTool(p.toolName)) return "Wants to edit a file";
    if (textsPlainTool(p.toolName)) return "Wants to use " + p.toolName;
    return "Needs your approval";
  }
  std::string_view pk = v.badge.pendingKind ? std::string_view(*v.badge.pendingKind) : "";
  if (pk == "url") return "Needs you to open a link";
  if (pk == "trust") return "Asks whether to trust the folder";
  if (pk == "question") return "Has a question for you";
  return "Needs your approval";
}

std::string errorTitle(const contract::SessionView& v) {
  if (!v.badge.reason) return "Ended with an error";
  std::string_view r = *v.badge.reason;
  if (r == "auth") return "Needs you to sign in";
  if (r == "exit_code") return v.exitCode ? Sprintf("Ended with exit code %d", *v.exitCode) : "Ended with an error";
  if (r == "turn_failed") return "The turn failed";
  if (r == "context_full") return "The context is full";
  return "Ended with an error";
}

std::string resetsIn(std::optional<std::string_view> at, Time now) {
  if (!at) return "";
  Result<Time> t = ParseRFC3339(*at);
  if (!t) return "";
  const int64_t ns = t->Sub(now).count();
  // Rounded to the minute, halves away from zero.
  const int64_t minute = 60'000'000'000;
  int64_t mins = ns >= 0 ? (ns + minute / 2) / minute : -((-ns + minute / 2) / minute);
  if (mins <= 0) return "";
  int64_t h = mins / 60;
  int64_t m = mins % 60;
  if (h >= 24) return Sprintf("Resets in %d d %d h", h / 24, h % 24);
  if (h >= 1) return Sprintf("Resets in %d h %d min", h, m);
  return Sprintf("Resets in %d min", m);
}

std::string limitLabel(std::string_view agent, std::string_view window) {
  if (window == "1d") return "Daily";
  if (window == "5h") return agent == "claude" ? "5-hour session" : "5-hour";
  if (window == "7d") return "Weekly";
  if (window == "spend_limit") return "Spend limit";
  if (window.starts_with("seven_day_") && window.size() > 10) {
    return "Weekly (" + textsTitleCase(std::string(window.substr(10))) + ")";
  }
  if (window.starts_with("five_hour_") && window.size() > 10) {
    return "5-hour (" + textsTitleCase(std::string(window.substr(10))) + ")";
  }
  if (window.size() >= 2) {
    std::string_view digits = window.substr(0, window.size() - 1);
    char unit = window.back();
    bool allDigits = !digits.empty();
    for (char c : digits) allDigits = allDigits && c >= '0' && c <= '9';
    if (allDigits && (unit == 'm' || unit == 'h' || unit == 'd')) {
      return std::string(digits) + "-" + (unit == 'm' ? "minute" : unit == 'h' ? "hour" : "day");
    }
  }
  return std::string(window);
}

}  // namespace keplo::core::notify
