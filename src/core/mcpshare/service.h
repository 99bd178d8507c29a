// The hub's shared MCP servers: one pool, made on the first acquisition (the
// first launch that shares a server), released on memory pressure and
// closed when the hub stops.
//
// The service reaches the rest of the hub only through Neighbours, which the
// hub fills at construction; it includes no hub header.
//
// Thread-safety: every method may be called from any thread; mu_ guards the
// pool's making and closing, never a pool call.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "mcpshare/mcpshare.h"
#include "memory/env.h"

namespace keplo::core::mcpshare {

struct Neighbours {
  LogFunc log;
  // The environment the servers start from ("NAME=value" entries).
  std::function<std::vector<std::string>()> baseEnv;
  // The pool's options other than log and spawn (tests: a fake clock).
  keplo::mcpshare::Options pool;
  // The machine's memory environment (the user's home and the agents'
  // configuration files, from the hub's agent environment).
  std::function<memory::Env()> memoryEnv;
  // Whether the user turned sharing on (read at each launch).
  std::function<bool()> sharedOn;
  // The folder the share files go into ("mcp" below it).
  std::string dataDir;
  // The MCP servers a fenrow denies to an agent.
  std::function<std::vector<std::string>(std::string_view fenrow_id, std::string_view agent)> denied;
  // The full path of a program on the PATH of a launch environment; empty
  // when there is none.
  std::function<std::string(const std::vector<std::string>& env, std::string_view name)> lookPath;
  // How long a launch waits for its servers; <= 0: 5 s.
  Duration wait{};
};

// Whether a server may be shared, by its name alone.
bool mcpShareable(std::string_view name);
// Expands ${NAME} and ${NAME:-default} from env (the last entry wins); the
// flag says whether everything could be expanded.
std::pair<std::string, bool> mcpExpand(std::string_view text, const std::vector<std::string>& env);
// Whether a server depends on the session's working folder.
bool mcpCwdBound(const memory::UserMCPServer& s, const std::vector<std::string>& env);
// The pool's description of a server, or nothing when it cannot be shared.
std::optional<keplo::mcpshare::ServerSpec> mcpShareSpec(
    const memory::UserMCPServer& s, const std::vector<std::string>& env, std::string_view home,
    const std::function<std::string(const std::vector<std::string>&, std::string_view)>& look_path);

class Service {
 public:
  explicit Service(Neighbours n);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // A client of the described server, shared: the bridge's URL, a bearer token
  // and the release. Fails after closeAll.
  Result<keplo::mcpshare::Acquired> acquire(const keplo::mcpshare::ServerSpec& spec);
  // A memory-pressure level: anything but "normal" stops every server
  // without clients. Returns how many were stopped.
  int onMemoryPressure(std::string_view level);
  // Stops key's server at once when it has no clients (its launch gave up).
  bool stopIfIdle(std::string_view key);
  keplo::mcpshare::Stats stats() const;
  // Ends every launch's shares and every shared server; later acquisitions
  // fail and later launches share nothing.
  void closeAll();

  // The launch hook: shares the user's eligible stdio servers into a Claude
  // Code launch through the pool's bridge and returns the command to start.
  // Any failure returns cmd unchanged (the agent then starts its own
  // servers). cwd is the session's folder, account_dir the account's
  // configuration folder (empty: the default one).
  agents::Command attach(const agents::Adapter& a, std::string_view tile_id, agents::Command cmd,
                         std::string_view cwd, std::string_view account_dir, std::string_view fenrow_id,
                         const std::vector<std::string>& env);
  // Releases what a launch holds and removes its share file; once per launch.
  void end(std::string_view tile_id);
  // " mcpShared=%d mcpClients=%d" for the memory log line.
  std::string statsText() const;

 private:
  struct launchShare {
    std::string file;
    std::vector<std::function<void()>> releases;
  };
  Neighbours n_;
  mutable std::mutex mu_;  // pool_, closed_, tiles_
  std::shared_ptr<keplo::mcpshare::Pool> pool_;
  bool closed_ = false;
  std::map<std::string, launchShare, std::less<>> tiles_;
  std::shared_ptr<keplo::mcpshare::Pool> pool() const;
  // The pool, made on first use; null once closed.
  std::shared_ptr<keplo::mcpshare::Pool> sharedPool();
  void logf(std::string line) const;
};

}  // namespace keplo::core::mcpshare
