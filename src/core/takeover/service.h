// Taking over a session that runs outside the application: which take-over
// is possible (resume in a tile, stop the outside process then resume, fork,
// or why not), and performing one. Stopping signals the recorded process
// only after its identity was verified, marks it as stopped by the user
// first, and waits a bounded time for it to end.
//
// The service reaches the rest of the hub only through Neighbours.
//
// Thread-safety: no state of its own; calls may run in parallel. A stop
// blocks its caller for up to stopWait, polling every 100 ms, holding no
// lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agents/agents.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "core/contract/launch.h"
#include "core/contract/sessions.h"
#include "json/record.h"
#include "store/session.h"

namespace keplo::store {
class Store;
}

namespace keplo::core::takeover {

struct TakeOverRequest {
  std::string sessionId;
  std::string mode;  // "resume", "fork" or "stop"
  std::string prompt;
  std::string fenrowId;  // empty: the source session's fenrow
  contract::LaunchControls controls;
};
KEPLO_RECORD(TakeOverRequest, (), (sessionId, mode, prompt, fenrowId, controls));

struct TakeoverOptions {
  std::string sessionId;
  bool processAlive = false;
  bool canResume = false;
  bool canStop = false;
  bool canFork = false;
  std::string blocked;  // empty or a reason code
};
KEPLO_RECORD(TakeoverOptions, (), (sessionId, processAlive, canResume, canStop, canFork, blocked));

// What a process checker says about a recorded pid and start time.
enum class Identity { kGone, kUnconfirmed, kConfirmed };

struct Neighbours {
  store::Store* store = nullptr;
  LogFunc log;  // empty: no take-over line is written
  std::function<agents::AdapterPtr(std::string_view agent)> adapter;  // none: nullptr
  // Whether the session runs in a live tile of the application.
  std::function<bool(const store::Session& s)> inTile;
  // Whether pid runs and started at start_ms.
  std::function<bool(const Context& ctx, int64_t pid, int64_t start_ms)> alive;
  // Whether pid (started at start_ms) still runs the agent's session.
  std::function<Identity(const Context& ctx, std::string_view agent, int64_t pid, int64_t start_ms,
                         std::string_view native_id)>
      verify;
  // The session state service ignores the process's events for a while.
  std::function<void(int64_t pid, int64_t start_ms)> stoppedProcess;
  // Asks the process to stop (SIGTERM) when it is still the one started at start_ms.
  std::function<Error(int64_t pid, int64_t start_ms)> terminate;
  // Resumes the stored session in a new tile, adopted as the application's.
  std::function<Result<contract::SessionView>(const Context& ctx, const TakeOverRequest& r, const store::Session& s,
                                              std::string_view prompt)>
      resume;
  // Forks the stored session into a new session.
  std::function<Result<contract::SessionView>(const Context& ctx, const agents::AdapterPtr& a,
                                              const TakeOverRequest& r, const store::Session& s,
                                              std::string_view prompt)>
      fork;
  // The hub's context: once it ends, a waiting stop gives up.
  Context hub;
  std::function<Time()> now;  // empty: the real clock
  Duration stopWait{};        // <= 0: 5 s
  Duration poll{};            // <= 0: 100 ms
};

inline constexpr int64_t kMaxPromptChars = 2'000'000;

class Service {
 public:
  explicit Service(Neighbours n);

  Result<TakeoverOptions> GetTakeoverOptions(const Context& ctx, std::string_view session_id);
  // takeOver, then one line in the log.
  Result<contract::SessionView> TakeOverSession(const Context& ctx, const TakeOverRequest& r);
  Result<contract::SessionView> takeOver(const Context& ctx, const TakeOverRequest& r);

  // Whether the session's agent process is taken to run: never for a closed
  // session; always when no pid and start time are recorded.
  bool externalAlive(const Context& ctx, const store::Session& s);
  // Stops the session's outside process: success when it is gone.
  Error stopExternal(const Context& ctx, const store::Session& s);

 private:
  Time now() const;
  Neighbours n_;
};

// Empty, "no_resume" or "transcript_gone".
std::string resumeBlock(const agents::Adapter& a, const store::Session& s);
// The same verdict as a coded error; none when empty.
Error resumeBlockErr(const agents::Adapter& a, const store::Session& s);

}  // namespace keplo::core::takeover
