// Keeping a session's recorded permission mode in step with its tile's
// footer: after a plan answer, when a turn ends, and when the status line
// reports a mode that a footer to be believed contradicts.
#include "core/core.h"
#include "core/footermode.h"
#include "core/helpers.h"
#include "store/store.h"

namespace keplo::core {

void Core::observeTileMode(std::string_view id, std::string_view mode, std::string_view source, Time at) {
  Result<bool> changed = sessions_->ObserveTileMode(ctx_, id, mode, at);
  if (!changed) {
    logf("controls: session=%s %s: %v", logToken(id), source, changed.error());
  } else if (*changed) {
    logf("controls: session=%s mode=%s from %s", logToken(id), mode, source);
  }
}

void Core::followTileFooter(const std::shared_ptr<tile>& t, const std::string& id, const std::string& reason) {
  std::shared_ptr<const agents::TUIReader> tui = t->tui;
  if (!tui || !dynamic_cast<const agents::PlanModeReader*>(tui.get())) return;
  footerFollow f{
      .WaitScreen = [this, t](const Context&, Duration d,
                              const std::function<bool()>& test) {
        return waitScreen(*t, d, [&](const std::vector<std::string>&) { return test(); });
      },
      .FooterMode = [this, t, tui] {
        const std::vector<std::string> rows = screenRows(*t);
        return tui->ScreenDialog(rows) ? std::string() : tui->ScreenMode(rows);
      },
      .Record = [this, id](std::string_view mode, std::string_view source,
                           Time at) { observeTileMode(id, mode, source, at); },
      .Clock = tclock_,
  };
  followFooterMode(ctx_, f, reason);
}

void Core::planAnswered(const std::shared_ptr<tile>& t, std::string_view id, const contract::PendingRequest& req,
                        const contract::PendingChoice& choice) {
  const auto* plan = t->tui ? dynamic_cast<const agents::PlanModeReader*>(t->tui.get()) : nullptr;
  if (!plan) return;
  if (std::string mode = plan->PlanAnswerMode(planAnswerLabel(req, choice)); !mode.empty()) {
    observeTileMode(id, mode, "plan answer", tclock_->Now().UTC());
  }
  goBG("follow-mode", [this, t, sid = std::string(id)] { followTileFooter(t, sid, "after plan"); });
}

void Core::observeTurnEndMode(const contract::SessionView& v) {
  if (!turnModes_.observe(v)) return;
  goBG("follow-mode", [this, id = v.id, tile_id = *v.tileId] {
    std::shared_ptr<tile> t;
    {
      std::lock_guard lock(tilesMu_);
      if (auto it = tiles_.find(tile_id); it != tiles_.end()) t = it->second;
    }
    if (t) followTileFooter(t, id, "turn end");
  });
}

void Core::screenModeOverStatusline(std::string_view id, std::string_view mode) {
  Result<store::Session> s = st_->Sessions.Get(ctx_, id);
  if (!s) return;
  std::shared_ptr<tile> t = liveTile(*s);
  if (!t || !t->tui) return;
  const auto* watcher = dynamic_cast<const agents::ModeWatcher*>(t->tui.get());
  if (!watcher || !watcher->WatchScreenMode()) return;
  const std::string footer = t->tui->ScreenMode(screenRows(*t));
  if (!footer.empty() && footer != mode) observeTileMode(id, footer, "screen over statusline", tclock_->Now().UTC());
}

}  // namespace keplo::core
