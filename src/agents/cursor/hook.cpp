// NormalizeHook of the Cursor adapter: one payload of the CLI's hook file
// into the normalised Event, with the reply's token usage on "stop".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/cursor/adapter.h"
#include "agents/hook.h"
#include "base/text.h"

namespace keplo::agents::cursor {

namespace {

const StringSet& cursorHookKeys() {
  static const StringSet* keys = new StringSet(KeySet({
      "conversation_id", "generation_id", "session_id", "hook_event_name", "cursor_version", "model",
      "workspace_roots", "transcript_path", "cwd", "is_background_agent", "status", "loop_count", "reason",
      "final_status", "duration", "duration_ms", "sandbox", "tool_name", "tool_use_id", "input_tokens",
      "output_tokens", "cache_read_tokens", "cache_write_tokens", "file_path", "model_id", "model_params",
      "subagent_type", "user_email", "prompt", "attachments", "text", "command", "output", "tool_input",
      "tool_output", "edits",
  }));
  return *keys;
}

std::string_view cursorSignal(std::string_view event) {
  if (event == "sessionStart" || event == "stop") return kSignalComplete;
  if (event == "beforeSubmitPrompt" || event == "preToolUse" || event == "postToolUse" ||
      event == "postToolUseFailure" || event == "afterShellExecution" || event == "afterMCPExecution" ||
      event == "afterFileEdit" || event == "subagentStart" || event == "preCompact") {
    return kSignalWorking;
  }
  if (event == "sessionEnd") return kSignalClosed;
  return kSignalNone;
}

}  // namespace

std::optional<int64_t> tokenCount(const Payload& p, std::string_view key) {
  const std::string* raw = p.Raw(key);
  if (raw == nullptr) return std::nullopt;
  // A JSON integer literal of 0 or more: no sign, fraction or exponent, and
  // within 64 bits (1e3, 1000.0, -1 and "12" are not counts).
  const std::string_view v = TrimSpace(*raw);
  if (v.empty() || v.size() > 19 || (v.size() > 1 && v.front() == '0')) return std::nullopt;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    if (n > (INT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<EventUsage> stopUsage(const Payload& p) {
  const std::optional<int64_t> input = tokenCount(p, "input_tokens");
  const std::optional<int64_t> output = tokenCount(p, "output_tokens");
  if (!input || !output) return std::nullopt;
  const int64_t cache_read = tokenCount(p, "cache_read_tokens").value_or(0);
  const int64_t cache_write = tokenCount(p, "cache_write_tokens").value_or(0);
  EventUsage u;
  u.id = p.String({"generation_id"});
  u.model = p.String({"model"});
  if (u.model == "default") u.model.clear();
  // The input count includes the cached reads and writes; each subtraction is
  // clamped so that no count can wrap.
  int64_t fresh = *input - std::min(*input, cache_read);
  fresh -= std::min(fresh, cache_write);
  u.inputTokens = fresh;
  u.outputTokens = *output;
  u.cacheReadTokens = cache_read;
  u.cacheWriteTokens = cache_write;
  return u;
}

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

  e.nativeSessionId = p.String({"conversation_id", "session_id"});
  std::string cwd = p.String({"cwd"});
  if (cwd.empty()) cwd = p.FirstString({"workspace_roots"});
  e.cwd = StrPtr(cwd);
  e.transcriptPath = StrPtr(p.String({"transcript_path"}));
  e.toolName = StrPtr(p.String({"tool_name"}));
  e.agentVersion = StrPtr(p.String({"cursor_version"}));
  e.stopReason = StrPtr(p.String({"reason"}));
  if (name == "stop") {
    const std::string status = p.String({"status"});
    e.stopReason = StrPtr(status == "aborted" ? "interrupted" : status);
    e.usage = stopUsage(p);
    e.turnFailed = status == "error" && e.usage->has_value();
  }
  e.unknownKeys = json::List<std::string>(p.UnknownKeys(cursorHookKeys()));
  e.signal = std::string(cursorSignal(name));

  if (e.nativeSessionId.empty()) return Fail(NoSessionID(std::move(e)));
  return made;
}

}  // namespace keplo::agents::cursor
