// Start-up recovery: sets straight what the previous run left in the store
// and picks the terminals and sessions to bring back.
#include "core/core.h"
#include "core/helpers.h"
#include "store/store.h"

namespace keplo::core {

Recovery Core::recoverAtStart(const Context& ctx, const ports::ProjectRule& rule,
                              const std::function<bool(std::string_view dir)>& skipped) {
  if (rule) {
    projectRemoval_->cleanupProjects(ctx, skipped);
    projectRemoval_->mergeSubfolderProjects(ctx, ports::storeRule(rule));
  }
  return recover(ctx);
}

Recovery Core::recover(const Context& ctx) {
  Recovery rec;
  rec.on = settingService_->settings(ctx).restoreAfterRestart;
  Result<store::SessionPage> page = st_->Sessions.List(ctx, store::SessionFilter{});
  if (!page) {
    rec.err = page.error();
    return rec;
  }
  std::vector<Error> errs;
  auto keep = [&errs](Error err) {
    if (err) errs.push_back(std::move(err));
  };
  Time now = clock_->Now();
  for (store::Session& s : page->Sessions) {
    if (ports::IsProvisional(s.ID)) {
      keep(st_->Sessions.Delete(ctx, s.ID));
      continue;
    }
    if (s.TileID.empty()) continue;
    bool picked = rec.on && s.Origin == "managed" && (s.Status != "closed" || s.ClosedByUser);
    if (picked) {
      s.RunningAtQuit = s.RunningAtQuit || s.Status == "working";
      rec.sessions.push_back(s);
    }
    if (s.RunningAtQuit) keep(st_->Sessions.SetRunningAtQuit(ctx, s.ID, false));
    s.TileID.clear();
    keep(st_->Sessions.Upsert(ctx, static_cast<const store::SessionRecord&>(s)));
    if (picked && willRestore(rec.sessions.back())) {
      keep(sessions_->sleepAtRestore(ctx, s.ID, now, false));
    }
  }
  Result<std::vector<store::Terminal>> terminals = st_->Terminals.List(ctx, true);
  if (!terminals) {
    keep(terminals.error());
  } else {
    for (const store::Terminal& t : *terminals) {
      if (!t.ClosedAt.IsZero()) continue;
      if (rec.on) {
        rec.terminals.push_back(t);
      } else {
        keep(st_->Terminals.Close(ctx, t.ID));
        dropTerminalFiles(root_, t.ID, opts_.Log);
      }
    }
  }
  rec.err = Join(errs);
  return rec;
}

}  // namespace keplo::core
