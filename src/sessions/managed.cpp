// Managed sessions: the rows of sessions the application starts in its
// tiles, under provisional ids until the agent reports its own.
#include "sessions/service.h"
#include "store/store.h"

namespace keplo::sessions {

Result<SessionView> Service::StartManaged(const Context& ctx, const ManagedStart& m) {
  if (m.TileID.empty() || m.Agent.empty()) {
    return Fail(Errorf("sessions: %w: a managed start needs a tile and an agent", store::ErrInvalid));
  }
  std::unique_lock lock(mu_);
  Held h(lock);
  const Time now = this->now();
  tile t{.id = m.TileID, .agent = m.Agent, .ptyPid = m.PtyPid, .preassigned = m.PreassignedID, .started = now};

  store::Session row;
  if (!m.ResumeOf.empty()) {
    Result<store::Session> got = st_->Sessions.Get(ctx, m.ResumeOf);
    if (!got) return Fail(Errorf("sessions: %s: %w", m.ResumeOf, got.error()));
    if (!got->TileID.empty() && got->TileID != m.TileID && tiles_.contains(got->TileID)) {
      return Fail(Errorf("sessions: %w: %s runs in tile %s", store::ErrConstraint, m.ResumeOf, got->TileID));
    }
    row = std::move(*got);
    t.sessionID = row.ID;
  } else {
    row.Agent = m.Agent;
    row.NativeID = m.PreassignedID.empty() ? "tile-" + m.TileID : m.PreassignedID;
    row.ID = SessionID(row.Agent, row.NativeID);
    row.StartedAt = now;
  }
  t.record = row.ID;
  const std::string& id = row.ID;

  statusFields fresh;
  fresh.LastEventAt = row.LastEventAt;
  fresh.LastActivityAt = now;
  setStatus(row, fresh);
  row.Origin = "managed";
  row.StatusSource = "hook";
  row.PendingKind.clear();
  row.StatusBeforePTY.clear();
  row.ErrorDismissed = false;
  row.TileID = m.TileID;
  if (!m.ProjectID.empty()) row.ProjectID = m.ProjectID;
  if (!m.Cwd.empty()) row.Cwd = m.Cwd;
  if (!m.Model.empty()) row.Model = m.Model;
  if (!m.ForkedFrom.empty()) row.ForkedFrom = m.ForkedFrom;

  if (Error err = st_->Sessions.Upsert(ctx, row)) return Fail(Errorf("sessions: save %s: %w", id, err));
  if (Error err = st_->Sessions.SetSeen(ctx, id, now)) return Fail(Errorf("sessions: seen %s: %w", id, err));

  store::Controls c = row.Controls;
  if (!m.Model.empty()) c.Model = m.Model;
  if (!m.Effort.empty()) c.Effort = m.Effort;
  if (!m.PermissionMode.empty()) c.PermissionMode = m.PermissionMode;
  c.Ultracode = m.Ultracode;
  c.Source = "launch";
  c.At = now;
  if (Error err = st_->Sessions.SetControls(ctx, id, c)) return Fail(Errorf("sessions: controls %s: %w", id, err));
  if (Error err = st_->Sessions.SetInstructions(ctx, id, m.Instructions)) {
    return Fail(Errorf("sessions: instructions %s: %w", id, err));
  }

  if (row.Account != m.Account || row.AccountSince.IsZero()) {
    // An unchanged account that never had a time counts from the session's start.
    Time since = now;
    if (row.Account == m.Account && !row.StartedAt.IsZero() && row.StartedAt < now) since = row.StartedAt;
    if (Error err = st_->Sessions.DecideAccount(ctx, id, m.Account, since)) {
      return Fail(Errorf("sessions: account %s: %w", id, err));
    }
  }
  if (!row.SleptAt.IsZero()) {
    if (Error err = st_->Sessions.SetSleptAt(ctx, id, Time())) return Fail(Errorf("sessions: wake %s: %w", id, err));
  }
  if (m.Adopt && !m.ResumeOf.empty() && !row.LaunchedBy.empty()) {
    if (Error err = st_->Sessions.SetLaunchedBy(ctx, id, "")) {
      return Fail(Errorf("sessions: launcher %s: %w", id, err));
    }
  }

  std::string fenrow = m.FenrowID;
  if (fenrow.empty() && m.ResumeOf.empty()) {
    if (std::string w = worktreeFenrowLocked(h, ctx, id, row.ProjectID, row.Cwd); !w.empty()) {
      logf("worktree: session=%s fenrow=%s by=worktree", id, w);
      fenrow = w;
    }
  }
  if (Result<store::FenrowItem> item = st_->Items.Assign(ctx, store::kItemSession, id, fenrow); !item) {
    return Fail(Errorf("sessions: assign %s: %w", id, item.error()));
  }

  tiles_[m.TileID] = t;
  since_[id] = now;
  live_[id] = std::string(agents::kLivenessAlive);
  subagents_.erase(id);

  if (!m.ResumeOf.empty() && row.DiffBaseTree.empty()) {
    startBaseline(h, id, row.Cwd.empty() ? projectPath(ctx, row.ProjectID) : row.Cwd, "session_start");
  }
  Result<SessionView> view = viewLocked(h, ctx, id);
  if (!view) return view;
  if (view->status == status::kClosed) ForgetDiff(id);
  if (em_) em_->Emit(kEventUpdate, *view);
  return view;
}

Error Service::carryInstructions(Held, const Context& ctx, std::string_view old_id, std::string_view new_id) {
  Result<store::Session> old = st_->Sessions.Get(ctx, old_id);
  if (!old) return Is(old.error(), store::ErrNotFound) ? Error() : old.error();
  if (old->Instructions.Method.empty()) return {};
  return st_->Sessions.SetInstructions(ctx, new_id, old->Instructions);
}

Error Service::carryTitle(Held, const Context& ctx, std::string_view old_id, std::string_view new_id) {
  Result<store::Session> old = st_->Sessions.Get(ctx, old_id);
  if (!old) return Is(old.error(), store::ErrNotFound) ? Error() : old.error();
  if (old->TitleOverride.empty()) return {};
  Result<store::Session> cur = st_->Sessions.Get(ctx, new_id);
  if (!cur) return cur.error();
  if (!cur->TitleOverride.empty()) return {};  // never overwrites the user's title of the real session
  return st_->Sessions.SetTitleOverride(ctx, new_id, old->TitleOverride);
}

Error Service::carryAccount(Held, const Context& ctx, std::string_view old_id, std::string_view new_id) {
  Result<store::Session> old = st_->Sessions.Get(ctx, old_id);
  if (!old) return Is(old.error(), store::ErrNotFound) ? Error() : old.error();
  if (old->Account.empty() && old->AccountSince.IsZero()) return {};
  Result<store::Session> cur = st_->Sessions.Get(ctx, new_id);
  if (!cur) return cur.error();
  if (!cur->Account.empty() || !cur->AccountSince.IsZero()) return {};
  if (!old->AccountSince.IsZero()) return st_->Sessions.DecideAccount(ctx, new_id, old->Account, old->AccountSince);
  return st_->Sessions.SetAccount(ctx, new_id, old->Account);
}

Error Service::replaceProvisional(Held h, const Context& ctx, std::string_view old_id, std::string_view new_id) {
  if (Error err = carryInstructions(h, ctx, old_id, new_id)) return err;
  if (Error err = carryTitle(h, ctx, old_id, new_id)) return err;
  if (Error err = carryAccount(h, ctx, old_id, new_id)) return err;
  Result<store::FenrowItem> item = st_->Items.Get(ctx, store::kItemSession, old_id);
  if (!item && !Is(item.error(), store::ErrNotFound)) return item.error();
  if (Error err = st_->Sessions.Delete(ctx, old_id); err && !Is(err, store::ErrNotFound)) return err;
  if (item) {
    // The real session takes the provisional one's place, archive included.
    if (Result<store::FenrowItem> r = st_->Items.Assign(ctx, store::kItemSession, new_id, item->FenrowID); !r) {
      return r.error();
    }
    if (Error err = st_->Items.Move(ctx, store::kItemSession, new_id, item->FenrowID, item->Position)) return err;
    if (item->Archived()) {
      if (Error err = st_->Items.ArchiveHeld(ctx, store::kItemSession, new_id, item->ArchivedAt)) return err;
    }
  }
  since_.erase(std::string(old_id));
  live_.erase(std::string(old_id));
  emitRemoved(h, old_id, std::string(new_id));
  return {};
}

std::string Service::TileOf(std::string_view tile_id) {
  std::lock_guard lock(mu_);
  auto it = tiles_.find(std::string(tile_id));
  if (it == tiles_.end()) return "";
  return it->second.sessionID.empty() ? it->second.record : it->second.sessionID;
}

Error Service::DropProvisional(const Context& ctx, std::string_view id) {
  if (!IsProvisional(id)) return {};
  std::unique_lock lock(mu_);
  Held h(lock);
  for (const auto& [tile_id, t] : tiles_) {
    if (t.record == id && t.sessionID.empty()) return {};  // its agent may still report
  }
  if (Error err = st_->Sessions.Delete(ctx, id)) return Is(err, store::ErrNotFound) ? Error() : err;
  since_.erase(std::string(id));
  live_.erase(std::string(id));
  ForgetDiff(id);
  emitRemoved(h, id, std::nullopt);
  return {};
}

Error Service::ForgetTile(const Context& ctx, std::string_view session_id, std::string_view tile_id) {
  if (IsProvisional(session_id)) return DropProvisional(ctx, session_id);
  std::unique_lock lock(mu_);
  if (tiles_.contains(std::string(tile_id))) return {};
  unbindSession(Held(lock), ctx, session_id, tile_id);
  return {};
}

Result<SessionView> Service::View(const Context&, const store::Session& s) {
  std::unique_lock lock(mu_);
  return toViewLocked(Held(lock), s, statusOf(s));
}

Time Service::LastPrompt(std::string_view session_id) {
  std::lock_guard lock(mu_);
  auto it = prompted_.find(std::string(session_id));
  return it == prompted_.end() ? Time() : it->second;
}

}  // namespace keplo::sessions
