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
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "mcpshare/mcpshare.h"

namespace keplo::core::mcpshare {

struct Neighbours {
  LogFunc log;
  // The environment the servers start from ("NAME=value" entries).
  std::function<std::vector<std::string>()> baseEnv;
  // The pool's options other than log and spawn (tests: a fake clock).
  keplo::mcpshare::Options pool;
};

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
  // Ends every shared server; later acquisitions fail.
  void closeAll();

 private:
  Neighbours n_;
  mutable std::mutex mu_;  // pool_, closed_
  std::shared_ptr<keplo::mcpshare::Pool> pool_;
  bool closed_ = false;
  std::shared_ptr<keplo::mcpshare::Pool> pool() const;
};

}  // namespace keplo::core::mcpshare
