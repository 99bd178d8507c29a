// The steps of a launch's background task after the agent started, in their
// order: the late controls, ultracode, then (after the first prompt's paste)
// the check that the first prompt was submitted. Each waits for the agent's
// screen and reports problems only in the log: the launch has succeeded
// already. Also the model cache's answers for the status-line and usage
// paths, which read the cached lists only.
#include "agents/capabilities.h"
#include "agents/modelcache.h"
#include "agents/models.h"
#include "agents/screen.h"
#include "base/format.h"
#include "core/core.h"
#include "core/pageerr/errors.h"

namespace keplo::core {

namespace {

constexpr Duration kPromptWait = std::chrono::seconds(15);       // the agent's prompt before a control
constexpr Duration kFirstLook = std::chrono::seconds(15);        // the first prompt seen taken or in the box
constexpr Duration kStillInBox = std::chrono::seconds(1);        // before the one Enter
constexpr Duration kGoneAfterEnter = std::chrono::seconds(1);    // after it
constexpr Duration kLeaveBox = std::chrono::seconds(5);          // a taken prompt still drawn in the box

// The adapter of the tile's agent as the hub drives it on the screen, with
// its screen reader; none (the step does nothing) for an adapter that is no
// live agent or a tile that follows no screen.
struct liveOf {
  const agents::LiveAgent* la = nullptr;
  const agents::TUIReader* reader = nullptr;
  agents::AdapterPtr a;
};

liveOf liveAgentOf(const ports::Adapters& reg, const tile& t) {
  auto it = reg.find(t.agent);
  if (it == reg.end() || !it->second) return {};
  const auto* la = agents::AsCap<agents::LiveAgent>(it->second.get());
  const auto* reader = agents::AsCap<agents::TUIReader>(it->second.get());
  if (la == nullptr || reader == nullptr || (!t.ptyPending && !t.tui)) return {};
  return liveOf{.la = la, .reader = reader, .a = it->second};
}

}  // namespace

// ---- Late controls and ultracode

Result<bool> Core::driveControl(const std::shared_ptr<tile>& t, const agents::Adapter& a, std::string_view key,
                                std::string_view value) {
  const auto* d = agents::AsCap<agents::ControlDriver>(&a);
  if (d == nullptr) return false;
  const SteadyTime began = tclock_->Steady();
  std::unique_ptr<agents::Tile> io = tileIO(t);
  Result<bool> handled = d->DriveControl(*io, key, value);
  const bool was = handled ? *handled : true;
  if (was) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tclock_->Since(began)).count();
    logf("controls: tile=%s drive %s: %s after %dms", t->id, key, handled ? "ok" : "failed", ms);
  }
  if (!handled) return Fail(apiError(contract::code::kUnsupported, handled.error().message(), handled.error()));
  return *handled;
}

void Core::lateControlsWhenReady(const std::shared_ptr<tile>& t, std::string_view session_id,
                                 const std::vector<agents::LateControl>& controls) {
  liveOf live = liveAgentOf(reg_, *t);
  if (live.la == nullptr) return;
  if (!waitScreen(*t, kPromptWait,
                  [&](const std::vector<std::string>& rows) { return agents::PromptShown(*live.reader, rows); })) {
    logf("core: tile %s: no prompt for the launch controls", t->id);
    return;
  }
  std::string mode;
  for (const agents::LateControl& c : controls) {
    Result<bool> handled = driveControl(t, *live.a, c.Control, c.Value);
    if (!handled) {
      logf("core: tile %s: launch control %s: %v", t->id, c.Control, handled.error());
      return;
    }
    if (c.Control == "mode") mode = c.Value;
  }
  std::string id = sessions_->TileOf(t->id);
  if (id.empty()) id = std::string(session_id);
  store::Controls obs{.PermissionMode = mode, .Source = "tui", .At = clock_->Now().UTC()};
  if (Error err = sessions_->ObserveControls(ctx_, id, obs)) logf("core: %s: %v", id, err);
}

bool Core::screenUltracodeOn(tile& t, const agents::UltracodeReader& r) {
  std::optional<bool> on = r.ScreenUltracode(screenRows(t));
  return on.value_or(false);
}

void Core::ultracodeWhenReady(const std::shared_ptr<tile>& t, std::string_view session_id) {
  liveOf live = liveAgentOf(reg_, *t);
  if (live.la == nullptr) return;
  if (!waitScreen(*t, kPromptWait,
                  [&](const std::vector<std::string>& rows) { return agents::PromptShown(*live.reader, rows); })) {
    logf("core: tile %s: no prompt for ultracode", t->id);
    return;
  }
  const auto* ur = agents::AsCap<agents::UltracodeReader>(live.a.get());
  if (ur == nullptr || !screenUltracodeOn(*t, *ur)) {
    if (Error err = typeCommand(*t, *live.reader, live.la->ControlCommand("ultracode", "on"))) {
      logf("core: tile %s: ultracode: %v", t->id, err);
      return;
    }
  }
  std::string id = sessions_->TileOf(t->id);
  if (id.empty()) id = std::string(session_id);
  store::Controls obs{.Ultracode = true, .Source = "tui", .At = clock_->Now().UTC()};
  if (Error err = sessions_->ObserveControls(ctx_, id, obs)) logf("core: %s: %v", id, err);
}

// ---- The first prompt taken

void Core::confirmFirstPrompt(const std::shared_ptr<tile>& t, std::string_view text) {
  const auto* r = dynamic_cast<const agents::InputReader*>(t->tui.get());
  const std::string want = squashSpace(text);
  if (r == nullptr || want.empty()) return;
  const promptMatcher m = newPromptMatcher(text);
  auto holds = [&](std::string_view box) { return squashSpace(box) == want || m.ours(*r, box); };

  // The first look: taken (the session works), or a box that does or does
  // not hold the prompt.
  bool taken = false, in_box = false;
  const bool looked = waitScreen(*t, kFirstLook, [&](const std::vector<std::string>&) {
    if (tileWorking(*t)) {
      taken = true;
      return true;
    }
    std::optional<std::string> box = screenInput(*t, *r);
    if (!box) return false;
    in_box = holds(*box);
    return true;
  });
  // A taken prompt may still be drawn in the box for a moment (the agent
  // reports the submit before it redraws): the launch's hand-off closes once
  // the box no longer holds it, so that a prompt waiting for the first one
  // never meets it there and is refused as "the box has text".
  auto gone = [&](const std::vector<std::string>&) {
    std::optional<std::string> box = screenInput(*t, *r);
    return !box || !holds(*box);
  };
  auto leftBox = [&] {
    if (gone(screenRows(*t))) return;
    logf("core: tile %s: first prompt taken, still drawn in the prompt box", t->id);
    if (!waitScreen(*t, kLeaveBox, gone)) logf("core: tile %s: first prompt still drawn in the prompt box", t->id);
  };
  if (!looked) return;
  if (taken) return leftBox();
  if (!in_box) return;

  // Still in the box: the agent may take it by itself within a second.
  bool working = false;
  const bool moved = waitScreen(*t, kStillInBox, [&](const std::vector<std::string>& rows) {
    if (tileWorking(*t)) return working = true;
    return gone(rows);
  });
  if (!t->alive.load() || ctx_.IsDone()) return;
  if (moved) {
    if (working) leftBox();
    return;
  }

  logf("core: tile %s: first prompt still in the prompt box: submitted", t->id);
  if (Error err = sendKeys(*t, "\r")) {
    logf("core: tile %s: first prompt: %v", t->id, err);
    return;
  }
  if (!waitScreen(*t, kGoneAfterEnter, gone)) logf("core: tile %s: first prompt not submitted", t->id);
}

// ---- The model cache's answers

std::string Core::modelIDForLabel(std::string_view agent, std::string_view label) {
  std::optional<agents::ModelList> list = models().Cached(agent);
  if (!list) return "";
  return agents::ModelIDForLabel(list->models.items(), label);
}

std::string Core::cachedBilling(std::string_view agent) {
  std::optional<agents::ModelList> list = models().Cached(agent);
  if (!list) return "";
  return *list->billing;
}

}  // namespace keplo::core
