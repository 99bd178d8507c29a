#include "agents/codex/preview.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>

#include "agents/codex/adapter.h"
#include "agents/previewcache.h"
#include "agents/prompt.h"
#include "agents/times.h"
#include "base/text.h"
#include "json/record_codec.h"

namespace keplo::agents::codex {

// The arguments of write_stdin and wait calls, and an "event_msg" payload
// with its completion item.
struct stdinArgs {
  json::RawJson session_id;
};
KEPLO_RECORD(stdinArgs, (), (session_id));
struct waitArgs {
  json::RawJson cell_id;
};
KEPLO_RECORD(waitArgs, (), (cell_id));
struct itemEvent {
  std::string type;
  std::optional<commandItem> item;
};
KEPLO_RECORD(itemEvent, (), (type, item));

KEPLO_RECORD_CODEC(stdinArgs)
KEPLO_RECORD_CODEC(waitArgs)
KEPLO_RECORD_CODEC(itemEvent)

namespace {

// A JSON value's text with surrounding double quotes trimmed.
std::string idText(const json::RawJson& v) {
  std::string_view t = v.text();
  while (t.starts_with('"')) t.remove_prefix(1);
  while (t.ends_with('"')) t.remove_suffix(1);
  return std::string(t);
}

std::string_view headBytes(std::string_view s, size_t n) { return s.substr(0, std::min(n, s.size())); }

bool samePaths(const std::vector<std::string>& rows, const std::vector<std::string>& changed) {
  for (const std::string& a : rows) {
    std::string_view bare = a;
    if (bare.starts_with("./")) bare.remove_prefix(2);
    for (const std::string& b : changed) {
      if (a == b) return true;
      if (b.size() > bare.size() && b.ends_with(bare) && b[b.size() - bare.size() - 1] == '/') return true;
      if (a.size() > b.size() && a.ends_with(b) && a[a.size() - b.size() - 1] == '/') return true;
    }
  }
  return false;
}

bool mcpMatch(const codeRow& r, const commandItem& it) { return r.tool == "mcp__" + it.server + "__" + it.tool; }
bool mcpFallback(const codeRow& r, const commandItem& it) {
  return r.tool.starts_with("mcp__") && r.tool.ends_with("__" + it.tool);
}
bool patchMatch(const codeRow& r, const commandItem& it) {
  return r.tool == "apply_patch" && samePaths(r.paths, changedPaths(it));
}
bool patchFallback(const codeRow& r, const commandItem&) { return r.tool == "apply_patch"; }
bool commandMatch(const codeRow& r, const commandItem& it) {
  return r.tool == "exec_command" && !r.cmd.empty() && r.cmd == commandLine(it.command);
}
bool commandFallback(const codeRow& r, const commandItem&) { return r.tool == "exec_command" && r.cmd.empty(); }

}  // namespace

void callStates::settle(const std::string& id, bool failed) {
  if (!id.empty()) log_->ToolResult(id, failed);
}

void callStates::call(const responseItem& item) {
  names_[item.call_id] = item.name;
  if (isCodeExec(item.type, item.name, item.input)) {
    scripts_[item.call_id] = codeRows(item.call_id, item.input);
    open_.push_back(item.call_id);
  }
  if (item.name == "write_stdin") {
    if (Result<stdinArgs> a = json::FromJson<stdinArgs>(item.arguments)) stdins_[item.call_id] = idText(a->session_id);
  } else if (item.name == "wait") {
    if (Result<waitArgs> a = json::FromJson<waitArgs>(item.arguments)) waits_[item.call_id] = idText(a->cell_id);
  }
}

std::string* callStates::cellScript(const std::string& cell) {
  for (auto& [c, script] : cells_) {
    if (c == cell) return &script;
  }
  return nullptr;
}

void callStates::output(std::string_view call_id_view, const json::RawJson& raw) {
  const std::string call_id(call_id_view);
  const std::string text = outputText(raw);
  if (auto it = scripts_.find(call_id); it != scripts_.end()) {
    const scriptOutcomeResult o = scriptOutcome(text);
    if (o.state == scriptState::kNone) return;
    if (o.state == scriptState::kRunning) {
      if (std::string* s = cellScript(o.cell)) {
        *s = call_id;
      } else {
        cells_.emplace_back(o.cell, call_id);
      }
      for (const codeRow& r : it->second) {
        if (!r.done) running_.insert(r.id);
      }
    } else {
      scriptEnded(call_id, text, o.state == scriptState::kFailed);
    }
    if (auto o_it = std::find(open_.begin(), open_.end(), call_id); o_it != open_.end()) open_.erase(o_it);
    return;
  }
  if (auto n = names_.find(call_id); n != names_.end() && n->second == "wait") {
    const scriptOutcomeResult o = scriptOutcome(text);
    if (o.state != scriptState::kCompleted && o.state != scriptState::kFailed) {
      settle(call_id, false);
      return;
    }
    const bool failed = o.state == scriptState::kFailed;
    if (auto w = waits_.find(call_id); w != waits_.end()) {
      auto c = std::find_if(cells_.begin(), cells_.end(), [&](const auto& e) { return e.first == w->second; });
      if (c != cells_.end()) {
        const std::string script = c->second;
        cells_.erase(c);
        scriptEnded(script, text, failed);
      }
    }
    settle(call_id, failed);
    return;
  }
  static const RE2 runningLine(R"((?m)^Process running with session ID (\d+))");
  static const RE2 exitLine(R"((?m)^(?:Process exited with code|Exit code:) (-?\d+))");
  const std::string_view head = headBytes(text, 512);
  std::string session;
  if (RE2::PartialMatch(head, runningLine, &session)) {
    sessions_[session] = call_id;
    running_.insert(call_id);
    return;
  }
  const bool f = failed(raw);
  settle(call_id, f);
  if (auto s = stdins_.find(call_id); s != stdins_.end() && RE2::PartialMatch(head, exitLine)) {
    if (auto b = sessions_.find(s->second); b != sessions_.end()) {
      const std::string row = b->second;
      sessions_.erase(b);
      running_.erase(row);
      settle(row, f);
    }
  }
}

void callStates::scriptEnded(const std::string& script, std::string_view text, bool failed) {
  auto it = scripts_.find(script);
  if (it == scripts_.end()) return;
  std::vector<codeRow>& rows = it->second;
  if (!failed) keepSessions(rows, text);
  for (codeRow& r : rows) {
    if (r.done) continue;
    const bool bound = std::any_of(sessions_.begin(), sessions_.end(), [&](const auto& e) { return e.second == r.id; });
    if (bound) continue;
    r.done = true;
    running_.erase(r.id);
    settle(r.id, failed);
  }
}

void callStates::keepSessions(std::vector<codeRow>& rows, std::string_view text) {
  std::unordered_set<std::string> own;
  for (const codeRow& r : rows) {
    if (!r.session.empty()) own.insert(r.session);
  }
  static const RE2 sessionKey(R"re("session_id"\s*:\s*(\d+))re");
  std::vector<std::string> kept;
  re2::StringPiece rest(text.data(), text.size());
  std::string id;
  for (int n = 0; n < 16 && RE2::FindAndConsume(&rest, sessionKey, &id); ++n) {
    if (sessions_.contains(id) || own.contains(id)) continue;
    if (std::find(kept.begin(), kept.end(), id) != kept.end()) continue;
    kept.push_back(id);
  }
  size_t next = 0;
  for (codeRow& r : rows) {
    if (next >= kept.size()) break;
    if (r.done || r.tool != "exec_command") continue;
    sessions_[kept[next++]] = r.id;
    running_.insert(r.id);
  }
}

codeRow* callStates::rowFor(const commandItem& item, rowTest match, rowTest fallback) {
  std::vector<std::vector<codeRow>*> lists;
  for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
    if (auto s = scripts_.find(*it); s != scripts_.end()) lists.push_back(&s->second);
  }
  for (const auto& [cell, script] : cells_) {
    if (auto s = scripts_.find(script); s != scripts_.end()) lists.push_back(&s->second);
  }
  for (std::vector<codeRow>* rows : lists) {
    for (codeRow& r : *rows) {
      if (!r.done && match(r, item)) return &r;
    }
  }
  if (fallback != nullptr && !lists.empty()) {
    for (codeRow& r : *lists.front()) {
      if (!r.done && fallback(r, item)) return &r;
    }
  }
  return nullptr;
}

void callStates::finishRow(codeRow* row, bool failed) {
  if (row == nullptr) return;
  row->done = true;
  running_.erase(row->id);
  settle(row->id, failed);
}

void callStates::commandEnded(const commandItem& item) {
  const bool failed = item.status == "failed" || item.status == "declined" || (item.exit_code && *item.exit_code != 0);
  const std::string p = pid(item);
  if (auto s = p.empty() ? sessions_.end() : sessions_.find(p); s != sessions_.end()) {
    const std::string row = s->second;
    sessions_.erase(s);
    running_.erase(row);
    settle(row, failed);
    for (auto& [script, rows] : scripts_) {
      for (codeRow& r : rows) {
        if (r.id == row) r.done = true;
      }
    }
    return;
  }
  finishRow(rowFor(item, commandMatch, commandFallback), failed);
}

void callStates::itemCompleted(const commandItem& item) {
  if (item.type == "McpToolCall") {
    finishRow(rowFor(item, mcpMatch, mcpFallback), item.status == "failed");
  } else if (item.type == "FileChange") {
    finishRow(rowFor(item, patchMatch, patchFallback), item.status != "completed");
  } else if (item.type == "CommandExecution") {
    commandEnded(item);
  }
}

void callStates::turnEnded(bool aborted) {
  if (aborted) {
    log_->EndOpen();
  } else {
    for (const std::string& id : running_) settle(id, false);
  }
  scripts_.clear();
  running_.clear();
  cells_.clear();
  sessions_.clear();
  open_.clear();
}

// ---- The preview

std::string stripPlanTags(std::string_view text) {
  if (text.find("proposed_plan>") == std::string_view::npos) return std::string(text);
  static const RE2 tagLine(R"((?m)^[ \t]*</?proposed_plan>[ \t]*(?:\n|$))");
  std::string out(text);
  RE2::GlobalReplace(&out, tagLine, "");
  return std::string(TrimSpace(out));
}

bool injectedUserText(std::string_view text) { return TrimSpace(text).starts_with("# AGENTS.md instructions"); }

namespace {

struct previewParserState {
  KnownSession s;
  std::unique_ptr<callStates> calls;
  uint64_t serial = 0;
};

void previewLine(previewParserState& st, std::string_view line, PreviewLog& log) {
  if (!st.calls || st.serial != log.serial()) {
    st.calls = std::make_unique<callStates>(&log);
    st.serial = log.serial();
  }
  std::optional<rolloutLine> l = decodeLine(line);
  if (!l) return;
  if (l->type == "event_msg") {
    std::optional<itemEvent> ev = decodePayload<itemEvent>(l->payload);
    if (!ev) return;
    if (ev->type == "turn_aborted") {
      st.calls->turnEnded(true);
    } else if (ev->type == "task_complete") {
      st.calls->turnEnded(false);
    } else if (ev->type == "item_completed" && ev->item) {
      st.calls->itemCompleted(*ev->item);
    }
    return;
  }
  if (l->type != "response_item") return;
  std::optional<responseItem> item = decodePayload<responseItem>(l->payload);
  if (!item) return;
  const Time at = ParseTime(l->timestamp);
  const std::string& type = item->type;
  if (type == "message") {
    if (item->role != kRoleUser && item->role != kRoleAssistant) return;
    std::string joined;
    for (const std::string& t : texts(*item)) {
      std::string part;
      if (item->role == kRoleUser) {
        if (injectedUserText(t)) continue;
        part = StripInjected(t);
      } else {
        part = stripPlanTags(t);
      }
      if (!joined.empty()) joined += "\n\n";
      joined += part;
    }
    log.Add(item->role, joined, at);
  } else if (type == "function_call" || type == "custom_tool_call" || type == "local_shell_call") {
    for (const ToolCall& tc : toolCalls(st.s.Cwd, *item)) {
      log.ToolCall(at, tc.ID, tc.Name, tc.Target, tc.Added, tc.Removed, tc.Patch);
    }
    st.calls->call(*item);
  } else if (type == "function_call_output" || type == "custom_tool_call_output" ||
             type == "local_shell_call_output") {
    st.calls->output(item->call_id, item->output);
  }
}

}  // namespace

PreviewLineParser previewParser(const KnownSession& s) {
  auto st = std::make_shared<previewParserState>();
  st->s = s;
  return [st](std::string_view line, PreviewLog& log) { previewLine(*st, line, log); };
}

Result<std::vector<PreviewEntry>> Adapter::Preview(const Context&, const KnownSession& s, int n) const {
  return ReadPreview(rollout(s), n, previewParser(s));
}

std::optional<PreviewRangeRef> Adapter::PreviewRange(const KnownSession& s, std::string_view subagent_id) const {
  if (!subagent_id.empty()) return std::nullopt;
  return PreviewRangeRef{rollout(s), [s] { return previewParser(s); }};
}

std::vector<std::string> Adapter::ActivityFiles(const KnownSession& s) const {
  std::string path = rollout(s);
  if (path.empty()) return {};
  return {std::move(path)};
}

}  // namespace keplo::agents::codex
