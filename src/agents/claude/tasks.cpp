#include "agents/claude/tasks.h"

#include <re2/re2.h>

#include <algorithm>

#include "agents/claude/adapter.h"
#include "agents/claude/plans.h"
#include "agents/claude/tail.h"
#include "agents/claude/transcript_dom.h"
#include "agents/clip.h"
#include "agents/jsonl.h"
#include "agents/linefold.h"
#include "agents/snapshot.h"
#include "agents/risk_redact.h"
#include "agents/times.h"
#include "agents/tooldisplay.h"
#include "base/text.h"

namespace keplo::agents::claude {

namespace sj = simdjson::dom;

namespace {

constexpr size_t kDescriptionChars = 120;
constexpr size_t kCommandChars = 2000;
constexpr size_t kReadBufferMax = 262144;

const RE2& taskIDRe() {
  static const RE2* re = new RE2("^[A-Za-z0-9_-]{1,64}$");
  return *re;
}
const RE2& mcpBackgroundRe() {
  static const RE2* re = new RE2(
      "^MCP tool \"[^\"\\n]{1,300}\" [^\\n]{0,400}?(?:moved to|running in) the background as task "
      "([A-Za-z0-9_-]{1,64})\\b");
  return *re;
}
const RE2& outputPathRe() {
  static const RE2* re = new RE2("Output is being written to: (\\S+\\.output)");
  return *re;
}

bool validTaskID(std::string_view id) { return RE2::FullMatch(id, taskIDRe()); }

// A text cut to n code points: its first n-1 and "…" when longer.
std::string cutChars(std::string_view s, size_t n) {
  std::string_view head = runePrefix(s, n);
  if (head.size() == s.size()) return std::string(s);
  std::string out(runePrefix(s, n - 1));
  out += kEllipsis;
  return out;
}

bool has(std::string_view line, std::string_view needle) { return line.find(needle) != std::string_view::npos; }

bool terminalStatus(std::string_view s) {
  return s == "completed" || s == "failed" || s == "stopped" || s == "killed" || s == "cancelled";
}

// The stopped task id of a TaskStop or KillShell input.
std::string stopTarget(const OptElem& input) {
  if (!input) return {};
  sj::object o;
  if (input->get_object().get(o) != simdjson::SUCCESS) return {};
  std::string_view task_id, shell_id;
  bool ok = true;
  for (auto f : o) {
    if (f.key == "task_id") {
      ok = getString(f.value, task_id) && ok;
    } else if (f.key == "shell_id") {
      ok = getString(f.value, shell_id) && ok;
    }
  }
  if (!ok) return {};
  if (!TrimSpace(task_id).empty()) return std::string(task_id);
  if (!TrimSpace(shell_id).empty()) return std::string(shell_id);
  return {};
}

// The "backgroundTaskId" of a tool result object; empty when none.
std::string backgroundTaskID(const OptElem& result) {
  if (!result || result->type() != sj::element_type::OBJECT) return {};
  sj::object o;
  if (result->get_object().get(o) != simdjson::SUCCESS) return {};
  std::string_view id;
  for (auto f : o) {
    if (f.key == "backgroundTaskId") {
      if (!getString(f.value, id)) return {};
    }
  }
  return validTaskID(id) ? std::string(id) : std::string();
}

std::string outputPathOf(const Content& c, std::string_view call_id) {
  if (!c.listOK(kBlockTypeOnly | kBToolUseID)) return {};
  for (const Block& b : c.blocks) {
    if (b.type != "tool_result" || b.tool_use_id != call_id) continue;
    std::string text = userTextOf(decodeContent(b.content));
    std::string path;
    if (RE2::PartialMatch(text, outputPathRe(), &path)) return path;
  }
  return {};
}

}  // namespace

std::string mcpToolName(std::string_view name) {
  if (name.size() > 4 && name.starts_with("mcp__")) name.remove_prefix(5);
  std::string out;
  size_t cut = name.find("__");
  if (cut != std::string_view::npos && cut + 2 < name.size()) {
    out = std::string(name.substr(0, cut)) + "/" + std::string(name.substr(cut + 2));
  } else if (cut != std::string_view::npos) {
    out = std::string(name.substr(0, cut));
  } else {
    out = std::string(name);
  }
  return cutChars(out, kDescriptionChars);
}

std::string resultOutputPath(std::string_view content_json, std::string_view call_id) {
  Parsed p(content_json);
  if (!p.ok()) return {};
  return outputPathOf(decodeContent(getRaw(p.root())), call_id);
}

void ledger::remember(std::string_view id, bashCall call) {
  auto it = calls.find(id);
  if (it == calls.end()) {
    callOrder.emplace_back(id);
    calls.emplace(std::string(id), std::move(call));
    while (callOrder.size() > kMaxCalls) {
      calls.erase(callOrder.front());
      callOrder.pop_front();
    }
    return;
  }
  it->second = std::move(call);
}

void ledger::addShell(shellTask t) {
  auto n = notices.find(t.id);
  if (n != notices.end() && n->second.status != "waiting" && !(n->second.at < t.started)) {
    t.status = n->second.status;
    t.ended = n->second.at;
  }
  shells.push_back(std::move(t));
  while (shells.size() > kMaxShells) {
    auto ended = std::find_if(shells.begin(), shells.end(), [](const shellTask& s) { return !s.status.empty(); });
    shells.erase(ended != shells.end() ? ended : shells.begin());
  }
  ++gen;
}

void ledger::notice(std::string_view id, std::string_view status, Time at) {
  auto it = notices.find(id);
  if (it == notices.end()) {
    order.emplace_back(id);
    it = notices.emplace(std::string(id), noticeAt{}).first;
    while (order.size() > kMaxNotices) {
      if (order.front() == id) {  // never the id just recorded (only with a limit of 1)
        break;
      }
      notices.erase(order.front());
      order.pop_front();
    }
  }
  it->second = noticeAt{std::string(status), at};
  ++gen;
  for (shellTask& s : shells) {
    if (s.id != id) continue;
    if (status == "waiting") {
      s.status.clear();
      s.ended = Time();
    } else {
      s.status = std::string(status);
      s.ended = at;
    }
  }
}

void ledger::apply(std::string_view line) {
  const bool tNotice = has(line, "<task-notification>");
  const bool tBash = has(line, "\"Bash\"");
  const bool tBackground = has(line, "\"backgroundTaskId\"");
  const bool tMCP = has(line, "\"mcp__");
  const bool tMCPTask = has(line, "the background as task ");
  const bool tWorkflow = has(line, "\"local_workflow\"");
  const bool tStop = has(line, "\"TaskStop\"") || has(line, "\"KillShell\"") || has(line, "\"task_status\"") ||
                     (!stops.empty() && has(line, "\"tool_result\""));
  if (!(tNotice || tBash || tBackground || tMCP || tMCPTask || tWorkflow || tStop)) return;
  Parsed parsed(line);
  if (!parsed.ok()) return;
  ++decoded;
  const DecodedLine d = decodeLine(parsed.root());
  constexpr uint32_t kKeys = kLType | kLIsSidechain | kLTimestamp | kLMessage | kLAttachment | kLAttType |
                             kLAttTaskID | kLAttStatus | kLNotObject;
  if (!d.okFor(kKeys) || d.isSidechain) return;
  const Time at = ParseTime(d.timestamp);

  if (d.type == "assistant" && d.message && (tBash || tMCP || tStop)) {
    const Content c = decodeContent(d.message->content);
    for (size_t i : toolBlockIndexes(c)) {
      const Block& b = c.blocks[i];
      if (b.id.empty()) continue;
      if (b.name.size() >= 5 && b.name.starts_with("mcp__")) {
        remember(b.id, bashCall{mcpToolName(b.name), "", true});
      } else if (b.name == "TaskStop" || b.name == "KillShell") {
        std::string target = stopTarget(b.input);
        if (validTaskID(target) && stops.size() < kMaxStops) stops[std::string(b.id)] = target;
      } else if (b.name == "Bash") {
        const ToolInput in = decodeToolInput(b.input);
        remember(b.id, bashCall{cutChars(FirstLine(in.description), kDescriptionChars),
                                cutChars(RedactLine(in.command), kCommandChars), false});
      }
    }
    return;
  }
  if (d.type == "user") {
    if (!d.message) return;
    const Content c = decodeContent(d.message->content);
    if (tBackground) {
      std::string task = backgroundTaskID(d.toolUseResult);
      if (!task.empty()) {
        for (const std::string& id : resultIDsOf(c)) {
          auto call = calls.find(id);
          if (call == calls.end() || call->second.mcp) continue;
          const bool exists = std::any_of(shells.begin(), shells.end(), [&](const shellTask& s) { return s.id == task; });
          if (!exists) {
            addShell(shellTask{task, "shell", call->second.description, call->second.command, outputPathOf(c, id), at,
                               "", Time()});
          }
          break;
        }
      }
    }
    if (tMCPTask && c.listOK(kBlockTypeOnly | kBToolUseID)) {
      for (const Block& b : c.blocks) {
        if (b.type != "tool_result") continue;
        auto call = calls.find(b.tool_use_id);
        if (call == calls.end() || !call->second.mcp) continue;
        std::string text = userTextOf(decodeContent(b.content));
        std::string task;
        if (!RE2::PartialMatch(text, mcpBackgroundRe(), &task)) continue;
        if (std::any_of(shells.begin(), shells.end(), [&](const shellTask& s) { return s.id == task; })) continue;
        addShell(shellTask{task, "mcp", call->second.description, "", "", at, "", Time()});
      }
    }
    if (tStop && !stops.empty() && c.listOK(kBlockTypeOnly | kBToolUseID | kBIsError)) {
      for (const Block& b : c.blocks) {
        if (b.type != "tool_result") continue;
        auto stop = stops.find(b.tool_use_id);
        if (stop == stops.end()) continue;
        std::string task = std::move(stop->second);
        stops.erase(stop);
        if (!b.is_error) notice(task, "stopped", at);
      }
    }
    if (tWorkflow) {
      std::vector<std::string> ids = resultIDsOf(c);
      if (ids.size() == 1) {
        if (auto launch = workflowLaunchOfElem(ids[0], d.toolUseResult, d.timestamp)) {
          std::string run = launch->runID;
          if (!launches.contains(run)) {
            launchOrder.push_back(run);
            while (launchOrder.size() > kMaxLaunches) {
              launches.erase(launchOrder.front());
              launchOrder.pop_front();
            }
          }
          launches[run] = std::move(*launch);
          ++gen;
        }
      }
    }
  } else if (d.type == "attachment") {
    if (d.attachment && d.attachment->type == "task_status" && validTaskID(d.attachment->taskId) &&
        terminalStatus(d.attachment->status)) {
      notice(d.attachment->taskId, d.attachment->status, at);
    }
  } else {
    return;
  }
  if (tNotice) {
    for (const TaskNotice& n : taskNotices(noticeTextOf(d))) {
      for (const std::string& id : n.ids) notice(id, n.status, at);
    }
  }
}

void ledger::clamp() {
  auto trim = [](auto& map, std::deque<std::string>& q, size_t max) {
    // Ids in the queue without an entry, or entries missing from the queue,
    // come from a damaged file: keep the two consistent.
    std::deque<std::string> kept;
    for (std::string& id : q) {
      if (map.contains(id)) kept.push_back(std::move(id));
    }
    q = std::move(kept);
    for (auto it = map.begin(); it != map.end();) {
      if (std::find(q.begin(), q.end(), it->first) == q.end()) {
        it = map.erase(it);
      } else {
        ++it;
      }
    }
    while (q.size() > max) {
      map.erase(q.front());
      q.pop_front();
    }
  };
  trim(notices, order, kMaxNotices);
  trim(calls, callOrder, kMaxCalls);
  trim(launches, launchOrder, kMaxLaunches);
  while (stops.size() > kMaxStops) stops.erase(std::prev(stops.end()));
  while (shells.size() > kMaxShells) {
    auto ended = std::find_if(shells.begin(), shells.end(), [](const shellTask& s) { return !s.status.empty(); });
    shells.erase(ended != shells.end() ? ended : shells.begin());
  }
}

// ---- The cache ----

ledgerCache& ledgers() {
  // The snapshot saver is filed with the cache's first use: a process that
  // never reads a ledger has nothing to save.
  static ledgerCache* c = [] {
    auto* cache = new ledgerCache();
    installLedgerLoader(*cache);
    RegisterSnapshotSaver(saveLedgerSnapshot);
    return cache;
  }();
  return *c;
}

std::shared_ptr<cachedLedger> ledgerCache::entry(const std::string& path) {
  std::lock_guard lock(mu_);
  if (loader_) loader_(*this);
  auto it = entries_.find(path);
  if (it != entries_.end()) return it->second;
  if (entries_.size() >= kMaxEntries) entries_.clear();
  auto e = std::make_shared<cachedLedger>();
  entries_.emplace(path, e);
  return e;
}

void ledgerCache::restoreLocked(std::string path, std::shared_ptr<cachedLedger> e) {
  if (entries_.size() >= kMaxEntries || entries_.contains(path)) return;
  entries_.emplace(std::move(path), std::move(e));
}

std::vector<std::pair<std::string, std::shared_ptr<cachedLedger>>> ledgerCache::entries() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

void ledgerCache::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

size_t ledgerCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}


namespace {

ledgerView viewOf(cachedLedger& e) {
  if (!e.vOK || e.vGen != e.g.gen) {
    e.v.notices = std::make_shared<const NoticeMap>(e.g.notices);
    e.v.shells = std::make_shared<const std::vector<shellTask>>(e.g.shells);
    e.v.launches = std::make_shared<const std::map<std::string, WorkflowLaunch, std::less<>>>(e.g.launches);
    e.vGen = e.g.gen;
    e.vOK = true;
  }
  return e.v;
}

ledgerView emptyView() {
  static const ledgerView* v = new ledgerView{
      std::make_shared<const NoticeMap>(), std::make_shared<const std::vector<shellTask>>(),
      std::make_shared<const std::map<std::string, WorkflowLaunch, std::less<>>>()};
  return *v;
}

}  // namespace

ledgerView ledgerCache::read(const std::string& path, const FileInfo& fi) {
  std::shared_ptr<cachedLedger> e = entry(path);
  std::unique_lock lock(e->mu);
  if (fi.size == e->size && fi.mtime == e->mod) return viewOf(*e);
  Result<UniqueFd> fd = OpenRegular(path);
  if (!fd) return emptyView();
  std::string head = ReadAtMost(fd->get(), 0, kHead);
  const size_t common = std::min(head.size(), e->prefix.size());
  if (fi.size < e->off || head.compare(0, common, e->prefix, 0, common) != 0) {
    auto fresh = std::make_shared<cachedLedger>();
    std::unique_lock fresh_lock(fresh->mu);
    {
      std::lock_guard cache_lock(mu_);
      auto it = entries_.find(path);
      if (it != entries_.end() && it->second == e) it->second = fresh;
    }
    lock.unlock();
    e = std::move(fresh);
    lock = std::move(fresh_lock);
  }
  e->prefix = std::move(head);
  const int64_t unread = fi.size - e->off;
  const size_t buf = static_cast<size_t>(std::clamp<int64_t>(unread, 16, static_cast<int64_t>(kReadBufferMax)));
  BufferedReader r(fd->get(), e->off, buf);  // positioned reads: nothing to seek
  for (;;) {
    TranscriptLine l = ReadTranscriptLine(r);
    if (l.err) break;
    e->off += l.consumed;
    if (!l.too_long) e->g.apply(l.line.text);
  }
  e->size = fi.size;
  e->mod = fi.mtime;
  markLedgersChanged();
  return viewOf(*e);
}

ledgerView ledgerOf(const std::string& path) {
  if (path.empty()) return emptyView();
  Result<FileInfo> fi = Stat(path);
  if (!fi || !fi->IsRegular()) return emptyView();
  return ledgers().read(path, *fi);
}

std::vector<BackgroundTask> backgroundTasksOf(const std::string& transcript_path, int64_t process_start_ms) {
  if (transcript_path.empty()) return {};
  Result<FileInfo> fi = Stat(transcript_path);
  if (!fi || !fi->IsRegular()) return {};
  const ledgerView view = ledgers().read(transcript_path, *fi);
  std::optional<Time> start;
  if (process_start_ms > 0) start = Time::FromUnixMilli(process_start_ms);
  std::vector<BackgroundTask> out;
  for (const shellTask& s : *view.shells) {
    BackgroundTask t;
    t.ID = s.id;
    t.Kind = s.kind;
    t.Description = s.description;
    t.State = WorkflowStateOf(s.status);
    t.StartedAt = s.started;
    t.Command = s.command;
    t.OutputPath = s.output;
    t.SessionActivityAt = fi->mtime;
    if (t.State.empty() && !s.started.IsZero() && start && s.started < *start) {
      t.State = std::string(kWorkflowStopped);
      t.EndedAt = *start;
    } else {
      t.EndedAt = s.ended;
    }
    out.push_back(std::move(t));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const BackgroundTask& a, const BackgroundTask& b) { return a.StartedAt > b.StartedAt; });
  return out;
}

std::vector<BackgroundTask> Adapter::BackgroundTasks(const KnownSession& s) const {
  return backgroundTasksOf(transcript(s), s.AgentPIDStartedAt);
}

void Adapter::Warm(const KnownSession& s) const {
  const std::string path = transcript(s);
  if (path.empty()) return;
  updatePlans(path);
  ledgerOf(path);
}

}  // namespace keplo::agents::claude
