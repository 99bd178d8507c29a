// Session views with the live state the service keeps, and their emission.
#include "agents/capabilities.h"
#include "sessions/service.h"
#include "store/store.h"

namespace keplo::sessions {

Error Service::emitLocked(Held h, const Context& ctx, std::string_view id) {
  Result<store::Session> row = st_->Sessions.Get(ctx, id);
  if (!row) return Errorf("sessions: %s: %w", id, row.error());
  SessionView view = toViewLocked(h, *row, statusOf(*row));
  notePhaseLocked(h, *row, view);
  if (view.status == status::kClosed) forgetEndedDiff(h, ctx, *row);
  if (!em_) return {};
  if (deferredEmits_) {
    deferredEmits_->push_back([em = em_, view = std::move(view)] { em->Emit(kEventUpdate, view); });
  } else {
    em_->Emit(kEventUpdate, view);
  }
  return {};
}

Result<SessionView> Service::viewLocked(Held h, const Context& ctx, std::string_view id) {
  Result<store::Session> row = st_->Sessions.Get(ctx, id);
  if (!row) return Fail(Errorf("sessions: %s: %w", id, row.error()));
  return toViewLocked(h, *row, statusOf(*row));
}

void Service::emitRemoved(Held, std::string_view id, std::optional<std::string> replaced_by) {
  if (!em_) return;
  SessionRemoved removed{.id = std::string(id), .replacedBy = std::move(replaced_by)};
  if (deferredEmits_) {
    deferredEmits_->push_back([em = em_, removed = std::move(removed)] { em->Emit(kEventRemove, removed); });
  } else {
    em_->Emit(kEventRemove, removed);
  }
}

SessionView Service::toViewLocked(Held h, const store::Session& row, const statusFields& f) {
  liveExtras x = extrasLocked(h, row);
  SessionView view = toView(row, f, x, reg_);
  markNoPlanFileLocked(h, view.pending, row);
  notePendingLocked(h, row.ID, view.pending, x);
  return view;
}

liveExtras Service::extrasLocked(Held h, const store::Session& row) {
  liveExtras x;
  const std::string& id = row.ID;
  const statusFields f = statusOf(row);
  const bool closed = f.Status == status::kClosed;
  if (auto it = live_.find(id); it != live_.end()) x.liveness = it->second;
  if (auto it = since_.find(id); it != since_.end()) x.since = it->second;
  if (agents::AdapterPtr a = adapterFor(row.Agent)) x.caps = a->Capabilities();
  if (auto it = answered_.find(id); it != answered_.end()) x.answered = it->second.done && f.Status == status::kWorking;
  if (row.StatusSource == "process" && !closed) {
    x.hooksMissing = !opts_.HooksInstalled || !opts_.HooksInstalled(row.Agent);
  }
  if (!closed) {
    if (auto it = subagents_.find(id); it != subagents_.end()) {
      x.subagents = it->second.views;
      x.workflows = it->second.workflows;
      x.tasks = it->second.tasks;
      x.background = it->second.background;
      x.shellAgents = it->second.shellAgents;
    }
    if (auto it = details_.find(id); it != details_.end()) x.detail = it->second;
    if (auto it = awaits_.find(id); it != awaits_.end()) x.await = it->second;
    if (auto it = prompted_.find(id); it != prompted_.end()) x.prompted = it->second;
  }
  if (!row.TileID.empty() && tiles_.contains(row.TileID)) {
    x.tiled = true;
    x.tileID = row.TileID;
    if (auto it = dialogs_.find(row.TileID); it != dialogs_.end()) x.dialog = it->second;
    if (auto it = firstRuns_.find(row.TileID); it != firstRuns_.end()) x.firstRun = it->second;
  }
  // The linked worktree of the session and its main repository's project.
  std::tie(x.worktreeProject, x.worktree) = worktreeLocked(h, row);
  if (opts_.Context) x.context = opts_.Context(id, closed);
  if (opts_.Outcome) x.outcome = opts_.Outcome(row);
  x.settling = settling_.contains(id);
  return x;
}

void Service::markNoPlanFileLocked(Held, std::optional<PendingRequest>& pending, const store::Session& row) {
  if (!pending || pending->kind != "plan" || pending->via != "tui" || !pending->answerable) return;
  for (const PendingChoice& c : pending->choices) {
    if (c.kind == "feedback") return;
  }
  auto filer = agents::AsCap<agents::PlanFiler>(adapterFor(row.Agent));
  if (!filer) return;
  agents::KnownSession k{.Agent = row.Agent,
                         .NativeID = row.NativeID,
                         .Cwd = row.Cwd.empty() ? projectPath(Background(), row.ProjectID) : row.Cwd,
                         .TranscriptPath = row.TranscriptPath};
  pending->noPlanFile = filer->PlanFile(k, pending->id).empty();
}

std::string Service::projectPath(const Context& ctx, std::string_view project_id) {
  if (project_id.empty()) return "";
  const std::string id(project_id);
  {
    std::lock_guard lock(projMu_);
    if (auto it = projPaths_.find(id); it != projPaths_.end()) return it->second;
  }
  // Read without the cache's lock; a failure is not remembered.
  Result<store::Project> p = st_->Projects.Get(ctx, id);
  if (!p) return "";
  std::lock_guard lock(projMu_);
  projPaths_[id] = p->Path;
  return p->Path;
}

agents::KnownSession Service::knownLocked(Held, const Context& ctx, const store::SessionRecord& row) {
  return agents::KnownSession{.Agent = row.Agent,
                              .NativeID = row.NativeID,
                              .Cwd = row.Cwd.empty() ? projectPath(ctx, row.ProjectID) : row.Cwd,
                              .TranscriptPath = row.TranscriptPath,
                              .AgentPID = static_cast<int>(row.AgentPID),
                              .AgentPIDStartedAt = row.AgentPIDStartedAt};
}

void Service::EmitView(const Context& ctx, std::string_view id) {
  std::unique_lock lock(mu_);
  if (Error err = emitLocked(Held(lock), ctx, id)) logf("sessions: emit %s: %v", id, err);
}

}  // namespace keplo::sessions
