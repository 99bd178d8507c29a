#include "core/sleep/sleep.h"

#include <algorithm>
#include <set>

#include "base/paths.h"

namespace keplo::core::sleep {

Time parseViewTime(const std::optional<std::string>& text) {
  if (!text || text->empty()) return Time();
  Result<Time> t = ParseRFC3339(*text);
  return t ? *t : Time();
}

Time lastActivity(const contract::SessionView& v, Time last_prompt, int64_t last_out_ns, int64_t last_input_ns) {
  Time best;
  auto take = [&best](Time t) {
    if (!t.IsZero() && (best.IsZero() || t > best)) best = t;
  };
  if (Time since = parseViewTime(v.since); !since.IsZero() && since > Time::FromUnix(0)) take(since);
  take(parseViewTime(v.lastEventAt));
  take(last_prompt);
  if (last_out_ns != 0) take(Time::FromUnixNano(last_out_ns));
  if (last_input_ns != 0) take(Time::FromUnixNano(last_input_ns));
  return best;
}

bool hasTurnReader(std::string_view agent) {
  return agent == "claude" || agent == "codex" || agent == "copilot" || agent == "grok";
}

std::string verdict(const Checks& c) {
  const contract::SessionView& v = *c.view;
  if (!c.liveAgentTile) return "not-managed";
  if (!v.tileId || *v.tileId != c.tileID) return "not-managed";
  if (!hasTurnReader(v.agent)) return "no-turn-reader";
  if (v.origin != "managed" || c.provisional) return "not-managed";
  std::optional<store::Session> row = c.row();
  if (!row) return "not-managed";
  if (row->NativeID.empty()) return "no-native-id";
  if (!c.canResume(*row)) return "no-resume";
  if (row->KeepAwake || v.keepAwake) return "keep-awake";
  if (v.status != "complete" || (v.badge.kind != "idle" && v.badge.kind != "done")) return "busy-status";
  for (const auto& s : v.subagents) {
    if (s.status == "working") return "background-work";
  }
  for (const auto& w : v.workflows) {
    if (w.status == "running") return "background-work";
  }
  for (const auto& b : v.backgroundTasks) {
    if (b.status == "running") return "background-work";
  }
  if (c.compacting()) return "compacting";
  if (c.queued()) return "queued";
  if (c.ownedByRun()) return "flow-run";
  if (row->Agent == "claude") {
    std::optional<int64_t> n = c.crons();
    if (!n || *n > 0) return "crons";
  }
  if (c.threshold > Duration{0} && c.onScreen()) return "focused";
  if (c.threshold > Duration{0} && c.now.Sub(c.lastActivity()) < c.threshold) return "recent";
  Result<bool> open = c.openWork();
  if (!open) return "unreadable";
  if (*open) return "background-work";
  if (c.children(*row)) return "child-process";
  return "";
}

namespace {

std::string base(std::string_view p) {
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

bool sameProgram(std::string_view a, std::string_view b) { return a == b || base(a) == base(b); }

}  // namespace

bool MCPCommand::Matches(const std::vector<std::string>& proc_args) const {
  if (Command.empty() || proc_args.empty()) return false;
  auto restMatches = [&](size_t at) {
    if (proc_args.size() - at != Args.size()) return false;
    return std::equal(Args.begin(), Args.end(), proc_args.begin() + static_cast<std::ptrdiff_t>(at));
  };
  if (sameProgram(proc_args[0], Command) && restMatches(1)) return true;
  // A wrapper: the command (by path or name) somewhere after the program,
  // followed by exactly the configured arguments.
  for (size_t i = 1; i < proc_args.size(); ++i) {
    if (sameProgram(proc_args[i], Command) && restMatches(i + 1)) return true;
  }
  return false;
}

std::vector<MCPCommand> mcpCommands(std::string_view agent, std::string_view folder, const memory::Env& env) {
  std::vector<MCPCommand> out;
  if (agent != "claude") return out;
  std::vector<memory::MCPEntry> entries = memory::claudeMCP(folder, env);
  std::vector<memory::MCPEntry> plugins = memory::claudePluginMCP(env);
  entries.insert(entries.end(), plugins.begin(), plugins.end());
  for (memory::MCPEntry& e : entries) {
    if (!e.Command.empty()) out.push_back({std::move(e.Command), std::move(e.Args)});
  }
  return out;
}

bool childrenKeepAwake(const std::vector<ptyx::Proc>& procs, int agent_pid,
                       const std::function<bool(const std::vector<std::string>& args)>& is_mcp) {
  std::map<int, const ptyx::Proc*> byPID;
  for (const ptyx::Proc& p : procs) byPID[p.PID] = &p;
  std::map<int, bool> mcpTop;  // computed once per top
  for (const ptyx::Proc& p : procs) {
    const ptyx::Proc* top = &p;
    for (size_t steps = 0; steps < procs.size() && top->PPID != agent_pid; ++steps) {
      auto it = byPID.find(top->PPID);
      if (it == byPID.end()) break;
      top = it->second;
    }
    auto [it, fresh] = mcpTop.try_emplace(top->PID, false);
    if (fresh) it->second = !top->Args.empty() && is_mcp(top->Args);
    const bool isMCP = it->second;
    if (top == &p && isMCP) continue;
    if ((isMCP || top->Args.empty()) && p.After <= std::chrono::seconds(60)) continue;
    return true;
  }
  return false;
}

// ---- State

void State::note(const agents::Event& ev) {
  if (ev.agent != "claude") return;
  const std::string key = "claude:" + ev.nativeSessionId;
  const bool sub = ev.subagent.value;
  bool flushNow = false;
  {
    std::lock_guard lock(mu_);
    if (ev.sessionCrons.value && !sub) {
      const int64_t n = *ev.sessionCrons.value;
      crons_[key] = n;
      auto k = known_.find(key);
      if (k == known_.end() || k->second != n) {
        known_[key] = n;
        flushNow = true;
      }
    } else if (ev.IsSessionStart() && !sub) {
      crons_.erase(key);
      if (auto q = quiet_.find(key); q != quiet_.end()) {
        crons_[key] = q->second;
        quiet_.erase(q);
      } else if (auto k = known_.find(key); k != known_.end()) {
        known_.erase(k);
        flushNow = true;
      }
    }
  }
  if (flushNow) flush();
}

void State::slept(std::string_view id) {
  bool flushNow = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = crons_.find(id); it != crons_.end()) crons_.erase(it);
    auto k = known_.find(id);
    if (k == known_.end() || k->second != 0) {
      known_[std::string(id)] = 0;
      flushNow = true;
    }
  }
  if (flushNow) flush();
}

void State::expectQuiet(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto k = known_.find(id); k != known_.end()) {
    quiet_[std::string(id)] = k->second;
  } else if (auto q = quiet_.find(id); q != quiet_.end()) {
    quiet_.erase(q);
  }
}

void State::cancelQuiet(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto q = quiet_.find(id); q != quiet_.end()) quiet_.erase(q);
}

std::optional<int64_t> State::cronsOf(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = crons_.find(id);
  if (it == crons_.end()) return std::nullopt;
  return it->second;
}

void State::attach(const Counts& saved, SaveFunc save, bool flush_now) {
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, n] : saved) known_.try_emplace(id, n);
    save_ = std::move(save);
  }
  if (flush_now) flush();
}

void State::flush() {
  std::lock_guard saving(saveMu_);
  Counts copy;
  SaveFunc save;
  {
    std::lock_guard lock(mu_);
    copy = known_;
    save = save_;
  }
  if (save) save(copy);
}

bool State::reason(std::string_view id, std::string_view why) {
  std::lock_guard lock(mu_);
  auto it = last_.find(id);
  const std::string before = it == last_.end() ? std::string() : it->second;
  if (before == why) return false;
  if (why.empty()) {
    last_.erase(it);
    return false;
  }
  last_[std::string(id)] = std::string(why);
  return true;
}

Time State::skipUntil(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = skip_.find(id);
  return it == skip_.end() ? Time() : it->second;
}

void State::skip(std::string_view id, Time until) {
  std::lock_guard lock(mu_);
  skip_[std::string(id)] = until;
}

int64_t State::nextID() {
  std::lock_guard lock(mu_);
  return ++nextID_;
}

std::mutex& State::wakeLock(std::string_view id) {
  std::lock_guard lock(wakeMu_);
  auto it = wake_.find(id);
  if (it == wake_.end()) it = wake_.try_emplace(std::string(id)).first;
  return it->second;
}

State::Counts State::known() const {
  std::lock_guard lock(mu_);
  return known_;
}

}  // namespace keplo::core::sleep
