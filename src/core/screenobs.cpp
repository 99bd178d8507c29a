// What an agent tile's screen shows besides dialogs: its first-run setup and
// its live controls (mode footer, ultracode, remote control), handed to the
// session state service when they change. Runs on the tile's pump only, so
// the tile fields it keeps (firstRun, ctlSeen) need no lock.
#include "agents/capabilities.h"
#include "core/core.h"
#include "core/helpers.h"
#include "store/store.h"

namespace keplo::core {

namespace {

std::string word(const std::optional<bool>& v) {
  if (!v) return "unknown";
  return *v ? "on" : "off";
}

}  // namespace

void Core::observeFirstRun(tile& t, const std::vector<std::string>& rows) {
  const auto* reader = dynamic_cast<const agents::FirstRunReader*>(t.tui.get());
  if (reader == nullptr) return;
  const bool on = reader->ScreenFirstRun(rows);
  if (on == t.firstRun.load()) return;
  t.firstRun.store(on);
  logf("tile: %s first-run=%t", t.id, on);
  sessions_->SetTileFirstRun(ctx_, t.id, on);
}

void Core::observeScreenControls(tile& t, const std::vector<std::string>& rows) {
  std::optional<bool> ultra, remote;
  if (const auto* u = dynamic_cast<const agents::UltracodeReader*>(t.tui.get())) ultra = u->ScreenUltracode(rows);
  if (const auto* r = dynamic_cast<const agents::RemoteReader*>(t.tui.get())) remote = r->ScreenRemote(rows);
  if (!ultra && !remote) {
    observeScreenMode(t, rows);
    return;
  }
  const std::string mode = t.tui->ScreenMode(rows);
  const std::string key = Sprintf("%s|%s|%s", mode, word(ultra), word(remote));
  if (key == t.ctlSeen) return;
  const std::string session = sessions_->TileOf(t.id);
  if (session.empty()) return;  // asked again on the next screen
  t.ctlSeen = key;
  store::Controls c{.Ultracode = ultra.value_or(false),
                    .RemoteControl = remote,
                    .PermissionMode = mode,
                    .Source = "tui",
                    .At = tclock_->Now().UTC()};
  if (!ultra) {
    Result<store::Session> row = st_->Sessions.Get(ctx_, session);
    if (!row) return;
    c.Ultracode = row->Controls.Ultracode;
  }
  if (Error err = sessions_->ObserveControls(ctx_, session, c)) {
    logf("controls: session=%s footer: %v", logToken(session), err);
  }
}

void Core::observeScreenMode(tile& t, const std::vector<std::string>& rows) {
  const auto* watcher = dynamic_cast<const agents::ModeWatcher*>(t.tui.get());
  if (watcher == nullptr || !watcher->WatchScreenMode()) return;
  const std::string mode = t.tui->ScreenMode(rows);
  if (mode.empty()) {
    t.ctlSeen.clear();
    return;
  }
  const std::string key = "mode=" + mode;
  if (key == t.ctlSeen) return;
  const std::string session = sessions_->TileOf(t.id);
  if (session.empty()) return;
  t.ctlSeen = key;
  observeTileMode(session, mode, "screen", tclock_->Now().UTC());
}

}  // namespace keplo::core
