// Shared MCP servers: one running process of each of the user's stdio MCP
// servers serves every agent session whose server launch description has the same key.
//
// Acquire starts the server on first use (its own process group, a fresh
// KEPLO_RUN_ID run tag, the initialize handshake), and hands back the
// loopback bridge's URL for the server's key, a bearer token and a release
// callable. Agents reach the server over HTTP through the bridge; the
// instance routes every client's messages into the one process (ids,
// progress tokens and cancellations mapped per client session). A process
// that exits while sessions use it is restarted with back-off; without
// clients it is stopped after IdleStop, or at once on ReleaseIdle/StopIfIdle.
// Close tears everything down, process groups and run-tag strays included.
//
// Thread-safety: every operation of Pool may be called from any thread. The
// pool's lock is never held while an instance's lock is taken; no lock is
// held across spawning, the handshake, a teardown or a log call.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"

namespace keplo::mcpshare {

// How to start one server. Name is used in log lines only.
struct ServerSpec {
  std::string Name;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string Cwd;
};

// The sharing key: 16 lower-case hex digits of the SHA-256 of the server's
// length-prefixed command, arguments, environment (by name) and folder.
std::string Key(const ServerSpec& spec);

// A one-shot signal: once set it stays set.
class Event {
 public:
  void Set();
  bool IsSet() const;
  void Wait() const;
  // True when set before the deadline (steady time).
  bool WaitUntil(SteadyTime until) const;

  // Called (once) when the event is set; at once when it already is.
  void OnSet(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
  std::vector<std::function<void()>> watchers_;
};

// One started server process.
struct Proc {
  int Stdin = -1;   // write end of the server's standard input (owned)
  int Stdout = -1;  // read end of its standard output (owned)
  std::shared_ptr<Event> Done;     // set once the process exited and was waited for
  std::function<void()> Kill;      // starts the teardown once; later calls do nothing
  std::shared_ptr<Event> Settled;  // set once the teardown has finished
};

using SpawnFunc = std::function<Result<Proc>(const ServerSpec&)>;

// Starts the described server's process with env as the base environment (entries
// "NAME=value"): the server's own Env on top in name order, KEPLO_RUN_ID replaced by a
// fresh run tag; its own process group; standard error to /dev/null; no
// other descriptor inherited.
Result<Proc> Spawn(const std::vector<std::string>& env, const ServerSpec& spec);

struct Options {
  LogFunc Logf;
  Duration IdleStop{0};     // 10 min when zero or negative
  Duration InitTimeout{0};  // 30 s
  Duration BackoffMin{0};   // 1 s
  Duration BackoffMax{0};   // 30 s whenever below BackoffMin
  std::shared_ptr<const keplo::Clock> Clock;  // the system clock when null
  SpawnFunc Spawn;                            // Spawn with this process's environment when empty
};

struct Stats {
  int Servers = 0;  // instances not stopped
  int Clients = 0;  // current acquisitions
};

struct Acquired {
  std::string URL;
  std::string Token;
  std::function<void()> Release;  // does its work on the first call only
};

namespace detail {
struct PoolCore;
}

class Pool {
 public:
  explicit Pool(Options opts = {});
  // Closes the pool.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Result<Acquired> Acquire(const ServerSpec& spec);
  bool Unshareable(std::string_view key) const;
  Stats GetStats() const;
  // Stops every instance without clients ("memory pressure"); how many.
  int ReleaseIdle();
  // Stops key's instance at once when it has no clients.
  bool StopIfIdle(std::string_view key);
  // Tears everything down; waits at most 6 s for the teardowns. Later
  // acquisitions fail. A second call does nothing.
  void Close();

  // The state of key's instance ("stopped", "starting", "up", "down"), or
  // empty when there is none; for tests and logs.
  std::string State(std::string_view key) const;
  // Calls of key's instance registered as waiting for the server, and
  // client ids mapped; for tests.
  size_t Waiting(std::string_view key) const;

 private:
  std::shared_ptr<detail::PoolCore> core_;
};

}  // namespace keplo::mcpshare
