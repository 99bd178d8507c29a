// Terminal panels: menus the agent draws for a slash command and the output
// (or refusal) of a local command, recognised on each observed screen, kept
// per tile, announced with "session:panel", read, dismissed and driven with
// named keys by the page, and closed with Esc before controls are typed.
//
// panelMu is a leaf: taken after the screen was read, never across an
// adapter call, a key write, a wait or an event.
#include "base/format.h"
#include "core/core.h"
#include "core/pageerr/errors.h"
#include "store/store.h"

namespace keplo::core {

namespace {

const agents::PanelReader* panelReader(const tile& t) {
  return dynamic_cast<const agents::PanelReader*>(t.tui.get());
}

// The newest refusal line of the command, when there are more than before.
std::string newRefusal(const tile& t, const agents::ScreenRows& rows, std::string_view cmd, int before) {
  const auto* rr = dynamic_cast<const agents::CommandRefusalReader*>(t.tui.get());
  if (rr == nullptr || cmd.empty()) return "";
  std::vector<std::string> lines = rr->CommandRefusals(rows, cmd);
  if (static_cast<int>(lines.size()) > before) return lines.back();
  return "";
}

}  // namespace

void Core::noteSentPrompt(tile& t, std::string_view text) {
  if (panelReader(t) == nullptr) return;
  const std::string cmd = slashCommand(text).value_or("");
  int count = 0;
  if (!cmd.empty()) {
    if (const auto* rr = dynamic_cast<const agents::CommandRefusalReader*>(t.tui.get())) {
      count = static_cast<int>(rr->CommandRefusals(screenRows(t), cmd).size());
    }
  }
  bool dropped = false;
  {
    std::lock_guard lock(t.panelMu);
    t.cmd = cmd;
    t.refusedBefore = count;
    if (t.panel && t.panel->kind == contract::panelkind::kOutput) {
      t.panel.reset();
      dropped = true;
    }
  }
  if (dropped) {
    const std::string session = sessions_->TileOf(t.id);
    if (!session.empty()) emit("session:panel", contract::SessionPanelUpdate{.sessionId = session});
  }
}

void Core::observePanel(tile& t, const agents::ScreenRows& rows) {
  const agents::PanelReader* pr = panelReader(t);
  if (pr == nullptr) return;
  if (const auto* sc = dynamic_cast<const agents::ScreenScroller*>(t.tui.get()); sc && sc->ScreenScrolled(rows)) return;
  std::string cmd;
  int before;
  std::optional<contract::SessionPanel> p;
  {
    std::lock_guard lock(t.panelMu);
    cmd = t.cmd;
    before = t.refusedBefore;
    p = t.panel;
  }
  std::optional<contract::SessionPanel> n;
  if (std::vector<std::string> menu = pr->ScreenPanel(rows); !menu.empty()) {
    n = contract::SessionPanel{.kind = contract::panelkind::kMenu, .command = cmd, .rows = json::List(std::move(menu))};
  } else if (std::string line = newRefusal(t, rows, cmd, before); !line.empty()) {
    n = contract::SessionPanel{
        .kind = contract::panelkind::kOutput, .command = cmd, .rows = {std::move(line)}, .refused = true};
  } else if (p && p->refused && p->command == cmd) {
    n = p;
  } else if (!cmd.empty() && pr->LocalOutputCommand(cmd)) {
    if (std::vector<std::string> out = pr->CommandOutput(rows, cmd); !out.empty()) {
      n = contract::SessionPanel{.kind = contract::panelkind::kOutput, .command = cmd, .rows = json::List(std::move(out))};
    } else if (p && p->kind == contract::panelkind::kOutput) {
      n = p;
    }
  }
  if (n == p) return;
  {
    std::lock_guard lock(t.panelMu);
    t.panel = n;
  }
  if (!n) {
    logf("panel: tile=%s closed", t.id);
  } else if (!p || p->kind != n->kind) {
    logf("panel: tile=%s kind=%s rows=%d", t.id, n->kind, n->rows.size());
  }
  const std::string session = sessions_->TileOf(t.id);
  if (!session.empty()) emit("session:panel", contract::SessionPanelUpdate{.sessionId = session, .panel = n});
}

std::pair<bool, std::string> Core::menuOpen(tile& t) {
  const agents::PanelReader* pr = panelReader(t);
  if (pr == nullptr || pr->ScreenPanel(screenRows(t)).empty()) return {false, ""};
  std::lock_guard lock(t.panelMu);
  return {true, t.cmd};
}

Result<contract::OptSessionPanel> Core::GetSessionPanel(std::string sessionId) {
  Result<store::Session> s = st_->Sessions.Get(ctx_, sessionId);
  if (!s) return Fail(mapErr(s.error()));
  std::shared_ptr<tile> t = liveTile(*s);
  if (!t) return contract::OptSessionPanel{};
  std::lock_guard lock(t->panelMu);
  return t->panel;
}

Result<void> Core::DismissSessionPanel(std::string sessionId) {
  Result<store::Session> s = st_->Sessions.Get(ctx_, sessionId);
  if (!s) return Fail(mapErr(s.error()));
  std::shared_ptr<tile> t = liveTile(*s);
  if (!t) return {};
  {
    std::lock_guard lock(t->panelMu);
    if (!t->panel || t->panel->kind != contract::panelkind::kOutput) return {};
    t->panel.reset();
  }
  emit("session:panel", contract::SessionPanelUpdate{.sessionId = s->ID});
  return {};
}

Result<void> Core::SendPanelKey(std::string sessionId, std::string key) {
  Result<std::string> bytes = panelKeyBytes(key);
  if (!bytes) return Fail(bytes.error());
  Result<store::Session> s = st_->Sessions.Get(ctx_, sessionId);
  if (!s) return Fail(mapErr(s.error()));
  std::shared_ptr<tile> t = liveTile(*s);
  if (!t) {
    if (s->Status == "closed" || s->Origin == "managed") {
      return Fail(apiError(contract::code::kSessionClosed, Sprintf("session %s has ended", s->ID)));
    }
    return Fail(apiError(contract::code::kExternalSession, Sprintf("session %s runs outside Keplo", s->ID)));
  }
  if (!menuOpen(*t).first) {
    return Fail(apiError(contract::code::kNotPending, Sprintf("session %s shows no panel", sessionId)));
  }
  if (Error err = sendKeys(*t, *bytes)) return Fail(err);
  return {};
}

Error Core::closePanel(tile& t, std::string_view prefix) {
  int presses = 0;
  while (menuOpen(t).first) {
    if (presses == 3) {
      return apiError(contract::code::kPanelOpen, Sprintf("the panel in the terminal did not close after %d esc", 3));
    }
    if (Error err = sendKeys(t, "\x1b")) return err;
    waitScreen(t, std::chrono::seconds(3), [&](const std::vector<std::string>&) { return !menuOpen(t).first; });
    ++presses;
  }
  if (presses > 0) logf("%s closed a panel with %d esc", prefix, presses);
  return {};
}

}  // namespace keplo::core
