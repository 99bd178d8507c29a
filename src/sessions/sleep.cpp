// Sleep bookkeeping of sessions: the facts the hub's sleep logic reads and
// writes in the session rows (open work of the agent's own files, the
// keep-awake flag, the slept mark) and the closing of a row that is left
// asleep at a restore or the start-up recovery.
#include "agents/capabilities.h"
#include "sessions/service.h"
#include "store/store.h"

namespace keplo::sessions {

Result<bool> Service::OpenWork(const Context& ctx, std::string_view id) {
  std::unique_lock lock(mu_);
  Held h(lock);
  Result<store::Session> row = st_->Sessions.Get(ctx, id);
  if (!row) return Fail(Errorf("sessions: %s: %w", id, row.error()));
  if (IsProvisional(id) || row->NativeID.empty()) return Fail(Errorf("sessions: %s has no native id", id));
  agents::AdapterPtr a = adapterFor(row->Agent);
  if (!a) return Fail(Errorf("sessions: no adapter for %s", row->Agent));
  const agents::KnownSession k = knownLocked(h, ctx, *row);
  const Time start = processStartLocked(h, *row);

  // The adapter's readers run under mu_ so that the answer matches the row
  // read above; they read the agent's files and hold up the event loop for
  // that long.
  bool open = false;
  if (auto src = agents::AsCap<agents::SubagentSource>(a)) {
    for (const agents::Subagent& s : src->Subagents(k, start, 0)) {
      // One left running by an earlier run of the process is not open.
      if (!stoppedWithProcess(s, start).Ended) open = true;
    }
  }
  if (auto src = agents::AsCap<agents::WorkflowSource>(a)) {
    for (const agents::Workflow& w : src->Workflows(k, start, 0)) {
      if (endedWithProcess(w, start).State.empty()) open = true;
    }
  }
  if (auto src = agents::AsCap<agents::BackgroundTaskSource>(a)) {
    for (const agents::BackgroundTask& t : src->BackgroundTasks(k)) {
      if (t.State.empty() && (start.IsZero() || !(t.StartedAt < start))) open = true;
    }
  }
  return open;
}

Error Service::SetKeepAwake(const Context& ctx, std::string_view id, bool keep) {
  std::unique_lock lock(mu_);
  if (Error err = st_->Sessions.SetKeepAwake(ctx, id, keep)) return Errorf("sessions: keep awake %s: %w", id, err);
  return emitLocked(Held(lock), ctx, id);
}

Error Service::MarkSlept(const Context& ctx, std::string_view id, Time at) {
  std::unique_lock lock(mu_);
  if (Error err = st_->Sessions.SetSleptAt(ctx, id, at)) return Errorf("sessions: slept %s: %w", id, err);
  return emitLocked(Held(lock), ctx, id);
}

Error Service::SleepAtRestore(const Context& ctx, std::string_view id, Time at) {
  return sleepAtRestore(ctx, id, at, true);
}

Error Service::SleepAtRecover(const Context& ctx, std::string_view id, Time at) {
  return sleepAtRestore(ctx, id, at, false);
}

Error Service::sleepAtRestore(const Context& ctx, std::string_view id, Time at, bool emit) {
  std::unique_lock lock(mu_);
  Held h(lock);
  Result<store::Session> row = st_->Sessions.Get(ctx, id);
  if (!row) return Errorf("sessions: sleep %s: %w", id, row.error());
  const statusFields before = statusOf(*row);
  if (before.Status != status::kClosed) {
    // Closed as the user's own act with a clean exit: the session is not
    // failed, only asleep until it is resumed.
    statusFields after = status::MarkClosedByUser(before, int64_t{0}, at);
    closeRecord(h, *row, at, before, after);
    // The slept time is written only once the row is closed.
    if (Error err = st_->Sessions.Upsert(ctx, *row)) return Errorf("sessions: sleep %s: %w", id, err);
  }
  if (Error err = st_->Sessions.SetSleptAt(ctx, id, at)) return Errorf("sessions: sleep %s: %w", id, err);
  if (!emit) return {};
  return emitLocked(h, ctx, id);
}

}  // namespace keplo::sessions
