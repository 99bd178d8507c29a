// The quit guard: what quitting would lose, the question to the page, and
// the user's answer.
#include "core/quitguard/service.h"

#include <utility>

#include "base/format.h"
#include "core/contract/errors.h"

namespace keplo::core::quitguard {

namespace {

bool quitShellRunning(const contract::SessionView& v) {
  for (const auto& t : v.backgroundTasks) {
    if (t.kind == "shell" && t.status == "running") return true;
  }
  return false;
}

// Not closed, idle or done, with a shell task still running.
bool quitShellAfterTurn(const contract::SessionView& v) {
  return v.status != "closed" && (v.badge.kind == "idle" || v.badge.kind == "done") && quitShellRunning(v);
}

}  // namespace

bool runningForShellsOnly(const contract::SessionView& v) {
  if (v.status != "complete" || v.badge.kind != "running" || v.badge.reason.value_or("") != "background") return false;
  for (const auto& s : v.subagents) {
    if (s.status == "working") return false;
  }
  for (const auto& w : v.workflows) {
    if (w.status == "running") return false;
  }
  for (const auto& t : v.backgroundTasks) {
    if (t.kind == "mcp" && t.status == "running") return false;
  }
  return quitShellRunning(v);
}

Service::Service(Neighbours n) : n_(std::move(n)) {
  if (!n_.clock) n_.clock = RealClock::Shared();
}

Time Service::now() const { return n_.clock->Now(); }

std::vector<contract::SessionView> Service::tiled() {
  std::vector<contract::SessionView> out;
  if (!n_.liveSessions) return out;
  Result<std::vector<contract::SessionView>> all = n_.liveSessions();
  if (!all) return out;
  for (contract::SessionView& v : *all) {
    if (v.tileId && !v.tileId->empty()) out.push_back(std::move(v));
  }
  return out;
}

std::vector<contract::QuitSession> Service::busySessions() {
  std::vector<contract::QuitSession> out;
  for (const contract::SessionView& v : tiled()) {
    bool waits = v.status == "working" || v.status == "pending";
    bool process = !waits && (runningForShellsOnly(v) || quitShellAfterTurn(v));
    if (!waits && !process) continue;
    out.push_back(contract::QuitSession{
        .id = v.id, .agent = v.agent, .title = v.title.value_or(""), .status = v.status, .process = process});
  }
  return out;
}

bool Service::agentsWorking() {
  for (const contract::SessionView& v : tiled()) {
    if (v.status == "working" || v.badge.kind == "running" || quitShellAfterTurn(v)) return true;
  }
  return false;
}

std::vector<contract::UnsavedEditor> Service::unsavedEditors() {
  std::lock_guard lock(mu_);
  return editors_;
}

Error Service::SetUnsavedEditors(const std::vector<contract::UnsavedEditor>& editors) {
  for (const contract::UnsavedEditor& e : editors) {
    if (e.projectId.empty() || e.path.empty()) {
      return contract::Coded(contract::code::kInvalidArgument, "an unsaved editor needs a project and a path");
    }
  }
  {
    std::lock_guard lock(mu_);
    editors_ = editors;
  }
  Logf(n_.log, "quit: %d editors have unsaved changes", editors.size());
  return {};
}

std::pair<contract::QuitRequest, bool> Service::quitRequest() {
  contract::QuitRequest r;
  for (contract::QuitSession& s : busySessions()) r.sessions.push_back(std::move(s));
  for (contract::UnsavedEditor& e : unsavedEditors()) r.editors.push_back(std::move(e));
  if (n_.openTransactions) {
    for (contract::QuitDbConsole& c : n_.openTransactions()) r.dbConsoles.push_back(std::move(c));
  }
  bool any = !r.sessions.empty() || !r.editors.empty() || !r.dbConsoles.empty();
  if (any && n_.readyUpdateVersion) r.updateVersion = n_.readyUpdateVersion();
  return {std::move(r), any};
}

bool Service::BlockQuit() {
  if (confirmed_.load()) return false;
  restartAfter_.store(false);
  auto [req, any] = quitRequest();
  if (!any) return false;
  int64_t at = now().UnixNano();
  int64_t prev = askedAt_.exchange(at);
  if (prev != 0 && at - prev < kAskAgainWindow.count()) {
    Logf(n_.log, "quit: asked again within %s; quitting without an answer", DurationString(kAskAgainWindow));
    confirmed_.store(true);
    return false;
  }
  Logf(n_.log,
       "quit: %d sessions in tiles work or wait, %d editors have unsaved changes, %d database transactions are "
       "open; asking first",
       req.sessions.size(), req.editors.size(), req.dbConsoles.size());
  if (n_.showWindow) n_.showWindow();
  if (n_.emit) n_.emit(req);
  return true;
}

void Service::ConfirmQuit() {
  confirmed_.store(true);
  Logf(n_.log, "quit: confirmed");
  if (restartAfter_.exchange(false)) {
    Error err = n_.installUpdate ? n_.installUpdate() : Error::New("updates are not available");
    if (!err) return;
    Logf(n_.log, "quit: the update did not restart; quitting: %v", err);
  }
  if (n_.quit) n_.quit();
}

bool Service::askBeforeUpdate() {
  if (confirmed_.load()) return false;
  if (!n_.updateWaiting || !n_.updateWaiting()) return false;
  contract::QuitRequest req = quitRequest().first;
  if (req.editors.empty()) return false;
  restartAfter_.store(true);
  Logf(n_.log, "update: %d editors have unsaved changes; asking first", req.editors.size());
  if (n_.emit) n_.emit(req);
  return true;
}

}  // namespace keplo::core::quitguard
