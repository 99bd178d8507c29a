// NormalizeHook of the Antigravity adapter: one payload of the CLI's hook
// commands into the normalised Event. Only identifying members are read; the
// error member is looked at for presence only.
#include <string>
#include <string_view>

#include "agents/agy/adapter.h"
#include "agents/hook.h"
#include "agents/oneshot.h"
#include "base/text.h"

namespace keplo::agents::agy {

namespace {

const StringSet& agyHookKeys() {
  static const StringSet* keys = new StringSet(KeySet({
      "conversationId",
      "workspacePaths",
      "transcriptPath",
      "artifactDirectoryPath",
      "modelName",
      "initialNumSteps",
      "invocationNum",
      "executionNum",
      "stepIdx",
      "terminationReason",
      "fullyIdle",
  }));
  return *keys;
}

std::string_view agySignal(std::string_view event) {
  if (event == "SessionStart") return kSignalComplete;
  if (event == "PreInvocation" || event == "PostInvocation" || event == "PreToolUse" || event == "PostToolUse") {
    return kSignalWorking;
  }
  return kSignalNone;
}

bool agyErrorReason(std::string_view reason) {
  for (size_t i = 0; i + 5 <= reason.size(); ++i) {
    bool match = true;
    for (size_t j = 0; j < 5 && match; ++j) {
      match = static_cast<char>(std::toupper(static_cast<unsigned char>(reason[i + j]))) == "ERROR"[j];
    }
    if (match) return true;
  }
  return false;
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

  e.nativeSessionId = p.String({"conversationId"});
  const std::string cwd = p.FirstString({"workspacePaths"});
  e.cwd = StrPtr(cwd);
  e.transcriptPath = StrPtr(p.String({"transcriptPath"}));
  const std::string reason = p.String({"terminationReason"});
  e.stopReason = StrPtr(reason);
  e.unknownKeys = json::List<std::string>(p.UnknownKeys(agyHookKeys()));
  e.signal = std::string(agySignal(native_event));
  if (native_event == "Stop") {
    if (agyErrorReason(reason) || p.NonEmpty("error")) {
      e.signal = std::string(kSignalComplete);
      e.turnFailed = true;
    } else {
      std::optional<bool> idle = p.Bool("fullyIdle");
      e.signal = std::string(idle.has_value() && !*idle ? kSignalNone : kSignalComplete);
    }
  }

  if (e.nativeSessionId.empty()) return Fail(NoSessionID(std::move(e)));
  if (!cwd.empty() && IsOneShotDir(cwd)) return Fail(ErrAssistantRun);
  return made;
}

}  // namespace keplo::agents::agy
