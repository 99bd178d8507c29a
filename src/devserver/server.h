// Server: the development server's HTTP and WebSocket front on the loopback
// interface (Boost.Beast). Every request passes the host check; "/rpc" is
// the JSON-RPC WebSocket (origin and token checks, then the upgrade); every
// other path is a static file.
//
// Per WebSocket connection: one read loop (a coroutine on the connection's
// strand); replies and event notifications share one write queue on that
// strand, so one message is written at a time; WriteTerminal and
// ResizeTerminal calls of one terminal run one after another in arrival
// order on a task of that terminal's own (calls of other terminals go on
// meanwhile), every other call on a thread of its own, so that a call that
// blocks holds up nothing else. When reading ends the
// connection leaves the hub, its running calls are waited for, then its
// socket is closed.
//
// Locks: mu_ guards fds_ (the sockets Shutdown closes). Each connection's
// state is touched only on its strand, except its call queue (its own
// mutex).
//
// Threads: Listen and Start on the caller's; the io_context runs on
// kThreads threads of its own; calls on threads of their own. Shutdown and
// the destructor may be called from any thread but one of the server's.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "devserver/guard.h"
#include "devserver/hub.h"
#include "devserver/rpc.h"

namespace keplo::devserver {

struct ServerOptions {
  // The resolved static folder; empty: the executable's embedded page.
  std::string static_dir;
  std::shared_ptr<Hub> hub;
  // Runs a page call (the hub's Core::Call).
  Caller call;
  LogFunc log;
  // The largest WebSocket message read: attachments travel as base64 texts
  // (a 20 MiB image is some 27 MB).
  size_t read_message_max = size_t{128} << 20;
};

class Server {
 public:
  static constexpr int kThreads = 2;

  // Listens on TCP at a loopback address. Errors: "devserver: --addr: %w"
  // (the address does not split), "devserver: refusing non-loopback address
  // %q" (a host that is neither "localhost" nor a loopback IP), or the
  // listen's error.
  static Result<std::unique_ptr<Server>> Listen(std::string_view addr);
  // Stops serving (Stop) and frees the listener.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port actually bound.
  int port() const;
  // The host of the address to print: "127.0.0.1" for the IPv4 loopback
  // address (also when "localhost" was asked for), "[::1]" for IPv6.
  std::string host() const;

  // Starts serving with the guard's port and token.
  void Start(Guard guard, ServerOptions opts);
  // Stops accepting, ends every open connection (answers of calls still
  // running are dropped) and waits at most limit
  // for the plain HTTP requests under way ("context deadline exceeded" when
  // they outlast it). WebSocket calls still running are not waited for.
  Error Shutdown(Duration limit);
  // Shutdown without a limit on anything: waits for every connection and
  // every call, then stops the server's threads. Idempotent.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace keplo::devserver
