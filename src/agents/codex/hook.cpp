// NormalizeHook of the Codex adapter: one payload of the program's hook
// handlers into the normalised Event. Only identifying keys are read; the
// prompt and tool contents never are.
#include <string>
#include <string_view>

#include "agents/codex/adapter.h"
#include "agents/hook.h"

namespace keplo::agents::codex {

namespace {

// The payload keys the program sends that this adapter knows; the rest,
// apart from the content keys, are reported as unknown.
const StringSet& codexHookKeys() {
  static const StringSet* keys = new StringSet(KeySet({
      "session_id",
      "transcript_path",
      "cwd",
      "hook_event_name",
      "model",
      "permission_mode",
      "source",
      "reason",
      "stop_hook_active",
      "tool_name",
      "tool_use_id",
      "turn_id",
  }));
  return *keys;
}

// What a native event means for the session's status.
std::string_view codexSignal(std::string_view event) {
  if (event == "SessionStart") return kSignalComplete;  // the session waits for input
  if (event == "UserPromptSubmit" || event == "PreToolUse" || event == "PostToolUse") return kSignalWorking;
  if (event == "PermissionRequest") return kSignalPending;
  if (event == "Stop" || event == "Interrupt") return kSignalComplete;
  if (event == "SessionEnd") return kSignalClosed;
  return kSignalNone;
}

}  // namespace

Result<Event> Adapter::NormalizeHook(std::string_view native_event, std::string_view payload,
                                     const EnvMap& hook_env) const {
  Result<Payload> parsed = ParsePayload(payload);
  if (!parsed) return Fail(parsed.error());
  const Payload& p = *parsed;

  std::string name(native_event);
  if (name.empty()) name = p.String({"hook_event_name"});
  Result<Event> made = NewEvent(kID, name, hook_env);
  if (!made) return made;
  Event& e = *made;

  e.nativeSessionId = p.String({"session_id"});
  e.cwd = StrPtr(p.String({"cwd"}));
  e.transcriptPath = StrPtr(p.String({"transcript_path"}));
  e.toolName = StrPtr(p.String({"tool_name"}));
  e.stopReason = StrPtr(p.String({"reason"}));
  e.unknownKeys = json::List<std::string>(p.UnknownKeys(codexHookKeys()));
  e.signal = std::string(codexSignal(name));
  if (name == "Interrupt") e.stopReason = "interrupted";

  if (e.nativeSessionId.empty()) return Fail(NoSessionID(std::move(e)));
  return made;
}

}  // namespace keplo::agents::codex
