// Server: the development server's HTTP and WebSocket front on the loopback
// interface (Boost.Beast). Every request passes the host check; "/rpc" is
// the JSON-RPC WebSocket (origin and token checks, then the upgrade); every
// other path is a static file.
//
// Per WebSocket connection: one read loop (a coroutine on the connection's
// strand); replies and event notifications share one write queue on that
// strand, so one message is written at a time. The calls run on the server's
// CallPool (at most call_threads threads): WriteTerminal and ResizeTerminal
// of one terminal one after another in arrival order (a lane per terminal of
// the connection, so a terminal whose program does not read holds up no
// other terminal's calls), every other call with at most kConnRunning of the
// same connection at once, so a call that blocks for minutes holds up
// nothing else. A connection with kConnInFlight calls
// queued or running is not read until one ends: a client that floods calls
// slows itself, not the others. A client that stops reading while more than
// max_queued_bytes wait to be written to it is closed (the page reconnects
// and reloads what it shows). When reading ends the connection leaves the
// hub, and its socket is closed once its calls have ended.
//
// At most max_conns connections (plain and WebSocket) are open at once; one
// more is closed as soon as it is accepted. A request whose header passes
// the parser's limit is answered 431.
//
// Locks: mu_ guards fds_ (the sockets Shutdown closes). Each connection's
// state is touched only on its strand, except its call counts (their own
// mutex).
//
// Threads: Listen and Start on the caller's; the io_context runs on
// kThreads threads of its own; calls on the pool's. Shutdown and the
// destructor may be called from any thread but one of the server's.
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
  // Connections open at once; threads that run calls; bytes waiting to be
  // written to one connection before it is closed (one message of any size
  // is always taken).
  int max_conns = 256;
  int call_threads = 32;
  size_t max_queued_bytes = size_t{32} << 20;
};

class Server {
 public:
  static constexpr int kThreads = 2;
  // Calls of one connection running at once, and queued or running before
  // its frames are no longer read.
  static constexpr int kConnRunning = 8;
  static constexpr int kConnInFlight = 64;
  // Terminal lanes a connection keeps before it drops its idle ones.
  static constexpr size_t kTerminalLanes = 64;

  // Listens on TCP at a loopback address. Errors: "devserver: --addr: %w"
  // (the address does not split), "devserver: refusing non-loopback address
  // %q" (a host that is neither "localhost" nor a loopback IP), "devserver:
  // refusing address %q: the server answers only 127.0.0.1, [::1] and
  // localhost" (another loopback address, which the host check would
  // refuse), or the listen's error.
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

  // Figures for tests and benchmarks: open connections; call threads
  // started; the most calls that ran at once.
  int Connections();
  int CallThreads();
  int MostCallsRunning();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace keplo::devserver
