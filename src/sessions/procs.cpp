// Process scans applied to sessions: agent processes outside the tiles
// become external sessions (or placeholders "proc-<pid>-<start>" until a
// scan names their session), processes in tiles refresh their tile's
// session, and processes that went close their sessions. The last scan stays
// in procs_ for the liveness checks.
#include <algorithm>
#include <map>

#include "agents/capabilities.h"
#include "agents/times.h"
#include "base/format.h"
#include "sessions/service.h"
#include "store/store.h"

namespace keplo::sessions {

namespace {

// How long shell agents missing from scans still count.
constexpr Duration kShellAgentGrace = 10 * kSecond;
constexpr std::string_view kUngroupedFenrowID = "ungrouped";

}  // namespace

std::string ProcessPlaceholderID(int64_t pid, int64_t create_time) {
  return Sprintf("%s%d-%d", "proc-", pid, create_time);
}

std::string processSessionID(const procscan::Match& m) {
  return SessionID(m.Agent, m.NativeID.empty() ? ProcessPlaceholderID(m.PID, m.CreateTime) : m.NativeID);
}

std::map<int, int64_t> shellAgentCounts(const procscan::Snapshot& snap) {
  std::map<int, std::string> sessions;  // session process -> agent
  std::map<int, std::string> workers;   // agent process -> agent
  for (const procscan::Match& m : snap.Matches) sessions[m.PID] = m.Agent;
  for (const procscan::Worker& w : snap.Workers) workers[w.PID] = w.Agent;
  std::map<int, int64_t> counts;
  for (const procscan::Worker& w : snap.Workers) {
    // The nearest session process above the worker, not its parent.
    size_t top = 0;
    while (top < w.Ancestors.size() && !sessions.contains(w.Ancestors[top])) top++;
    if (top == w.Ancestors.size() || top == 0) continue;
    const int session_pid = w.Ancestors[top];
    const std::string& agent = sessions[session_pid];
    // Down from the session process, past its own agent processes, to the
    // first other process: the shell that started the worker.
    size_t shell = top;
    bool found = false;
    while (shell > 0) {
      shell--;
      auto it = workers.find(w.Ancestors[shell]);
      if (it == workers.end() || it->second != agent) {
        found = true;
        break;
      }
    }
    if (!found) continue;
    const std::string name = shell < w.Names.size() ? w.Names[shell] : "";
    if (!procscan::IsShellName(name)) continue;
    // Claude Code's own shell commands run in a shell sourcing its snapshot.
    if (agent == "claude") {
      const std::string args = shell < w.ShellArgs.size() ? w.ShellArgs[shell] : "";
      if (args.find("shell-snapshots/") == std::string::npos) continue;
    }
    counts[session_pid]++;
  }
  return counts;
}

bool Service::hooksInstalled(std::string_view agent) const {
  return opts_.HooksInstalled && opts_.HooksInstalled(agent);
}

Service::tile* Service::managedTileLocked(Held, const procscan::Match& m) {
  for (auto& [id, t] : tiles_) {
    if (t.agent != m.Agent) continue;
    if ((t.ptyPid > 0 && m.Below(static_cast<int>(t.ptyPid))) || (t.agentPID >= 1 && t.agentPID == m.PID)) return &t;
  }
  return nullptr;
}

agentFiles Service::filesOfLocked(Held h, Time now, const store::SessionRecord& row, const agents::KnownSession& k,
                                  const agents::Turn& turn) {
  agentFiles f = agentFilesOf(row.Agent, now, processStartLocked(h, row), k, turn);
  if (auto it = procs_.shellAgents.find(row.ID); it != procs_.shellAgents.end()) f.shellAgents = it->second;
  if (auto it = procs_.detachedAgents.find(row.ID); it != procs_.detachedAgents.end()) f.detachedAgents = it->second;
  if (f.shellAgents == 0) {
    // A shell agent that dropped out of a scan keeps counting for a while.
    if (auto it = shellAgentMissed_.find(row.ID); it != shellAgentMissed_.end() && now.Sub(it->second) <= kShellAgentGrace) {
      f.shellAgents = 1;
      auto d = shellAgentDetached_.find(row.ID);
      f.detachedAgents = d != shellAgentDetached_.end() && d->second ? 1 : 0;
    }
  }
  return f;
}

void Service::ApplyProcesses(const Context& ctx, const procscan::Snapshot& snap) {
  // Transcript reads before the lock.
  for (const procscan::Match& m : snap.Matches) {
    warm(m.Agent, agents::KnownSession{.Agent = m.Agent, .NativeID = m.NativeID, .Cwd = m.Cwd});
  }

  std::unique_lock lock(mu_);
  Held h(lock);
  const Time now = this->now();

  procState next;
  std::vector<std::pair<tile*, procscan::Match>> managed;
  for (const procscan::Match& m : snap.Matches) {
    if (tile* t = managedTileLocked(h, m)) {
      managed.emplace_back(t, m);
      continue;
    }
    std::string id = processSessionID(m);
    if (next.bySID.contains(id)) continue;  // the first process of a session wins
    next.byKey[m.Key()] = id;
    next.bySID.emplace(std::move(id), m);
  }

  // Shell agents, installed at once so that the sessions below see them.
  const std::map<int, int64_t> counts = shellAgentCounts(snap);
  auto countOf = [&](int pid) -> int64_t {
    auto it = counts.find(pid);
    return it == counts.end() ? 0 : it->second;
  };
  std::map<std::string, int64_t> shell;
  std::map<std::string, int64_t> detached;
  for (const auto& [id, m] : next.bySID) {
    if (int64_t n = countOf(m.PID); n > 0) shell[id] = n;
  }
  for (const auto& [t, m] : managed) {
    const std::string& sid = t->sessionID.empty() ? t->record : t->sessionID;
    if (int64_t n = countOf(m.PID); n > 0 && !sid.empty()) shell[sid] = n;
  }
  for (const procscan::Worker& w : snap.Workers) {
    if (w.TileID.empty()) continue;
    auto it = tiles_.find(w.TileID);
    if (it == tiles_.end()) continue;
    const std::string& sid = it->second.sessionID.empty() ? it->second.record : it->second.sessionID;
    if (sid.empty()) continue;
    shell[sid]++;
    detached[sid]++;
  }
  for (const auto& [id, n] : shell) {
    shellAgentSeen_[id] = now;
    shellAgentDetached_[id] = detached.contains(id) && detached[id] > 0;
    shellAgentMissed_.erase(id);
  }
  for (auto it = shellAgentSeen_.begin(); it != shellAgentSeen_.end();) {
    const std::string& id = it->first;
    if (shell.contains(id)) {
      ++it;
      continue;
    }
    auto missed = shellAgentMissed_.find(id);
    if (missed == shellAgentMissed_.end()) {
      shellAgentMissed_[id] = now;
    } else if (now.Sub(missed->second) > kShellAgentGrace) {
      shellAgentMissed_.erase(missed);
      shellAgentDetached_.erase(id);
      it = shellAgentSeen_.erase(it);
      continue;
    }
    ++it;
  }
  procs_.shellAgents = std::move(shell);
  procs_.detachedAgents = std::move(detached);

  // Placeholders whose process the scan now names.
  std::map<std::string, std::string> replace;  // placeholder -> real id
  std::set<std::string> replacing;
  for (const auto& [key, prev_id] : procs_.byKey) {
    auto it = next.byKey.find(key);
    if (it == next.byKey.end() || it->second == prev_id || !IsProvisional(prev_id)) continue;
    replace[prev_id] = it->second;
    replacing.insert(it->second);
  }

  for (const auto& [id, m] : next.bySID) {
    if (!next.hooks.contains(m.Agent)) next.hooks[m.Agent] = hooksInstalled(m.Agent);
  }
  for (const auto& [id, m] : next.bySID) {
    auto prev = procs_.hooks.find(m.Agent);
    const bool hooks_changed = prev != procs_.hooks.end() && prev->second != next.hooks[m.Agent];
    if (Error err = applyProcessLocked(h, ctx, id, now, replacing.contains(id), m, hooks_changed)) {
      logf("sessions: process %s %d: %v", m.Agent, m.PID, err);
    }
  }
  for (const auto& [old_id, new_id] : replace) {
    if (Error err = replacePlaceholderLocked(h, ctx, old_id, new_id)) {
      logf("sessions: replace %s with %s: %v", old_id, new_id, err);
    }
  }
  for (const auto& [id, m] : procs_.bySID) {
    if (next.bySID.contains(id) || replace.contains(id)) continue;
    if (Error err = processGoneLocked(h, ctx, id, now)) logf("sessions: process of %s ended: %v", id, err);
  }

  procs_.at = now;
  procs_.bySID = std::move(next.bySID);
  procs_.byKey = std::move(next.byKey);
  procs_.hooks = std::move(next.hooks);

  for (const auto& [t, m] : managed) applyManagedLocked(h, ctx, *t, now, m);
}

Error Service::applyProcessLocked(Held h, const Context& ctx, const std::string& id, Time now, bool replacing,
                                  const procscan::Match& m, bool hooks_changed) {
  store::Session row;
  bool is_new = false;
  if (Result<store::Session> got = st_->Sessions.Get(ctx, id)) {
    row = std::move(*got);
  } else if (Is(got.error(), store::ErrNotFound)) {
    is_new = true;
  } else {
    return got.error();
  }
  if (!is_new && !row.TileID.empty() && tiles_.contains(row.TileID)) return {};  // the tile owns it

  if (is_new) {
    row.ID = id;
    row.Agent = m.Agent;
    row.NativeID = id.substr(id.find(':') + 1);
    row.Origin = "external";
    row.Status = std::string(status::kClosed);
    row.StatusSource = "process";
    row.StartedAt = agents::UnixMilli(m.CreateTime);
    if (row.StartedAt.IsZero()) row.StartedAt = now;
  }
  const store::SessionRecord before = row;
  const bool was_open = !is_new && statusOf(row).Status != status::kClosed;

  if (row.Origin == "managed") {
    row.Origin = "external";
    row.TileID.clear();
    logf("sessions: %s runs outside Keplo now, external", id);
  }
  row.AgentPID = m.PID;
  row.AgentPIDStartedAt = m.CreateTime;

  if (row.ProjectID.empty() && !m.Cwd.empty()) {
    Result<std::optional<store::Project>> project = st_->Projects.Discover(ctx, m.Cwd, opts_.AutoProject);
    if (!project) {
      logf("sessions: project for %s: %v", id, project.error());
    } else if (*project) {
      row.ProjectID = (*project)->ID;
      row.Cwd = store::Projects::CwdIn(m.Cwd, **project);
    } else if (is_new && !replacing) {
      return {};  // a folder of no project: asked again at the next scan
    }
  }

  const agents::KnownSession known = knownLocked(h, ctx, row);
  auto [turn, turn_changed] = turnLocked(h, ctx, row, known);
  const agentFiles files = filesOfLocked(h, now, row, known, turn);

  // Hooks own the status of an open session while it is not the process's.
  const bool decides = !(hooksInstalled(row.Agent) && was_open) || row.StatusSource == "process";
  if (decides) applyActivityLocked(h, ctx, row, now, was_open, m, turn, files);

  std::string prev_live;
  if (auto it = live_.find(id); it != live_.end()) prev_live = it->second;
  live_[id] = std::string(agents::kLivenessAlive);

  const bool changed = is_new || static_cast<const store::SessionRecord&>(row) != before;
  if (changed) {
    if (Error err = st_->Sessions.Upsert(ctx, row)) return Errorf("save: %w", err);
  }
  if (turn_changed && !decides) endInterruptedLocked(h, ctx, id, std::nullopt);

  bool assigned = retryLauncherLocked(h, ctx, m.PID, now, row);
  if (!was_open && !replacing && row.FenrowID.empty()) {
    if (!assignLauncherLocked(h, ctx, m.PID, row)) {
      const std::string w = worktreeFenrowLocked(h, ctx, id, row.ProjectID, row.Cwd);
      if (w.empty() || !assignByWorktreeLocked(h, ctx, id, w)) {
        if (Result<store::FenrowItem> item = st_->Items.Assign(ctx, store::kItemSession, id, kUngroupedFenrowID); !item) {
          return Errorf("assign to a fenrow: %w", item.error());
        }
      }
    }
    assigned = true;
  }

  const bool list_changed = setSubagentsLocked(h, id, subagentViews(now, files));

  if (row.DiffBaseTree.empty() && !baselineTried_.contains(id) && !IsProvisional(id) && diff_ && !known.Cwd.empty()) {
    baselineTried_.insert(id);
    startBaseline(h, id, known.Cwd, "first_seen");
  }
  if (decides && was_open && row.LastActivityAt != before.LastActivityAt) scheduleDiff(h, id, known.Cwd);

  if (changed || assigned || hooks_changed || list_changed || turn_changed || prev_live != agents::kLivenessAlive) {
    return emitLocked(h, ctx, id);
  }
  return {};
}

void Service::applyManagedLocked(Held h, const Context& ctx, tile& t, Time now, const procscan::Match& m) {
  // Hooks and the screen own a managed session's status; the scan brings its
  // turn and side work, and names the session of an agent without hooks.
  std::string id = t.sessionID.empty() ? t.record : t.sessionID;
  if (id.empty()) return;
  if (IsProvisional(id)) {
    if (m.NativeID.empty() || hooksInstalled(t.agent)) return;
    const std::string real = SessionID(m.Agent, m.NativeID);
    auto [adopted, err] = adoptLocked(h, ctx, t, id, real, m);
    if (err) logf("sessions: tile %s names %s: %v", t.id, real, err);
    if (!adopted) return;
    auto copy = [&](auto& table) {
      if (auto it = table.find(id); it != table.end()) table[real] = it->second;
    };
    copy(procs_.shellAgents);
    copy(procs_.detachedAgents);
    copy(shellAgentSeen_);
    copy(shellAgentMissed_);
    copy(shellAgentDetached_);
    id = real;
  }
  Result<store::Session> row = st_->Sessions.Get(ctx, id);
  if (!row || statusOf(*row).Status == status::kClosed) return;
  const agents::KnownSession known = knownLocked(h, ctx, *row);
  auto [turn, turn_changed] = turnLocked(h, ctx, *row, known);
  const agentFiles files = filesOfLocked(h, now, *row, known, turn);
  const bool list_changed = setSubagentsLocked(h, id, subagentViews(now, files));
  // The scan may be first to read a turn the user interrupted: no hook ends it.
  if (turn_changed) endInterruptedLocked(h, ctx, id, std::nullopt);
  if (list_changed || turn_changed) {
    if (Error err = emitLocked(h, ctx, id)) logf("sessions: %v", err);
  }
}

std::pair<bool, Error> Service::adoptLocked(Held h, const Context& ctx, tile& t, const std::string& placeholder,
                                            const std::string& real, const procscan::Match& m) {
  Result<store::Session> prov = st_->Sessions.Get(ctx, placeholder);
  if (!prov) return {false, prov.error()};
  // The process still runs the session the tile was forked from, another
  // tile runs the session, or it runs outside the tiles.
  if (prov->ForkedFrom == real || liveTileLocked(h, real) || procs_.bySID.contains(real)) return {false, {}};

  store::SessionRecord rec = *prov;
  rec.ID = real;
  rec.NativeID = m.NativeID;
  if (Result<store::Session> cur = st_->Sessions.Get(ctx, real)) {
    if (rec.Title.empty()) rec.Title = cur->Title;
    if (!cur->TranscriptPath.empty()) rec.TranscriptPath = cur->TranscriptPath;
    if (rec.AgentVersion.empty()) rec.AgentVersion = cur->AgentVersion;
  } else if (!Is(cur.error(), store::ErrNotFound)) {
    return {false, cur.error()};
  }
  rec.AgentPID = m.PID;
  rec.AgentPIDStartedAt = m.CreateTime;
  if (Error err = st_->Sessions.Upsert(ctx, rec)) return {false, err};
  if (Error err = st_->Sessions.SetSeen(ctx, real, prov->SeenAt)) return {false, err};

  t.sessionID = real;
  t.record = real;
  t.agentPID = m.PID;
  if (auto it = since_.find(placeholder); it != since_.end()) since_[real] = it->second;
  live_[real] = std::string(agents::kLivenessAlive);
  if (Error err = replaceProvisional(h, ctx, placeholder, real)) return {false, err};
  return {true, emitLocked(h, ctx, real)};
}

Error Service::replacePlaceholderLocked(Held h, const Context& ctx, const std::string& placeholder,
                                        const std::string& real) {
  Result<store::Session> row = st_->Sessions.Get(ctx, real);
  if (!row) return row.error();
  if (!row->FenrowID.empty()) return dropPlaceholderLocked(h, ctx, placeholder, real);
  return replaceProvisional(h, ctx, placeholder, real);
}

Error Service::dropPlaceholderLocked(Held h, const Context& ctx, const std::string& id,
                                     const std::optional<std::string>& successor) {
  if (successor) {
    if (Error err = carryInstructions(h, ctx, id, *successor)) return err;
  }
  if (Error err = st_->Sessions.Delete(ctx, id); err && !Is(err, store::ErrNotFound)) return err;
  since_.erase(id);
  live_.erase(id);
  subagents_.erase(id);
  baselineTried_.erase(id);
  emitRemoved(h, id, successor);
  return {};
}

Error Service::processGoneLocked(Held h, const Context& ctx, const std::string& id, Time now) {
  if (IsProvisional(id)) return dropPlaceholderLocked(h, ctx, id, std::nullopt);
  Result<store::Session> row = st_->Sessions.Get(ctx, id);
  if (!row) return Is(row.error(), store::ErrNotFound) ? Error() : row.error();
  if (!row->TileID.empty() && tiles_.contains(row->TileID)) return {};
  subagents_.erase(id);
  shellAgentSeen_.erase(id);
  shellAgentMissed_.erase(id);
  shellAgentDetached_.erase(id);
  if (statusOf(*row).Status == status::kClosed) {
    live_.erase(id);
    return {};
  }
  const agents::LivenessResult dead{.State = std::string(agents::kLivenessDead), .Source = "process"};
  if (!applyLiveness(h, *row, dead, now)) return {};
  if (Error err = st_->Sessions.Upsert(ctx, *row)) return err;
  return emitLocked(h, ctx, id);
}

}  // namespace keplo::sessions
