// The quit guard: before the application quits it gathers what quitting
// would lose (sessions in tiles that work or wait, the page's unsaved editor
// buffers, open database transactions); when there is any, it keeps the
// application open, shows the window and asks the page with
// "app:quit-requested". The page answers with ConfirmQuit. The same question
// is asked before an update restart while editors hold unsaved changes. The
// guard also tells the scheduler and the restore which sessions are busy.
//
// The service reaches the rest of the hub only through Neighbours.
//
// Thread-safety: BlockQuit runs on the window's thread, the page calls on
// theirs. confirmed_, restartAfter_ and askedAt_ are atomics with no common
// lock; the editors list has its own mutex. Nothing here needs the window's
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "core/contract/quit.h"
#include "core/contract/sessions.h"

namespace keplo::core::quitguard {

struct Neighbours {
  // The live sessions (those without a tile never hold a quit).
  std::function<Result<std::vector<contract::SessionView>>()> liveSessions;
  // The database consoles with an open transaction.
  std::function<std::vector<contract::QuitDbConsole>()> openTransactions;
  // Read under the update state's lock: the version of a ready update with
  // a release ("" when none), and whether a ready update is not installed
  // yet.
  std::function<std::string()> readyUpdateVersion;
  std::function<bool()> updateWaiting;
  // Installs the ready update and starts the new build; returns only on
  // failure (or when nothing had to be done).
  std::function<Error()> installUpdate;
  // The window.
  std::function<void()> showWindow;
  std::function<void()> quit;
  std::function<void(const contract::QuitRequest&)> emit;
  std::shared_ptr<const Clock> clock;  // empty: the real clock
  LogFunc log;
};

// A second quit attempt within this window after the question quits.
inline constexpr Duration kAskAgainWindow = 15 * kSecond;

// Running only for its background shells: the turn is complete, the badge
// is running for background work, no subagent works, no workflow runs, no
// MCP call runs, and a shell task runs.
bool runningForShellsOnly(const contract::SessionView& v);

class Service {
 public:
  explicit Service(Neighbours n);

  // True keeps the application open (the page is asked); false lets it quit.
  bool BlockQuit();
  // The user agreed: installs a ready update when one was waiting for this
  // answer, else (or when that fails) quits.
  void ConfirmQuit();
  // Asked before an update installs and restarts: true while the page is
  // being asked about unsaved editors.
  bool askBeforeUpdate();
  // The page's modified editor buffers; an entry without a project or a
  // path refuses the whole list (invalid_argument) and keeps the previous.
  Error SetUnsavedEditors(const std::vector<contract::UnsavedEditor>& editors);

  // Sessions in tiles that work or wait.
  std::vector<contract::QuitSession> busySessions();
  // Whether any session in a tile works (waiting does not count).
  bool agentsWorking();
  std::vector<contract::UnsavedEditor> unsavedEditors();

 private:
  // The request and whether anything is in it.
  std::pair<contract::QuitRequest, bool> quitRequest();
  std::vector<contract::SessionView> tiled();
  Time now() const;

  Neighbours n_;
  std::atomic<bool> confirmed_{false};
  std::atomic<bool> restartAfter_{false};
  std::atomic<int64_t> askedAt_{0};  // Unix ns of the last held quit, 0: never
  std::mutex mu_;                    // guards editors_
  std::vector<contract::UnsavedEditor> editors_;
};

}  // namespace keplo::core::quitguard
