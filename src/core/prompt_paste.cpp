// Pasting or typing a prompt into a live agent tile: one bracketed paste and
// a separate Enter, the confirmation that the agent took it (its hook
// reported the prompt, or the box stayed blank for 300 ms), at most two
// resubmits, then the held prompt the page can submit later with Enter
// only. Agents whose box cannot be read get a blind paste.
//
// Locks: the tile's sendMu for a whole delivery, then inputMu for each
// write together with the target and box checks right before it.
#include "agents/launch.h"
#include "base/format.h"
#include "base/text.h"
#include "core/core.h"
#include "core/pageerr/errors.h"
#include "core/helpers.h"
#include "store/store.h"

namespace keplo::core {

namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

std::string pasteBytes(std::string_view text) {
  std::string out(kPasteStart);
  out += agents::PasteSafe(text);
  out += kPasteEnd;
  return out;
}

std::string millis(Duration d) {
  return Sprintf("%dms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

bool Core::outputQuiet(tile& t, Duration d) {
  const int64_t last = t.lastOut.load();
  return last == 0 || tclock_->Now().UnixNano() - last >= d.count();
}

bool Core::tileWorking(tile& t) {
  const std::string session = sessions_->TileOf(t.id);
  if (session.empty()) return false;
  Result<contract::SessionView> v = sessions_->Get(ctx_, session);
  return v && v->status == "working";
}

void Core::awaitFreshBox(tile& t, const agents::InputReader& r) {
  if (!t.resumed || screenInput(t, r)) return;
  const SteadyTime until = tclock_->Steady() + (kFreshBoxWithin - tclock_->Now().Sub(t.created));
  while (t.alive.load() && tclock_->Steady() < until) {
    if (t.tui && t.tui->ScreenDialog(screenRows(t))) return;
    if (screenInput(t, r) && outputQuiet(t, kFreshBoxQuiet)) return;
    if (!sleepCtx(kScreenPoll)) return;
  }
}

void Core::waitQuiet(tile& t) {
  if (tileWorking(t)) return;
  const SteadyTime until = tclock_->Steady() + kQuietWait;
  while (tclock_->Steady() < until) {
    if (outputQuiet(t, kQuietNeeded)) return;
    if (!sleepCtx(kScreenPoll)) return;
  }
}

void Core::awaitStartScreen(tile& t) {
  if (!t.tui) return;
  SteadyTime until = tclock_->Steady() + std::chrono::seconds(5);
  bool logged = false;
  while (t.alive.load()) {
    const std::vector<std::string> rows = screenRows(t);
    if (std::optional<agents::Dialog> d = t.tui->ScreenDialog(rows)) {
      if (!logged) logf("core: tile %s: first prompt waits for the %s dialog", t.id, d->Kind);
      logged = true;
      until = tclock_->Steady() + std::chrono::seconds(5);
    } else {
      bool text = false;
      for (const std::string& row : rows) text = text || !TrimSpace(row).empty();
      if ((text && outputQuiet(t, kFreshBoxQuiet)) || tclock_->Steady() > until) return;
    }
    if (!sleepCtx(kScreenPoll)) return;
  }
}

Error Core::writeGuarded(tile& t, std::string_view session_id, std::string_view bytes,
                         const std::function<Error()>& check) {
  std::lock_guard lock(t.inputMu);
  if (Error err = checkPromptTarget(t, session_id)) return err;
  if (check) {
    if (Error err = check()) return err;
  }
  return writeKeysLocked(t, bytes);
}

bool Core::waitImageChips(tile& t, const agents::InputReader& r, int n, Duration limit) {
  const auto* ph = dynamic_cast<const agents::InputPlaceholders*>(&r);
  if (ph == nullptr) {
    sleepCtx(kChipsUnknown);
    return false;
  }
  const bool shown = waitScreen(t, limit, [&](const std::vector<std::string>&) {
    std::optional<std::string> box = inputBox(t, r);
    return box && ph->InputImages(*box) >= n;
  });
  if (!shown) logf("prompt: tile=%s %d image(s) not shown in the prompt box within %s", t.id, n, millis(limit));
  sleepCtx(kBeforeEnter);
  return shown;
}

Error Core::pasteSubmit(const std::shared_ptr<tile>& t, std::string_view session_id, std::string_view text) {
  const auto* r = dynamic_cast<const agents::InputReader*>(t->tui.get());
  if (r == nullptr) return pasteLegacy(*t, session_id, text);
  awaitFreshBox(*t, *r);
  if (!screenInput(*t, *r)) return pasteLegacy(*t, session_id, text);
  std::lock_guard send(t->sendMu);
  if (Error err = checkPromptTarget(*t, session_id)) return err;
  if (Error err = freeBox(*t, *r, session_id)) return err;
  waitQuiet(*t);
  promptMatcher m = newPromptMatcher(text);
  const Time start = tclock_->Now();
  if (Error err = writeGuarded(*t, session_id, pasteBytes(text), [&] { return freeBox(*t, *r, session_id); })) {
    return err;
  }
  const std::vector<std::string> paths = promptImages(text);
  if (!paths.empty()) {
    waitImageChips(*t, *r, static_cast<int>(paths.size()), imageWait(paths));
  } else {
    sleepCtx(kBeforeEnter);
  }
  if (std::optional<std::string> box = inputBox(*t, *r)) m.snap = squashSpace(*box);
  if (Error err = writeGuarded(*t, session_id, "\r", nullptr)) return err;
  return confirmSubmitted(*t, *r, session_id, text, static_cast<int>(paths.size()), m, start);
}

Error Core::pasteLegacy(tile& t, std::string_view session_id, std::string_view text) {
  std::lock_guard lock(t.inputMu);
  if (Error err = checkPromptTarget(t, session_id)) return err;
  if (Error err = writeKeysLocked(t, pasteBytes(text))) return err;
  sleepPlain(kBeforeEnter);
  if (Error err = checkPromptTarget(t, session_id)) return err;
  return writeKeysLocked(t, "\r");
}

Error Core::typeSubmit(const std::shared_ptr<tile>& t, std::string_view session_id, std::string_view text) {
  const auto* r = dynamic_cast<const agents::InputReader*>(t->tui.get());
  if (r == nullptr) return typeLine(*t, session_id, text, nullptr);
  awaitFreshBox(*t, *r);
  if (!screenInput(*t, *r)) return typeLine(*t, session_id, text, nullptr);
  std::lock_guard send(t->sendMu);
  if (Error err = checkPromptTarget(*t, session_id)) return err;
  if (Error err = freeBox(*t, *r, session_id)) return err;
  waitQuiet(*t);
  return typeLine(*t, session_id, text, [&] { return freeBox(*t, *r, session_id); });
}

bool Core::submitProof(tile& t, const agents::InputReader& r, std::string_view session_id, Time start,
                       Duration window) {
  const SteadyTime until = tclock_->Steady() + window;
  bool blank = false;  // a blank period runs, since blankSince
  SteadyTime blankSince{};
  for (;;) {
    if (sessions_->LastPrompt(session_id) > start) return true;
    std::optional<std::string> box = inputBox(t, r);
    const SteadyTime now = tclock_->Steady();
    if (box && TrimSpace(*box).empty()) {
      if (!blank) blankSince = now;
      blank = true;
      if (now - blankSince >= kBlankProof) return true;
    } else {
      blank = false;
    }
    if (now > until || !t.alive.load()) return false;
    if (!sleepCtx(kScreenPoll)) return false;
  }
}

Error Core::confirmSubmitted(tile& t, const agents::InputReader& r, std::string_view session_id,
                             std::string_view text, int images, const promptMatcher& m, Time start) {
  const Duration window = std::min<Duration>(kProofBase + images * kProofPerImage, kProofMax);
  const std::string who = logToken(session_id);
  for (int resubmits = 0;;) {
    if (submitProof(t, r, session_id, start, window)) {
      t.held.set(nullptr);
      return {};
    }
    std::optional<std::string> box = waitBox(t, r, kBoxWait);
    if (!box) {
      if (Error err = checkPromptTarget(t, session_id)) return err;
    }
    if (!box || !m.ours(r, *box)) {
      logf("prompt: session=%s unconfirmed (%s)", who, box ? "the box holds other text" : "no box on screen");
      t.held.set(nullptr);
      return {};
    }
    if (resubmits == 2) {
      t.held.set(std::make_shared<const heldPrompt>(heldPrompt{.m = m, .text = std::string(text), .since = start}));
      logf("prompt: session=%s not submitted after %d resubmits: it stays in the prompt box", who, resubmits);
      return apiError(contract::code::kPromptNotSubmitted,
                      Sprintf("session %s did not take the message: it is still in its input box", session_id));
    }
    if (resubmits == 1 && !sleepCtx(kSecondResubmit)) return {};
    ++resubmits;
    logf("prompt: session=%s resubmit n=%d", who, resubmits);
    bool changed = false;
    Error err = writeGuarded(t, session_id, "\r", [&]() -> Error {
      std::optional<std::string> now = inputBox(t, r);
      if (now && m.ours(r, *now)) return {};
      changed = true;
      return apiError(contract::code::kInternal, "the input box no longer holds the prompt");
    });
    if (changed) {
      logf("prompt: session=%s resubmit stopped: the box changed", who);
      return {};
    }
    if (err) return err;
  }
}

Result<Core::heldTargetOf> Core::heldTarget(std::string_view session_id) {
  Result<store::Session> s = st_->Sessions.Get(ctx_, session_id);
  if (!s) return Fail(mapErr(s.error()));
  std::shared_ptr<tile> t = liveTile(*s);
  if (!t) {
    if (s->Status == "closed" || s->Origin == "managed") {
      return Fail(apiError(contract::code::kSessionClosed, Sprintf("session %s has ended", s->ID)));
    }
    return Fail(apiError(contract::code::kExternalSession, Sprintf("session %s runs outside Keplo", s->ID)));
  }
  const auto* r = dynamic_cast<const agents::InputReader*>(t->tui.get());
  return heldTargetOf{.t = t, .r = r, .s = std::move(*s)};
}

Result<contract::HeldPrompt> Core::GetHeldPrompt(std::string sessionId) {
  Result<heldTargetOf> ht = heldTarget(sessionId);
  if (!ht) return Fail(ht.error());
  tile& t = *ht->t;
  std::shared_ptr<const heldPrompt> h = t.held.get();
  if (!h || ht->r == nullptr) return contract::HeldPrompt{};
  if (sessions_->LastPrompt(ht->s.ID) > h->since) {
    t.held.dropIf(h);
    return contract::HeldPrompt{};
  }
  std::optional<std::string> box = inputBox(t, *ht->r);
  if (!box || h->m.ours(*ht->r, *box)) return contract::HeldPrompt{.held = true, .text = h->text};
  t.held.dropIf(h);
  return contract::HeldPrompt{};
}

Result<void> Core::SubmitHeldPrompt(std::string sessionId) {
  Result<heldTargetOf> ht = heldTarget(sessionId);
  if (!ht) return Fail(ht.error());
  tile& t = *ht->t;
  const std::string& id = ht->s.ID;
  if (ht->r == nullptr) {
    return Fail(apiError(contract::code::kUnsupported, Sprintf("session %s: its input box cannot be read", id)));
  }
  const agents::InputReader& r = *ht->r;
  std::lock_guard send(t.sendMu);
  std::shared_ptr<const heldPrompt> h = t.held.get();
  if (!h) return Fail(apiError(contract::code::kNotPending, Sprintf("session %s holds no unsent message", id)));
  if (sessions_->LastPrompt(id) > h->since) {
    t.held.dropIf(h);
    return {};
  }
  if (Error err = checkPromptTarget(t, id)) return Fail(err);
  std::optional<std::string> box = waitBox(t, r, kBoxWait);
  if (!box) {
    return Fail(apiError(contract::code::kPromptNotSubmitted,
                         Sprintf("session %s: its input box is not on screen; check the terminal", id)));
  }
  const std::string who = logToken(id);
  if (!h->m.ours(r, *box)) {
    logf("prompt: session=%s held message gone from the box", who);
    t.held.dropIf(h);
    return {};
  }
  logf("prompt: session=%s submit held (Enter only)", who);
  bool changed = false;
  Error err = writeGuarded(t, id, "\r", [&]() -> Error {
    std::optional<std::string> now = inputBox(t, r);
    if (now && h->m.ours(r, *now)) return {};
    changed = true;
    return apiError(contract::code::kInternal, "the input box no longer holds the prompt");
  });
  if (changed) {
    t.held.dropIf(h);
    return {};
  }
  if (err) return Fail(err);
  if (Error cerr = confirmSubmitted(t, r, id, h->text, 0, h->m, h->since)) return Fail(cerr);
  return {};
}

Error Core::paste(const std::shared_ptr<tile>& t, std::string_view text) {
  return pasteSubmit(t, sessions_->TileOf(t->id), text);
}

void Core::pasteWhenReady(const std::shared_ptr<tile>& t, std::string_view text) {
  const SteadyTime until = tclock_->Steady() + pasteWait_;
  while (!t->gotOutput.load() && tclock_->Steady() < until) {
    if (!sleepCtx(kScreenPoll)) return;
  }
  if (ctx_.IsDone()) return;
  for (;;) {
    if (!t->alive.load()) return;
    awaitStartScreen(*t);
    if (!t->alive.load()) return;
    Error err = paste(t, text);
    if (!err) return;
    const std::string code = errCode(err);
    if (code != contract::code::kPendingChanged && code != contract::code::kPanelOpen) {
      logf("core: tile %s: initial prompt: %v", t->id, err);
      return;
    }
    if (!sleepCtx(kPasteRetry)) return;
  }
}

}  // namespace keplo::core
