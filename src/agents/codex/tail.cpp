#include "agents/codex/tail.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "agents/filelru.h"
#include "agents/previewcache.h"
#include "agents/tooldisplay.h"
#include "base/files.h"
#include "base/text.h"
#include "json/record_codec.h"

namespace keplo::agents::codex {

KEPLO_RECORD_CODEC(profileRef)
KEPLO_RECORD_CODEC(sandboxRef)
KEPLO_RECORD_CODEC(collaborationRef)
KEPLO_RECORD_CODEC(settings)

// Payload records read only here.
struct tailUsage {
  int64_t total_tokens = 0;
};
KEPLO_RECORD(tailUsage, (), (total_tokens));
KEPLO_RECORD_CODEC(tailUsage)

struct tailTokenInfo {
  std::optional<tailUsage> last_token_usage;
  int64_t model_context_window = 0;
};
KEPLO_RECORD(tailTokenInfo, (), (last_token_usage, model_context_window));
KEPLO_RECORD_CODEC(tailTokenInfo)

struct detailEvent {
  std::string type;
  std::optional<settings> thread_settings;
  std::optional<tailTokenInfo> info;
};
KEPLO_RECORD(detailEvent, (), (type, thread_settings, info));
KEPLO_RECORD_CODEC(detailEvent)

struct tailOption {
  std::string label;
  std::string description;
};
KEPLO_RECORD(tailOption, (), (label, description));
KEPLO_RECORD_CODEC(tailOption)

struct tailQuestion {
  std::string header;
  std::string question;
  json::List<tailOption> options;
};
KEPLO_RECORD(tailQuestion, (), (header, question, options));
KEPLO_RECORD_CODEC(tailQuestion)

struct requestUserInput {
  json::List<tailQuestion> questions;
};
KEPLO_RECORD(requestUserInput, (), (questions));
KEPLO_RECORD_CODEC(requestUserInput)

namespace {

constexpr int64_t kTailBytes = 262144;
constexpr int kTailFiles = 4096;


// The cache: immutable records behind a mutex-guarded LRU of paths.
struct tailCache {
  std::mutex mu;  // guards lru
  fileLRU<std::shared_ptr<const tailInfo>> lru;
};
tailCache& tailCacheOf() {
  static auto* c = new tailCache;
  return *c;
}
std::atomic<int64_t> g_tailReads{0};

void tailApply(tailInfo& t, const settings& s, Time at) {
  if (!s.model.empty()) t.model = s.model;
  const std::string& effort = !s.reasoning_effort.empty() ? s.reasoning_effort : s.effort;
  if (!effort.empty()) t.effort = effort;
  if (std::string m = s.mode(); !m.empty()) t.mode = std::move(m);
  t.ctlAt = at;
}

struct tailFlags {
  bool turnEvent = false;
  bool item = false;
};

void tailFold(tailInfo& t, tailFlags& flags, std::string_view line) {
  std::optional<rolloutLine> l = decodeLine(line);
  if (!l) return;
  const Time at = lineTime(*l);
  if (at > t.lastAt) t.lastAt = at;
  if (l->type == "turn_context") {
    if (std::optional<settings> s = decodePayload<settings>(l->payload)) tailApply(t, *s, at);
  } else if (l->type == "response_item") {
    std::optional<responseItem> item = decodePayload<responseItem>(l->payload);
    if (!item) return;
    flags.item = true;
    if (item->call_id.empty()) return;
    if (item->type == "function_call" || item->type == "custom_tool_call" || item->type == "local_shell_call") {
      std::string id = item->call_id;
      item->output = json::RawJson();
      t.open.insert_or_assign(id, std::move(*item));
      t.order.push_back(std::move(id));
    } else if (item->type == "function_call_output" || item->type == "custom_tool_call_output" ||
               item->type == "local_shell_call_output") {
      t.open.erase(item->call_id);
    }
  } else if (l->type == "event_msg") {
    std::optional<detailEvent> e = decodePayload<detailEvent>(l->payload);
    if (!e) return;
    if (e->type == "token_count") {
      if (!e->info || !e->info->last_token_usage || e->info->model_context_window <= 0) return;
      const int64_t window = e->info->model_context_window;
      double used = 0;
      if (window > 12000) {
        const double over = std::max<double>(0, static_cast<double>(e->info->last_token_usage->total_tokens - 12000));
        used = std::min(100.0, over / static_cast<double>(window - 12000) * 100);
      }
      t.fill = ContextFill{.UsedPct = used, .Window = window, .At = at};
    } else if (e->type == "task_started") {
      flags.turnEvent = true;
      t.turn = Turn{.State = std::string(kTurnMidTurn), .StartedAt = at};
      t.open.clear();
      t.order.clear();
      t.aborted = false;
    } else if (e->type == "task_complete" || e->type == "turn_aborted") {
      flags.turnEvent = true;
      t.turn = Turn{.State = std::string(kTurnEnded)};
      t.aborted = e->type == "turn_aborted";
      t.open.clear();
      t.order.clear();
    } else if (e->type == "thread_settings_applied" && e->thread_settings) {
      tailApply(t, *e->thread_settings, at);
    }
  }
}

std::string tailActionLine(const responseItem& item) {
  if (!item.action) return "";
  return shellLine(item.action->command.items());
}

}  // namespace

approvalPolicy approvalPolicy::of(const json::RawJson& raw) {
  if (raw.IsNull()) return {};
  if (Result<std::string> s = json::FromJson<std::string>(raw.text())) return {std::move(*s)};
  if (Result<json::Map<std::string, json::RawJson>> m =
          json::FromJson<json::Map<std::string, json::RawJson>>(raw.text())) {
    if (m->items().size() == 1) return {m->items().begin()->first};
  }
  return {};
}

std::string settings::mode() const {
  const std::string policy = approvalPolicy::of(approval_policy).value;
  const std::string profile = active_permission_profile ? active_permission_profile->id : "";
  const std::string sandbox = sandbox_policy ? sandbox_policy->type : "";
  if (collaboration_mode && collaboration_mode->mode == "plan") return "plan";
  if (approvals_reviewer == "auto_review") return "auto";
  if (profile == ":danger-full-access" || sandbox == "danger-full-access") {
    return policy == "never" ? "bypassPermissions" : "";
  }
  if (policy == "never") return "dontAsk";
  if (profile == ":workspace" || sandbox == "workspace-write") return "acceptEdits";
  if (profile == ":read-only" || sandbox == "read-only") return "default";
  return "";
}

std::shared_ptr<const tailInfo> readTail(const std::string& path, int64_t size, Time mod) {
  tailCache& cache = tailCacheOf();
  {
    std::lock_guard lock(cache.mu);
    if (auto* hit = cache.lru.get(path); hit != nullptr && (*hit)->size == size && (*hit)->mod == mod) return *hit;
  }
  g_tailReads.fetch_add(1);
  auto t = std::make_shared<tailInfo>();
  t->size = size;
  t->mod = mod;
  tailFlags flags;
  tailJSONL(path, kTailBytes, [&](std::string_view line) { tailFold(*t, flags, line); });
  if (!flags.turnEvent && flags.item) t->turn = Turn{.State = std::string(kTurnMidTurn)};
  std::shared_ptr<const tailInfo> out = std::move(t);
  std::lock_guard lock(cache.mu);
  cache.lru.put(path, out, kTailFiles);
  return out;
}

int64_t tailReads() { return g_tailReads.load(); }

std::string targetFull(std::string_view cwd, const responseItem& item) {
  if (isCodeExec(item.type, item.name, item.input)) {
    std::vector<codeCall> calls = codeCalls(item.input);
    if (calls.empty()) return "";
    const codeCall& c = calls.front();
    if (c.Tool == "apply_patch" && !c.Patch.empty()) return RelPath(cwd, parsePatch(c.Patch).file);
    if (isShellTool(c.Tool)) return CommandText(c.Cmd);
    return "";
  }
  if (item.type == "local_shell_call") {
    if (!item.action) return "";
    return CommandText(tailActionLine(item));
  }
  std::string input = item.input;
  if (!item.arguments.empty()) {
    if (Result<callArgs> a = json::FromJson<callArgs>(item.arguments)) {
      if (isShellTool(item.name)) {
        std::string cmd = a->cmd;
        if (TrimSpace(cmd).empty()) cmd = commandLine(a->command);
        return CommandText(cmd);
      }
      if (input.empty()) input = a->input;
    }
  }
  if (item.name == "apply_patch" && !input.empty()) return RelPath(cwd, parsePatch(input).file);
  return "";
}

PendingCall pendingCall(std::string_view cwd, const responseItem& item) {
  ToolCall t = toolCall(cwd, item);
  PendingCall p{.ID = item.call_id, .Name = t.Name, .Target = t.Target, .TargetFull = targetFull(cwd, item)};
  for (size_t i = 0; i < t.Patch.size(); ++i) {
    if (i > 0) p.Patch += '\n';
    p.Patch += t.Patch[i];
  }
  if (item.name == "request_user_input") {
    if (Result<requestUserInput> r = json::FromJson<requestUserInput>(item.arguments)) {
      for (const tailQuestion& q : r->questions) {
        Question out{.Header = q.header, .Question = q.question};
        for (const tailOption& o : q.options) out.Options.push_back({o.label, o.description});
        p.Questions.push_back(std::move(out));
      }
    }
  }
  return p;
}

namespace {

std::shared_ptr<const tailInfo> tailOfRollout(const std::string& rollout) {
  if (rollout.empty()) return nullptr;
  Result<FileInfo> info = Stat(rollout);
  if (!info || !info->IsRegular()) return nullptr;
  return readTail(rollout, info->size, info->mtime);
}

}  // namespace

Turn turnStateOf(const std::string& rollout) {
  std::shared_ptr<const tailInfo> t = tailOfRollout(rollout);
  return t ? t->turn : Turn{};
}

Detail detailOf(const std::string& rollout, std::string_view cwd) {
  Detail d;
  std::shared_ptr<const tailInfo> t = tailOfRollout(rollout);
  if (!t) return d;
  d.Turn = t->turn;
  d.Model = t->model;
  d.Effort = t->effort;
  d.PermissionMode = t->mode;
  d.ControlsAt = t->ctlAt;
  d.Context = t->fill;
  if (t->turn.State != kTurnMidTurn) return d;
  for (auto it = t->order.rbegin(); it != t->order.rend(); ++it) {
    auto open = t->open.find(*it);
    if (open == t->open.end()) continue;
    d.OpenTool = true;
    d.Pending = pendingCall(cwd, open->second);
    d.OpenCalls = static_cast<int>(t->open.size());
    break;
  }
  return d;
}

}  // namespace keplo::agents::codex
