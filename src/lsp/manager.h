// The language-server manager: at most one server process per project root
// and server id (an instance), reached by the editor through a channel of its
// own; processes started in their own process group after any crash
// back-off, fed in order (queued until they run), read frame by frame, shut
// down when retired; crash counting and halting, idle stops, memory limits.
//
// Thread-safety: every method may be called from any thread. One mutex `mu_`
// guards the maps and every field of instances and channels except an
// instance's standard-input writer (its own `wmu`). Every operation decides
// under `mu_` and collects its follow-up actions (callbacks, pipe writes, task
// starts) in a list run in order after releasing it: no callback and no pipe
// write ever runs under `mu_`. Lock order: a channel's `smu`, `mu_`, `wmu`.
//
// Lifetime: build with NewManager. Every task holds the manager and its
// instance, so Stop may return (after its bounded wait) while a task still
// runs without anything being freed under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "lsp/installer.h"
#include "lsp/schemaset.h"
#include "proctree/proctree.h"

namespace keplo::lsp {

extern const Error ErrNoChannel;         // "lsp: no such channel"
extern const Error ErrNeedsProjectCode;  // "lsp: needs this project's code"
extern const Error ErrHalted;            // "lsp: stopped until restarted"
extern const Error ErrBridgeClosed;      // "lsp: the bridge is closed"
extern const Error ErrNotJSONRPC;        // "lsp: not a JSON-RPC message"
extern const Error ErrNotPointed;        // "lsp: the server did not point to this file"

// Files outside the root a server pointed to, remembered per instance.
inline constexpr size_t kMaxReadable = 2000;

// Messages held for a server until it runs.
inline constexpr size_t kMaxQueue = 10000;

// How a root is opened.
struct Config {
  std::string PHPVersion;
  bool TypeAcquisition = false;
  bool Trusted = false;
  std::string Foreign;  // nested foreign repositories below the root, one per line
  friend bool operator==(const Config&, const Config&) = default;
};

struct Opened {
  std::string ChannelID;
  std::string RootURI;
};

// One instance as the page lists it.
struct Running {
  std::string Server;
  std::string Root;
  int PID = 0;
  uint64_t RSS = 0;
  Time Since;  // zero before the process started
  int OpenFiles = 0;
  bool Ready = false;
};

// A file outside the root, read for the editor.
struct OutsideFile {
  std::string Path;
  std::string Bytes;
  bool TooLarge = false;  // larger than the limit; then no bytes
};

struct Health {
  std::string Halted;  // "", "crashed" or "memory"
  std::string LastErr;
};

struct ManagerOptions {
  std::shared_ptr<lsp::Installer> Installer;  // required
  std::function<std::vector<std::string>()> Env;  // empty: the process environment
  LogFunc Logf;
  std::function<void(const std::string& channel, const std::string& msg)> OnMessage;
  std::function<void(const std::string& channel, const std::string& reason)> OnClosed;
  std::function<void(const std::string& server)> OnChange;
  int PID = 0;                      // 0: this process's id
  Duration IdleTimeout{};           // 10 min
  int MaxServers = 0;               // 6
  uint64_t MemoryLimit = 0;         // 2 GiB
  Duration MemoryEvery{};           // 30 s
  uint64_t TotalMemoryLimit = 0;    // 3 GiB
  Duration CrashWindow{};           // 5 min
  int MaxCrashes = 0;               // 3
  std::function<Result<uint64_t>(int pid)> RSS;  // treeRSS
  std::function<Duration(int crashes)> Backoff;  // 1 s doubled per crash, at most 32 s
  Duration StopWait{};              // 2 s
  SchemaExtractFunc Schemas;        // the schema catalog's extraction; empty: UnbuiltSchemaExtract
};

// The default back-off: 1 s × 2^min(n−1, 5).
Duration defaultBackoff(int n);

// Whether an environment variable's name marks it as secret.
bool secretEnvName(std::string_view name);

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  struct Instance;
  struct Channel;

  // Use NewManager.
  explicit Manager(ManagerOptions opts);
  ~Manager();

  Result<Opened> Open(std::string_view root, std::string_view server) { return OpenWith(root, server, {}); }
  Result<Opened> OpenWith(std::string_view root, std::string_view server, Config cfg);
  Error Close(std::string_view channel);
  // Hands one editor message to the channel's server: requests get ids of
  // the manager's own and their answers go back with the editor's id,
  // document opens and closes are counted, and the server's answer to
  // initialize marks it ready.
  // A text starting with "[" is a batch, handled message by message.
  Error Send(std::string_view channel, std::string_view msg);
  // A regular file outside the root that the channel's server named in a
  // location answer, read up to largest bytes.
  Result<OutsideFile> ReadOutside(std::string_view channel, std::string_view uri, int64_t largest);

  void Restart(std::string_view server);
  void RestartRoot(std::string_view root, std::string_view server);
  void RestartTree(std::string_view folder, std::string_view server);
  void StopServer(std::string_view server, std::string_view reason);
  // Retires everything and waits for the tasks at most 3 × StopWait + 1 s.
  void Stop();

  int ReleaseIdle();
  std::vector<lsp::Running> Running();
  lsp::Health Health(std::string_view server);
  uint64_t MemoryLimit(const Server& srv) const;

  const ManagerOptions& options() const { return opts_; }

 private:
  friend std::shared_ptr<Manager> NewManager(ManagerOptions opts);
  using Actions = std::vector<std::function<void()>>;
  using Key = std::pair<std::string, std::string>;  // root, server id
  struct HealthRec {
    std::vector<std::chrono::steady_clock::time_point> crashes;
    std::string halted;
    std::chrono::steady_clock::time_point nextStart{};
    std::string lastErr;
  };

  static void run(Actions& acts);
  void go(std::function<void()> fn);
  void log(std::string_view line) const;

  void stopLocked(std::shared_ptr<Instance> inst, const std::string& reason, Actions& acts);
  void detachLocked(std::shared_ptr<Channel> ch, const std::string& reason, Actions& acts);
  void evictLocked(const Key& key, Actions& acts);
  void sendLocked(const std::shared_ptr<Instance>& inst, std::string msg, Actions& acts);
  Error sendOne(const std::shared_ptr<Channel>& ch, nlohmann::ordered_json j, std::string_view raw);
  void noteReadableLocked(Instance& inst, const std::vector<std::string>& uris);
  void armIdleLocked(const std::shared_ptr<Instance>& inst);
  bool currentLocked(const std::shared_ptr<Instance>& inst) const;

  void spawn(std::shared_ptr<Instance> inst, Duration delay);
  Result<keplo::Command> command(const Instance& inst);
  void fail(const std::shared_ptr<Instance>& inst, const std::string& text);
  void flush(const std::shared_ptr<Instance>& inst);
  void write(const std::shared_ptr<Instance>& inst, const std::string& msg);
  void readLoop(std::shared_ptr<Instance> inst, int fd);
  void fromServer(const std::shared_ptr<Instance>& inst, const std::string& body, Actions& acts);
  void shutdown(std::shared_ptr<Instance> inst);
  void waitExit(std::shared_ptr<Instance> inst);
  void watchMemory();
  void boundTotalMemory();

  ManagerOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // with mu_: closed_, stopping, exited, answers
  std::map<Key, std::shared_ptr<Instance>> insts_;
  std::map<std::string, std::shared_ptr<Channel>, std::less<>> chans_;
  std::map<Key, HealthRec> health_;
  bool closed_ = false;

  std::mutex wg_mu_;
  std::condition_variable wg_cv_;
  int wg_ = 0;
};

std::shared_ptr<Manager> NewManager(ManagerOptions opts);

// The safe mode's checks and substitutions.
using SafeVars = std::map<std::string, std::string>;
Error checkSafeInstall(const std::optional<SafeMode>& safe, const SafeVars& vars);
std::map<std::string, std::string> safeSettings(const std::map<std::string, std::string>& settings,
                                                const std::optional<SafeMode>& safe, const SafeVars& vars);
std::string safeInitOptions(const std::string& options, const std::optional<SafeMode>& safe, const SafeVars& vars);

}  // namespace keplo::lsp
