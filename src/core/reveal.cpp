// Bringing a waiting dialog back into view: an agent whose own view the user
// scrolled back hides its dialog, so nothing on the screen can be read or
// answered. Three roads lead here: the screen observer (a scrolled view and
// no dialog known), the session service (a waiting request it cannot answer,
// through its RevealDialog and RevealStuck options) and the screen answers
// (unscroll, before any key). Only agents whose screen reader scrolls take
// part. The per-tile `revealed` id makes every road write the bottom keys at
// most once per request.
#include "base/format.h"
#include "core/core.h"
#include "core/pageerr/errors.h"

namespace keplo::core {

namespace {

constexpr Duration kStuckAfter = std::chrono::seconds(2);
constexpr Duration kBackWithin = std::chrono::seconds(2);

const agents::ScreenScroller* scrollerOf(const tile& t) {
  return dynamic_cast<const agents::ScreenScroller*>(t.tui.get());
}

}  // namespace

void Core::revealTileDialog(std::string_view tile_id) {
  Result<std::shared_ptr<tile>> t = tileByID(tile_id);
  if (!t) return;
  std::shared_ptr<tile> keep = *t;
  goBG("reveal dialog", [this, keep] { revealDialog(keep); });
}

void Core::revealDialog(const std::shared_ptr<tile>& t) {
  const agents::ScreenScroller* scroller = scrollerOf(*t);
  if (scroller == nullptr || !t->alive.load()) return;
  const std::vector<std::string> rows = screenRows(*t);
  if (!scroller->ScreenScrolled(rows) || t->tui->ScreenDialog(rows)) return;
  const std::string sid = sessions_->TileOf(t->id);
  if (sid.empty()) return;
  Result<contract::SessionView> v = sessions_->Get(ctx_, sid);
  if (!v || !v->pending || v->pending->answerable) return;
  const contract::PendingRequest& req = *v->pending;
  {
    std::lock_guard lock(t->mu);
    const bool before = t->revealed == req.id;
    t->revealed = req.id;
    if (before) return;
  }
  logf("tile: %s view scrolled up over a waiting %s; back to the bottom", t->id, req.kind);
  if (Error err = sendKeys(*t, scroller->ScrollToBottom())) logf("tile: %s scroll to the bottom: %v", t->id, err);
}

void Core::revealStuckTile(std::string_view tile_id, std::string_view request_id) {
  Result<std::shared_ptr<tile>> t = tileByID(tile_id);
  if (!t) return;
  std::shared_ptr<tile> keep = *t;
  std::lock_guard lock(revealMu_);
  const uint64_t n = ++revealSeq_;
  std::weak_ptr<Core> weak = weak_from_this();
  revealTimers_[n] = tclock_->AfterFunc(kStuckAfter, [weak, keep, n, id = std::string(request_id)] {
    std::shared_ptr<Core> self = weak.lock();
    if (!self) return;
    {
      std::lock_guard done(self->revealMu_);
      self->revealTimers_.erase(n);
    }
    if (self->ctx_.Err()) return;
    self->goBG("reveal stuck dialog", [self = self.get(), keep, id] { self->revealStuck(keep, id); });
  });
}

void Core::revealStuck(const std::shared_ptr<tile>& t, const std::string& request_id) {
  const agents::ScreenScroller* scroller = scrollerOf(*t);
  if (scroller == nullptr || !t->alive.load()) return;
  const std::vector<std::string> rows = screenRows(*t);
  if (t->tui->ScreenDialog(rows)) return;
  const std::string sid = sessions_->TileOf(t->id);
  if (sid.empty()) return;
  Result<contract::SessionView> v = sessions_->Get(ctx_, sid);
  if (!v || !v->pending || v->pending->id != request_id || v->pending->answerable) return;
  {
    std::lock_guard lock(t->mu);
    const bool before = t->revealed == request_id;
    t->revealed = request_id;
    if (before) return;
  }
  std::string why;
  if (const auto* shaper = dynamic_cast<const agents::ScreenShaper*>(t->tui.get())) {
    why = " shape=" + shaper->ScreenShape(rows) + " top=" + shaper->ScreenShapeTop(rows) +
          " miss=" + shaper->DialogMiss(rows);
  }
  std::string end;
  {
    std::lock_guard lock(t->endMu);
    end = t->screenEnd.empty() ? "other" : t->screenEnd;
  }
  logf("tile: %s no dialog on screen %s after a waiting %s (end=%s%s); back to the bottom", t->id, kStuckAfter,
       v->pending->kind, end, why);
  if (Error err = sendKeys(*t, scroller->ScrollToBottom())) logf("tile: %s scroll to the bottom: %v", t->id, err);
}

Error Core::unscroll(tile& t) {
  const agents::ScreenScroller* scroller = scrollerOf(t);
  if (scroller == nullptr || !scroller->ScreenScrolled(screenRows(t))) return {};
  if (Error err = sendKeys(t, scroller->ScrollToBottom())) return err;
  const bool back = waitScreen(t, kBackWithin, [&](const std::vector<std::string>& rows) {
    return !scroller->ScreenScrolled(rows) && t.tui->ScreenDialog(rows).has_value();
  });
  if (!back) return apiError(contract::code::kPendingChanged, "the tile's view does not come back to the dialog");
  return {};
}

}  // namespace keplo::core
