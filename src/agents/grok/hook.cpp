// NormalizeHook of the Grok adapter: one payload of the CLI's hook commands
// into the normalised Event. Members are read under either spelling
// (camelCase or snake_case); events of subagent sessions are refused.
#include <string>
#include <string_view>

#include "agents/grok/adapter.h"
#include "agents/hook.h"

namespace keplo::agents::grok {

namespace {

const StringSet& grokHookKeys() {
  static const StringSet* keys = new StringSet(KeySet({
      "sessionId", "session_id", "cwd", "workspaceRoot", "workspace_root", "transcriptPath", "transcript_path",
      "hookEventName", "hook_event_name", "timestamp", "permissionMode", "permission_mode", "promptId",
      "prompt_id", "notificationType", "notification_type", "level", "reason", "source", "stopHookActive",
      "stop_hook_active", "toolName", "tool_name", "toolUseId", "tool_use_id", "toolInputTruncated",
      "tool_input_truncated", "toolResultTruncated", "tool_result_truncated", "durationMs", "duration_ms",
      "isBackgrounded", "is_backgrounded", "backgroundTasks", "background_tasks", "sessionCrons", "session_crons",
      "subagentType", "subagent_type", "errorDetails", "error_details", "phase",
  }));
  return *keys;
}

bool grokMode(std::string_view mode) {
  return mode == "default" || mode == "acceptEdits" || mode == "plan" || mode == "auto" ||
         mode == "bypassPermissions" || mode == "dontAsk";
}

}  // namespace

std::string pascal(std::string_view name) {
  std::string out;
  while (true) {
    const size_t cut = name.find('_');
    std::string_view piece = name.substr(0, cut);
    if (!piece.empty()) {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(piece.front())));
      out += piece.substr(1);
    }
    if (cut == std::string_view::npos) return out;
    name.remove_prefix(cut + 1);
  }
}

Result<Event> Adapter::NormalizeHook(std::string_view native_event, std::string_view payload,
                                     const EnvMap& hook_env) const {
  Result<Payload> parsed = ParsePayload(payload);
  if (!parsed) return Fail(parsed.error());
  const Payload& p = *parsed;

  std::string name(native_event);
  if (name.empty()) name = p.String({"hook_event_name"});
  if (name.empty()) name = pascal(p.String({"hookEventName"}));
  Result<Event> made = NewEvent(kID, name, hook_env);
  if (!made) return made;
  Event& e = *made;

  e.nativeSessionId = p.String({"sessionId", "session_id"});
  e.cwd = StrPtr(p.String({"cwd", "workspaceRoot", "workspace_root"}));
  e.transcriptPath = StrPtr(p.String({"transcriptPath", "transcript_path"}));
  const std::string notification = p.String({"notificationType", "notification_type"});
  e.notificationType = StrPtr(notification);
  const std::string tool = p.String({"toolName", "tool_name"});
  e.toolName = StrPtr(tool);
  const std::string reason = p.String({"reason"});
  e.stopReason = StrPtr(reason);
  if (name == "StopCancelled" && (reason.empty() || reason == "user_interrupt")) e.stopReason = "interrupted";
  if (const std::string mode = p.String({"permissionMode", "permission_mode"}); grokMode(mode)) {
    e.permissionMode = mode;
  }
  e.unknownKeys = json::List<std::string>(p.UnknownKeys(grokHookKeys()));

  std::string_view signal = kSignalNone;
  if (name == "SessionStart" || name == "StopCancelled") {
    signal = kSignalComplete;
  } else if (name == "SessionEnd") {
    signal = kSignalClosed;
  } else if (name == "UserPromptSubmit" || name == "PostToolUse" || name == "PostToolUseFailure" ||
             name == "PermissionDenied") {
    signal = kSignalWorking;
  } else if (name == "PreToolUse") {
    signal = tool == "ask_user_question" || tool == "exit_plan_mode" ? kSignalPending : kSignalWorking;
  } else if (name == "Notification") {
    if (notification == "idle_prompt") signal = kSignalComplete;
    if (notification == "permission_prompt") signal = kSignalPending;
  } else if (name == "Stop") {
    signal = reason == "shutdown" ? kSignalClosed : kSignalComplete;
  } else if (name == "StopFailure") {
    signal = kSignalComplete;
    e.turnFailed = true;
  }
  e.signal = std::string(signal);

  if (e.nativeSessionId.empty()) return Fail(NoSessionID(std::move(e)));
  if (!p.String({"subagentType", "subagent_type"}).empty()) {
    return Fail(Error::WithPayload(ErrSubagentEvent.message(), std::move(e), {ErrSubagentEvent}));
  }
  return made;
}

}  // namespace keplo::agents::grok
