#include "agents/grok/detail.h"

#include <fcntl.h>

#include <array>

#include "agents/filelookup.h"
#include "agents/previewcache.h"
#include "agents/times.h"
#include "agents/tooldisplay.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/paths.h"
#include "base/text.h"
#include "json/record_codec.h"
#include "json/value.h"

namespace keplo::agents::grok {

// One line of "events.jsonl".
struct stateEvent {
  std::string ts;
  std::string type;
  std::string tool_name;
  std::string outcome;
};
KEPLO_RECORD(stateEvent, (), (ts, type, tool_name, outcome));
KEPLO_RECORD_CODEC(stateEvent)

// A line of "updates.jsonl" read as a tool record.
struct toolUpdate {
  std::string sessionUpdate;
  std::string toolCallId;
  std::string status;
  std::string title;
  std::string currentModeId;
  json::RawJson rawInput;
  json::RawJson _meta;
};
KEPLO_RECORD(toolUpdate, (), (sessionUpdate, toolCallId, status, title, currentModeId, rawInput, _meta));
KEPLO_RECORD_CODEC(toolUpdate)

struct toolParams {
  toolUpdate update;
};
KEPLO_RECORD(toolParams, (), (update));
KEPLO_RECORD_CODEC(toolParams)

struct toolCall {
  std::string method;
  toolParams params;
};
KEPLO_RECORD(toolCall, (), (method, params));
KEPLO_RECORD_CODEC(toolCall)

struct toolInput {
  std::string command;
  std::string file_path;
  json::RawJson questions;
};
KEPLO_RECORD(toolInput, (), (command, file_path, questions));
KEPLO_RECORD_CODEC(toolInput)

struct questionOption {
  std::string label;
  std::string description;
};
KEPLO_RECORD(questionOption, (), (label, description));
KEPLO_RECORD_CODEC(questionOption)

struct askQuestion {
  std::string question;
  bool multi_select = false;
  json::List<questionOption> options;
};
KEPLO_RECORD(askQuestion, (), (question, multi_select, options));
KEPLO_RECORD_CODEC(askQuestion)

struct planMode {
  bool awaiting_plan_approval = false;
};
KEPLO_RECORD(planMode, (), (awaiting_plan_approval));
KEPLO_RECORD_CODEC(planMode)

namespace {

constexpr int64_t kTail = 256 << 10;
constexpr size_t kPlanCap = 200 << 10;
constexpr size_t kPlanModeCap = 64 << 10;

constexpr std::string_view kModes[] = {"default", "acceptEdits", "plan", "auto", "bypassPermissions", "dontAsk"};

bool knownMode(std::string_view m) {
  for (std::string_view k : kModes) {
    if (k == m) return true;
  }
  return false;
}

// The "name" of the "<ns>/tool" member of a tool record's metadata (member
// names matched exactly first, else ignoring ASCII case).
std::string metaToolName(const json::RawJson& meta, std::string_view ns) {
  if (meta.IsNull() || meta.empty()) return "";
  Result<json::Value> v = json::Parse(meta.text());
  if (!v || !v->is_object()) return "";
  const std::string key = std::string(ns) + "/tool";
  auto pick = [](const json::Value& obj, const std::string& name) -> const json::Value* {
    if (auto it = obj.find(name); it != obj.end()) return &*it;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (EqualFold(it.key(), name)) return &*it;
    }
    return nullptr;
  };
  const json::Value* tool = pick(*v, key);
  if (tool == nullptr || !tool->is_object()) return "";
  const json::Value* name = pick(*tool, "name");
  return name != nullptr && name->is_string() ? name->get<std::string>() : "";
}

std::string folderOf(const std::string& root, std::string_view id, std::string_view file) {
  if (!SafeID(id) || root.empty()) return "";
  const std::array<std::string, 1> pattern{GlobEscape(root) + "/sessions/*/" + std::string(id) + "/" + std::string(file)};
  const std::string found = ExistingFile("", pattern);
  return found.empty() ? "" : path::Dir(found);
}

}  // namespace

std::vector<std::string> sessionFiles(const std::string& root, const KnownSession& s) {
  std::string dir = !s.TranscriptPath.empty() ? path::Dir(s.TranscriptPath) : folderOf(root, s.NativeID, "updates.jsonl");
  if (dir.empty()) return {};
  return {path::Join(dir, "updates.jsonl"), path::Join(dir, "signals.json"), path::Join(dir, "summary.json")};
}

std::string sessionDir(const std::string& root, const KnownSession& s) {
  if (std::vector<std::string> files = sessionFiles(root, s); !files.empty()) return path::Dir(files.front());
  return folderOf(root, s.NativeID, "summary.json");
}

turnRead turnOutcome(const std::string& dir) {
  turnRead out;
  if (dir.empty()) return out;
  tailJSONL(path::Join(dir, "events.jsonl"), kTail, [&](std::string_view line) {
    Result<stateEvent> e = json::FromJson<stateEvent>(line);
    if (!e) return;
    if (e->type == "turn_started") {
      out.turn = Turn{.State = std::string(kTurnMidTurn), .StartedAt = ParseTime(e->ts)};
      out.outcome.clear();
    } else if (e->type == "turn_ended") {
      out.turn = Turn{.State = std::string(kTurnEnded)};
      out.outcome = e->outcome;
    }
  });
  return out;
}

PendingCall pendingCall(std::string_view id, std::string_view name, std::string_view raw_input,
                        std::string_view cwd) {
  PendingCall c{.ID = std::string(id), .Name = std::string(name)};
  if (name == "exit_plan_mode") c.Name = "ExitPlanMode";
  if (name == "ask_user_question") c.Name = "AskUserQuestion";
  if (raw_input.empty()) return c;
  Result<toolInput> in = json::FromJson<toolInput>(raw_input);
  if (!in) return c;
  if (!in->command.empty()) {
    c.Target = CommandLine(in->command);
    c.TargetFull = CommandText(in->command);
  } else if (!in->file_path.empty()) {
    c.Target = RelTarget(cwd, in->file_path);
    c.TargetFull = RelPath(cwd, in->file_path);
  }
  if (in->questions.empty() || in->questions.IsNull()) return c;
  Result<json::List<askQuestion>> qs = json::FromJson<json::List<askQuestion>>(in->questions.text());
  if (!qs) return c;
  for (const askQuestion& q : qs->items()) {
    Question out{.Question = q.question, .MultiSelect = q.multi_select};
    for (const questionOption& o : q.options.items()) out.Options.push_back({o.label, o.description});
    c.Questions.push_back(std::move(out));
  }
  return c;
}

agents::Detail detailIn(const std::string& dir, const std::string& cwd, std::string_view ns) {
  agents::Detail d;
  d.Turn = turnOutcome(dir).turn;
  if (dir.empty()) return d;
  std::vector<PendingCall> calls;
  tailJSONL(path::Join(dir, "updates.jsonl"), kTail, [&](std::string_view line) {
    Result<toolCall> rec = json::FromJson<toolCall>(line);
    if (!rec) return;
    const toolUpdate& u = rec->params.update;
    if (u.sessionUpdate == "tool_call") {
      std::string name = metaToolName(u._meta, ns);
      if (name.empty()) name = u.title;
      if (name == "exit_plan_mode") d.HasPlan = true;
      const std::string_view raw = u.rawInput.IsNull() ? std::string_view() : u.rawInput.text();
      calls.push_back(pendingCall(u.toolCallId, name, raw, cwd));
    } else if (u.sessionUpdate == "turn_completed") {
      calls.clear();
    } else if (u.sessionUpdate == "tool_call_update") {
      if (u.status == "completed" || u.status == "failed") d.Done.insert(u.toolCallId);
    } else if (u.sessionUpdate == "current_mode_update") {
      if (knownMode(u.currentModeId)) d.PermissionMode = u.currentModeId;
    }
  });
  if (d.Turn.State != kTurnMidTurn) return d;
  for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
    if (d.Done.contains(it->ID)) continue;
    d.Pending = std::move(*it);
    d.OpenTool = true;
    break;
  }
  return d;
}

std::optional<agents::Plan> planIn(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  Result<UniqueFd> fd = OpenRegular(path::Join(dir, "plan.md"));
  if (!fd) return std::nullopt;
  Result<FileInfo> st = Fstat(fd->get());
  if (!st) return std::nullopt;
  std::string buf(kPlanCap + 1, '\0');
  Result<size_t> n = ReadAt(fd->get(), buf, 0);
  if (!n || *n == 0) return std::nullopt;
  buf.resize(*n);
  agents::Plan p{.At = st->mtime, .Status = std::string(kPlanUnknown)};
  if (buf.size() > kPlanCap) {
    buf.resize(kPlanCap);
    p.Truncated = true;
  }
  p.Text = ToValidUTF8(buf, "");
  if (Result<std::string> mode = ReadFileBounded(path::Join(dir, "plan_mode.json"), kPlanModeCap)) {
    Result<planMode> m = json::FromJson<planMode>(*mode);
    if (m && m->awaiting_plan_approval) p.Status = std::string(kPlanPending);
  }
  return p;
}

std::string planFileID(std::string_view path) {
  static constexpr char kHex[] = "0123456789abcdef";
  const Sha256Digest d = Sha256(path);
  std::string out = "file:";
  for (size_t i = 0; i < 8; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

}  // namespace keplo::agents::grok
