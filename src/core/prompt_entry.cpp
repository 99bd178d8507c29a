// Prompt entry: the page's SendPrompt through the session's input gate, the
// routing of a prompt to the live tile, to the wake of a slept session or to
// a refusal, and the target check run before every write of prompt text.
#include "agents/screen.h"
#include "base/format.h"
#include "core/core.h"
#include "core/pageerr/errors.h"
#include "core/ports/tasks.h"
#include "store/store.h"

namespace keplo::core {

namespace {

Error endedOrOutside(const store::Session& s) {
  if (s.Status == "closed" || s.Origin == "managed") {
    return apiError(contract::code::kSessionClosed, Sprintf("session %s has ended", s.ID));
  }
  return apiError(contract::code::kExternalSession, Sprintf("session %s runs outside Keplo", s.ID));
}

}  // namespace

Result<void> Core::SendPrompt(std::string sessionId, std::string text) {
  inputGate::Release release = input_.enter(sessionId);
  if (!release) {
    return Fail(apiError(contract::code::kRunInAutoBusy,
                         Sprintf("session %s is running its plan in auto; nothing was sent", sessionId)));
  }
  Error err = sendPrompt(sessionId, text);
  release();
  if (err) return Fail(err);
  return {};
}

Error Core::sendPrompt(std::string_view id, std::string_view text) {
  if (Error err = checkPrompt(text, false)) return err;
  Result<store::Session> got = st_->Sessions.Get(ctx_, id);
  if (!got) return mapErr(got.error());
  store::Session s = std::move(*got);
  std::shared_ptr<tile> t = liveTile(s);
  if (t && t->sleeping.load()) {
    awaitSleepEnd(*t);
    if (Result<store::Session> again = st_->Sessions.Get(ctx_, id)) s = std::move(*again);
    t = liveTile(s);
  }
  const bool endedWithCode = s.Status == "closed" && s.ExitCode.has_value();
  if (t && !endedWithCode) {
    if (awaitFirstPrompt(*t)) {
      if (Result<store::Session> again = st_->Sessions.Get(ctx_, id)) s = std::move(*again);
    }
    // A key sequence still in flight ends first: after an interrupt, the
    // clean-up of the prompt the agent put back into its box holds the
    // input lock, and the box is checked only once it is done.
    { std::lock_guard settled(t->inputMu); }
    if (Error err = checkPromptTarget(*t, s.ID)) return err;
    noteSentPrompt(*t, text);
    agents::AdapterPtr a;
    if (auto it = reg_.find(s.Agent); it != reg_.end()) a = it->second;
    if (typedLine(a.get(), text)) return typeSubmit(t, s.ID, text);
    return pasteSubmit(t, s.ID, text);
  }
  if (!s.SleptAt.IsZero() && s.Status == "closed") return wakeSession(s.ID, text);
  if (endedByItself(s)) return wakeSession(s.ID, text);
  return endedOrOutside(s);
}

std::shared_ptr<tile> Core::liveTile(const store::Session& s) {
  if (s.TileID.empty()) return nullptr;
  Result<std::shared_ptr<tile>> t = tileByID(s.TileID);
  if (!t) return nullptr;
  if ((*t)->kind != tile::kAgent || !(*t)->alive.load()) return nullptr;
  return *t;
}

Error Core::checkPromptTarget(tile& t, std::string_view session_id) {
  if (!session_id.empty()) {
    Result<store::Session> s = st_->Sessions.Get(ctx_, session_id);
    if (s && s->Status == "pending" && !requestGone(t)) {
      return apiError(contract::code::kPendingChanged,
                      Sprintf("session %s waits for an answer to its request; answer it first", session_id));
    }
  }
  if (t.tui) {
    const std::vector<std::string> rows = screenRows(t);
    if (std::optional<agents::Dialog> d = t.tui->ScreenDialog(rows)) {
      logf("prompt: session=%s refused: a %s dialog is on screen", session_id, d->Kind);
      sessions_->SetTileDialog(ctx_, t.id, *d);
      return apiError(contract::code::kPendingChanged, Sprintf("session %s shows a dialog; answer it first", session_id));
    }
  }
  if (menuOpen(t).first) {
    logf("prompt: session=%s refused: a panel is open", session_id);
    return apiError(contract::code::kPanelOpen,
                    Sprintf("session %s has a panel open in its terminal; answer it or press Esc first", session_id));
  }
  return {};
}

bool Core::requestGone(tile& t) {
  const auto* r = dynamic_cast<const agents::InputReader*>(t.tui.get());
  if (r == nullptr) return false;
  const std::vector<std::string> rows = screenRows(t);
  if (t.tui->ScreenDialog(rows)) return false;
  if (!screenInput(t, *r)) return false;
  return sessions_->PendingDialogGone(t.id);
}

void Core::awaitSleepEnd(tile& t) {
  const SteadyTime until = tclock_->Steady() + kSleepEndWait;
  while (t.sleeping.load() && t.alive.load() && tclock_->Steady() < until) sleepPlain(kSleepEndStep);
}

bool Core::awaitFirstPrompt(tile& t) {
  // The launch's hand-off: open while its background task still delivers the
  // first prompt; a tile started without one never waits.
  std::shared_ptr<handoff> first = t.firstPrompt;
  if (!first || first->Closed()) return false;
  logf("core: tile %s: the prompt waits for the first prompt", t.id);
  const SteadyTime until = tclock_->Steady() + kFirstPromptWait;
  while (!first->Closed() && t.alive.load()) {
    if (tclock_->Steady() >= until) {
      logf("core: tile %s: first prompt still on its way: the prompt goes anyway", t.id);
      break;
    }
    if (!sleepCtx(kScreenPoll)) break;
  }
  return true;
}

}  // namespace keplo::core
