// NormalizeHook of the Copilot adapter: one payload of the CLI's hook
// commands into the normalised Event. Identifying keys are read as text; the
// error members are only searched for an authorisation failure.
#include <re2/re2.h>

#include <string>
#include <string_view>

#include "agents/copilot/adapter.h"
#include "agents/hook.h"

namespace keplo::agents::copilot {

namespace {

const StringSet& copilotHookKeys() {
  static const StringSet* keys = new StringSet(KeySet({
      "sessionId", "cwd", "timestamp", "source", "reason", "recoverable", "toolName", "toolArgs",
      "notificationType", "stopReason", "hookName", "hook_event_name", "notification_type", "toolInput",
      "toolResult", "permissionSuggestions", "prompt", "initialPrompt", "message", "title", "transcriptPath",
      "stop_hook_active", "error", "errorContext",
  }));
  return *keys;
}

// An HTTP 403 as a number of its own, or the words of a refused sign-in.
const re2::RE2& copilotAuthError() {
  static const re2::RE2* re = new re2::RE2(R"((?i)\b403\b|forbidden|not authori[sz]ed)");
  return *re;
}

std::string_view copilotSignal(std::string_view event, std::string_view notification) {
  if (event == "userPromptSubmitted" || event == "preToolUse" || event == "postToolUse" ||
      event == "postToolUseFailure") {
    return kSignalWorking;
  }
  if (event == "permissionRequest") return kSignalPending;
  if (event == "notification") {
    if (notification == "permission_prompt" || notification == "elicitation_dialog") return kSignalPending;
    if (notification == "agent_idle") return kSignalComplete;
    return kSignalNone;
  }
  if (event == "agentStop") return kSignalComplete;
  if (event == "sessionEnd") return kSignalClosed;
  return kSignalNone;
}

}  // namespace

Result<Event> Adapter::NormalizeHook(std::string_view native_event, std::string_view payload,
                                     const EnvMap& hook_env) const {
  Result<Payload> parsed = ParsePayload(payload);
  if (!parsed) return Fail(parsed.error());
  const Payload& p = *parsed;

  Result<Event> made = NewEvent(kID, native_event, hook_env);
  if (!made) return made;
  Event& e = *made;

  e.nativeSessionId = p.String({"sessionId"});
  e.cwd = StrPtr(p.String({"cwd"}));
  const std::string notification = p.String({"notificationType", "notification_type"});
  e.notificationType = StrPtr(notification);
  e.toolName = StrPtr(p.String({"toolName"}));
  e.stopReason = StrPtr(p.String({"reason", "stopReason"}));
  e.transcriptPath = StrPtr(p.String({"transcriptPath"}));
  e.unknownKeys = json::List<std::string>(p.UnknownKeys(copilotHookKeys()));
  e.signal = std::string(copilotSignal(native_event, notification));
  if (native_event == "errorOccurred") {
    e.authError = p.Matches("error", copilotAuthError()) || p.Matches("errorContext", copilotAuthError());
  }

  if (e.nativeSessionId.empty()) return Fail(NoSessionID(std::move(e)));
  return made;
}

}  // namespace keplo::agents::copilot
