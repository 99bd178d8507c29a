// One hook event folded into its session's stored state.
#include <span>

#include "agents/capabilities.h"
#include "agents/hook.h"
#include "base/format.h"
#include "sessions/request.h"
#include "sessions/service.h"
#include "store/store.h"

namespace keplo::sessions {

namespace {

constexpr Duration kStoppedFor = 120 * kSecond;

// The pending kind stored with a "pending" signal from a hook.
std::string hookPendingKind(const agents::Event& ev) {
  const std::string type = ev.notificationType.value_or("");
  if (type == "agent_needs_input" || type == "elicitation_dialog") return "question";
  if (type == "elicitation_url_dialog") return "url";
  return ev.toolName.value_or("") == "ask_user_question" ? "question" : "approval";
}

}  // namespace

void Service::warm(std::string_view agent, const agents::KnownSession& k) {
  if (k.NativeID.empty() || k.NativeID.starts_with("proc-")) return;
  agents::AdapterPtr a = adapterFor(agent);
  if (auto w = agents::AsCap<agents::Warmer>(a)) w->Warm(k);
}

bool Service::stoppedLocked(Held, const agents::Event& ev) {
  if (!ev.agentPid || *ev.agentPid <= 0 || stopped_.empty()) return false;
  const Time now = this->now();
  const int64_t start = ev.agentPidStartedAt.value_or(0);
  for (const auto& [proc, until] : stopped_) {
    if (proc.pid != *ev.agentPid || now > until) continue;
    if (proc.createTime == 0 || start == 0 || proc.createTime == start) return true;
  }
  return false;
}

void Service::StoppedProcess(int64_t pid, int64_t create_time) {
  std::lock_guard lock(mu_);
  const Time now = this->now();
  std::erase_if(stopped_, [&](const auto& e) { return now > e.second; });
  stopped_[stoppedProc{pid, create_time}] = now.Add(kStoppedFor);
}

void Service::logHookTransition(std::string_view key, const tile* t, std::string_view old_status,
                                std::string_view new_status, bool held, const agents::Event& ev) {
  if (!opts_.Logf) return;
  CivilTime c = ev.observedAt.UTC().Civil();
  std::string observed = Sprintf("%02d:%02d:%02d.%03d", c.hour, c.minute, c.second, c.nanosecond / 1'000'000);
  logf("status: %s→%s by hook event=%s signal=%s observed=%s subagent=%t held=%t session=%s tile=%s", old_status,
       new_status, ev.nativeEvent, ev.signal, observed, *ev.subagent, held, key, t != nullptr ? t->id : "");
}

Error Service::addEventUsage(Held, const Context& ctx, std::string_view key, const agents::Event& ev) {
  const agents::EventUsage& u = **ev.usage;
  store::UsageMessage m{.ID = ev.agent + ":" + (u.id.empty() ? ev.eventId : u.id),
                        .SessionID = std::string(key),
                        .Agent = ev.agent,
                        .At = ev.observedAt,
                        .Input = u.inputTokens,
                        .Output = u.outputTokens,
                        .CacheRead = u.cacheReadTokens,
                        .CacheWrite = u.cacheWriteTokens,
                        .Model = u.model};
  if (Error err = st_->UsageMessages.Upsert(ctx, std::span(&m, 1)))
    return Errorf("sessions: usage of %s: %w", key, err);
  Result<store::SessionUsageStats> stats = st_->UsageMessages.SessionStats(ctx, key);
  if (!stats) return Errorf("sessions: usage of %s: %w", key, stats.error());
  store::Usage usage = stats->Usage;
  usage.Kind = "exact";
  usage.CostUSDMicros.reset();
  if (Error err = st_->Sessions.UpdateUsage(ctx, key, usage)) return Errorf("sessions: usage of %s: %w", key, err);
  return {};
}

Service::preparedEvent Service::prepareEvent(const Context& ctx, const agents::Event& ev) {
  preparedEvent p;
  p.ev = &ev;
  if (ev.eventId.empty() || ev.agent.empty() || ev.nativeSessionId.empty() || ev.observedAt.IsZero()) {
    p.err = Errorf("sessions: %w: event needs eventId, agent, native session id and observedAt", store::ErrInvalid);
    return p;
  }
  p.key = SessionID(ev.agent, ev.nativeSessionId);
  const std::string& key = p.key;

  // Codex's own internal threads have no transcript.
  if (ev.agent == "codex" && ev.transcriptPath.value_or("").empty()) {
    logf("sessions: codex internal thread ignored session=%s event=%s", key, ev.nativeEvent);
    p.done = true;
    return p;
  }
  if (ev.agent == "claude" && ev.tileId.value_or("").empty() && opts_.ClaudeMemObserver &&
      opts_.ClaudeMemObserver(ev.cwd.value_or(""), ev.transcriptPath.value_or(""), "")) {
    p.done = true;
    return p;
  }
  p.payload = ev.JSON();

  // The adapter may read files or processes here: not under the lock.
  agents::KnownSession known{.Agent = ev.agent,
                             .NativeID = ev.nativeSessionId,
                             .Cwd = ev.cwd.value_or(""),
                             .TranscriptPath = ev.transcriptPath.value_or(""),
                             .AgentPID = static_cast<int>(ev.agentPid.value_or(0)),
                             .AgentPIDStartedAt = ev.agentPidStartedAt.value_or(0)};
  p.probed = probe(ctx, ev.agent, known);
  warm(ev.agent, known);
  return p;
}

Error Service::HandleEvent(const Context& ctx, const agents::Event& ev) {
  return HandleEvents(ctx, std::span(&ev, 1)).front();
}

std::vector<Error> Service::HandleEvents(const Context& ctx, std::span<const agents::Event> events) {
  std::vector<Error> errs(events.size());
  std::vector<preparedEvent> prepared;
  prepared.reserve(events.size());
  bool any = false;
  for (size_t i = 0; i < events.size(); i++) {
    prepared.push_back(prepareEvent(ctx, events[i]));
    errs[i] = prepared.back().err;
    any = any || (!prepared.back().err && !prepared.back().done);
  }
  if (!any) return errs;

  std::unique_lock lock(mu_);
  Held h(lock);
  auto applyAll = [&] {
    for (size_t i = 0; i < prepared.size(); i++) {
      if (!prepared[i].err && !prepared[i].done) errs[i] = applyEventLocked(h, ctx, prepared[i]);
    }
  };
  // One transaction for the batch; the page hears of it once it is stored.
  deferredEmits_.emplace();
  bool ran = false;
  Error stored = st_->Batch(ctx, [&] {
    ran = true;
    applyAll();
  });
  std::vector<std::function<void()>> emits = std::move(*deferredEmits_);
  deferredEmits_.reset();
  if (!stored) {
    for (const std::function<void()>& emit : emits) emit();
    return errs;
  }
  if (!ran) {
    // The batch did not begin: each event on its own, every write
    // committing by itself.
    if (!ctx.IsDone()) logf("sessions: store batch of %d event(s) not begun: %v", events.size(), stored);
    applyAll();
    return errs;
  }
  // Folded but rolled back (the commit failed or the store's transaction was
  // lost): the events are not stored, and the page hears nothing of them.
  // They are not folded again: the service's own tables already moved on.
  for (size_t i = 0; i < prepared.size(); i++) {
    if (!errs[i] && !prepared[i].err && !prepared[i].done) errs[i] = Errorf("sessions: store batch: %w", stored);
  }
  return errs;
}

Error Service::applyEventLocked(Held h, const Context& ctx, const preparedEvent& p) {
  eventFold f{.ev = *p.ev, .key = p.key};
  Result<bool> begun = beginEventLocked(h, ctx, p, f);
  if (!begun) return begun.error();
  if (!*begun) return {};
  adoptTileLocked(h, ctx, f);
  if (!placeEventLocked(h, ctx, f)) return {};
  foldStatusLocked(h, f, p.probed);
  if (Error err = storeEventLocked(h, ctx, f)) return err;
  return followEventLocked(h, ctx, f);
}

// Stores the event once (a repeated event changes nothing) and loads its
// session's row, or starts a new external one. False: nothing more to do.
Result<bool> Service::beginEventLocked(Held h, const Context& ctx, const preparedEvent& p, eventFold& f) {
  const agents::Event& ev = f.ev;
  const std::string& key = f.key;
  if (stoppedLocked(h, ev)) return false;

  Result<bool> inserted = st_->Events.InsertIfNew(ctx, store::Event{.ID = ev.eventId,
                                                                    .SessionID = key,
                                                                    .Signal = ev.signal,
                                                                    .NativeEvent = ev.nativeEvent,
                                                                    .ObservedAt = ev.observedAt,
                                                                    .Payload = p.payload});
  if (!inserted) return Fail(Errorf("sessions: store event: %w", inserted.error()));
  if (!*inserted) return false;

  if (Result<store::Session> got = st_->Sessions.Get(ctx, key)) {
    f.row = std::move(*got);
  } else if (Is(got.error(), store::ErrNotFound)) {
    f.isNew = true;
    f.row.ID = key;
    f.row.Agent = ev.agent;
    f.row.NativeID = ev.nativeSessionId;
    f.row.Origin = "external";
    f.row.Status = std::string(status::kComplete);
    f.row.StatusSource = "hook";
    f.row.StartedAt = ev.observedAt;
  } else {
    return Fail(Errorf("sessions: load %s: %w", key, got.error()));
  }
  f.now = this->now();
  return true;
}

// Pairs the event with its tile; the tile's provisional row gives way to the
// real one.
void Service::adoptTileLocked(Held h, const Context& ctx, eventFold& f) {
  auto [t, bound] = pairTile(h, ctx, f.key, f.ev);
  f.t = t;
  f.bound = bound;
  if (t == nullptr) return;
  f.row.Origin = "managed";
  f.row.TileID = t->id;
  if (!bound || t->record == f.key || !IsProvisional(t->record)) return;
  if (Result<store::Session> prov = st_->Sessions.Get(ctx, t->record)) {
    store::Session& row = f.row;
    if (row.ProjectID.empty()) {
      row.ProjectID = prov->ProjectID;
      row.Cwd = prov->Cwd;
    }
    if (row.Model.empty()) row.Model = prov->Model;
    if (row.ForkedFrom.empty()) row.ForkedFrom = prov->ForkedFrom;
    f.provisionalControls = prov->Controls;
    if (!prov->StartedAt.IsZero() && (row.StartedAt.IsZero() || prov->StartedAt < row.StartedAt)) {
      row.StartedAt = prov->StartedAt;
    }
    f.provisional = t->record;
  }
  t->record = f.key;
}

// The session's project, and the facts the event reports of the agent
// (transcript, version, process). False: a folder that maps to no project
// and that no tile claims.
bool Service::placeEventLocked(Held, const Context& ctx, eventFold& f) {
  const agents::Event& ev = f.ev;
  store::Session& row = f.row;
  if (!ev.cwd.value_or("").empty() && row.ProjectID.empty()) {
    Result<std::optional<store::Project>> project = st_->Projects.Discover(ctx, *ev.cwd, opts_.AutoProject);
    if (!project) {
      logf("sessions: project for %s: %v", f.key, project.error());
    } else if (*project) {
      row.ProjectID = (*project)->ID;
      row.Cwd = store::Projects::CwdIn(*ev.cwd, **project);
    } else if (f.isNew && !f.bound) {
      return false;
    }
  }

  if (ev.transcriptPath) row.TranscriptPath = *ev.transcriptPath;
  if (ev.agentVersion) row.AgentVersion = *ev.agentVersion;
  if (ev.agentPid && *ev.agentPid > 0) {
    if (row.AgentPID != 0 && row.AgentPID != *ev.agentPid) {
      logf("liveness: session=%s pid %d→%d by hook", f.key, row.AgentPID, *ev.agentPid);
    }
    row.AgentPID = *ev.agentPid;
    row.AgentPIDStartedAt = ev.agentPidStartedAt.value_or(0);
  }
  return true;
}

// What keeps a working session waiting: a dialog on the tile's screen that
// the event does not resolve, or a question or plan open in the transcript.
void Service::holdPendingLocked(Held, eventFold& f, std::string_view signal, bool kept_question) {
  const agents::Event& ev = f.ev;
  const bool subagent = *ev.subagent;
  tile* t = f.t;
  if (t != nullptr && f.applies && signal == agents::kSignalWorking) {
    if (auto it = dialogs_.find(t->id); it != dialogs_.end() && (subagent || holdsDialog(it->second.Kind, ev))) {
      f.held = it->second;
    }
  }
  if (!f.held && t != nullptr && f.applies && !subagent && signal == agents::kSignalComplete &&
      !ev.IsSessionStart()) {
    if (auto it = dialogs_.find(t->id); it != dialogs_.end() && it->second.Kind == agents::kDialogPlan) {
      f.held = it->second;
      f.heldPlan = true;
    }
  }
  if (!f.held && f.applies && signal == agents::kSignalWorking && (subagent || kept_question) &&
      f.before.Status == status::kPending) {
    if (auto it = details_.find(f.key); it != details_.end() && it->second.Pending) {
      const std::string kind = kindOfTool(it->second.Pending->Name);
      f.keptPending = kind == "question" || kind == "plan";
    }
  }
}

// The session's new status from the event, what holds it waiting and what
// the tile says of its end; then seen marks and liveness.
void Service::foldStatusLocked(Held h, eventFold& f, const agents::LivenessResult& probed) {
  const agents::Event& ev = f.ev;
  const std::string& key = f.key;
  store::Session& row = f.row;
  tile* t = f.t;
  const Time now = f.now;

  f.before = statusOf(row);
  const statusFields& before = f.before;
  f.older = !before.LastEventAt.IsZero() && ev.observedAt < before.LastEventAt;
  const bool subagent = *ev.subagent;
  std::string signal = ev.signal;
  f.applies = !f.older && signal != agents::kSignalNone;

  const agents::Event* fold = &ev;
  agents::Event answered_event;
  if (f.applies && signal == agents::kSignalPending) {
    if (answeredStillOpenLocked(h, key, t, ev)) {
      logf("status: waiting hook ignored, the request was answered session=%s tile=%s", key, t != nullptr ? t->id : "");
      signal = std::string(agents::kSignalNone);
      f.applies = false;
      answered_event = ev;
      answered_event.signal = signal;
      fold = &answered_event;
    }
  } else if (f.applies && !subagent) {
    answered_.erase(key);
  }

  const bool kept_question = f.applies && !subagent && signal == agents::kSignalWorking && holdsQuestion(ev);
  holdPendingLocked(h, f, signal, kept_question);
  const bool applies = f.applies;

  if (applies && !f.held && !f.keptPending && row.StatusSource == "pty") {
    ptyClearedByHook(h, row.TileID);
    row.StatusBeforePTY.clear();
  }

  statusFields after = status::Apply(before, *fold, now);
  if (f.keptPending) {
    after.Status = std::string(status::kPending);
  } else if (applies) {
    row.StatusSource = "hook";
    if (after.Status == status::kPending && signal == agents::kSignalPending) row.PendingKind = hookPendingKind(ev);
  }

  // The session does not end while its tile lives.
  if (t != nullptr && applies && signal == agents::kSignalClosed && after.Status == status::kClosed) {
    after.Status = std::string(status::kComplete);
    after.EndedAt.reset();
    after.TurnEnded = false;
    after.ClosedByUser = false;
    t->ended = true;
    logf("status: session-end ignored, tile alive session=%s tile=%s", key, t->id);
  } else if (t != nullptr && applies) {
    t->ended = false;
  }

  if (f.held) {
    after.Status = std::string(status::kPending);
    row.StatusSource = "pty";
    row.StatusBeforePTY = f.heldPlan ? std::string(status::kComplete) : std::string(status::kWorking);
    row.PendingKind = dialogPendingKind(*f.held);
  }
  if (after.Status != status::kPending) row.PendingKind.clear();

  setStatus(row, after);
  if (applies && after.Status != before.Status &&
      (before.Status == status::kPending || after.Status == status::kPending)) {
    logHookTransition(key, t, before.Status, after.Status, f.held.has_value() || f.keptPending, ev);
  }
  if (applies) notePromptLocked(h, key, ev);

  Time prev_since;
  if (auto it = since_.find(key); it != since_.end()) prev_since = it->second;
  if (f.isNew || after.Status != before.Status) since_[key] = now;
  const bool turn_ended = !before.TurnEnded && after.TurnEnded;
  const bool reset_seen = turn_ended && !row.SeenAt.IsZero();
  f.clearSeen = applies ? settleLocked(h, key, turn_ended && !f.heldPlan, reset_seen, prev_since, after) : reset_seen;

  if (t != nullptr) {
    live_[key] = std::string(agents::kLivenessAlive);
  } else {
    applyLiveness(h, row, probed, now);
  }
}

// Saves the row, the event's usage and the controls it (or the provisional
// row) reports, and clears the seen mark a finished turn resets.
Error Service::storeEventLocked(Held h, const Context& ctx, eventFold& f) {
  const agents::Event& ev = f.ev;
  const std::string& key = f.key;
  if (Error err = st_->Sessions.Upsert(ctx, f.row)) return Errorf("sessions: save %s: %w", key, err);

  if (ev.usage->has_value()) {
    if (Error err = addEventUsage(h, ctx, key, ev)) return err;
  }
  if (f.provisionalControls && !f.provisionalControls->Source.empty()) {
    if (Result<bool> r = observeControlsLocked(h, ctx, key, *f.provisionalControls); !r) return r.error();
  }
  if (!f.older && (!ev.effort.value_or("").empty() || !ev.permissionMode.value_or("").empty())) {
    store::Controls obs{.Effort = ev.effort.value_or(""),
                        .PermissionMode = ev.permissionMode.value_or(""),
                        .Source = "hook",
                        .At = ev.observedAt};
    if (Result<bool> r = observeControlsLocked(h, ctx, key, obs); !r) return r.error();
  }

  if (f.clearSeen) {
    if (Error err = st_->Sessions.SetSeen(ctx, key, Time())) return Errorf("sessions: reset seen %s: %w", key, err);
  }
  return {};
}

// After the save: the provisional row replaced or the fenrow placed, the
// detail refreshed, the page told, and the diff baseline and refresh.
Error Service::followEventLocked(Held h, const Context& ctx, eventFold& f) {
  const agents::Event& ev = f.ev;
  const std::string& key = f.key;
  const store::Session& row = f.row;
  tile* t = f.t;
  if (!f.provisional.empty()) {
    if (Error err = replaceProvisional(h, ctx, f.provisional, key)) {
      return Errorf("sessions: replace %s with %s: %w", f.provisional, key, err);
    }
  } else {
    std::string given;
    if (t != nullptr) {
      given = tileFenrowLocked(h, ctx, *t);
    } else if (!ev.tileId.value_or("").empty()) {
      if (auto it = endedTiles_.find(*ev.tileId); it != endedTiles_.end()) given = it->second;
    }
    if (Error err = assignFenrowLocked(h, ctx, given, f.row, ev)) return err;
  }

  refreshDetailLocked(h, ctx, row);
  endInterruptedLocked(h, ctx, key, std::nullopt);
  if (auto it = details_.find(key); it != details_.end() && it->second.AsksUser && it->second.Pending &&
                                    kindOfTool(it->second.Pending->Name) == "plan") {
    transcriptAskLocked(h, ctx, key);
  }

  if (Error err = emitLocked(h, ctx, key)) return err;
  watchKick_.Notify();

  const std::string folder = row.Cwd.empty() ? projectPath(ctx, row.ProjectID) : row.Cwd;
  if (f.bound && row.DiffBaseTree.empty()) {
    startBaseline(h, key, folder, "session_start");
  } else if (row.Origin == "external" && row.DiffBaseTree.empty()) {
    startBaseline(h, key, folder, "first_seen");
  }
  if (!f.older && refreshesDiff(ev.nativeEvent, ev.toolName)) scheduleDiff(h, key, folder);
  return {};
}

}  // namespace keplo::sessions
