// Server: the application's end of the local socket and the drain of the
// pending event queue.
//
// The hub fills the handler slots and runs Serve for the life of the
// application. Every connection carries one request line: a valid hook event
// or rate_limits message is acknowledged with "ok\n" first and handed to
// Handle or HandleMessage only when the acknowledgement was written (a
// sender that gave up before it has queued the event itself); await_decision is served with its
// connection (HandleAwait). db_attach (the long-lived attachment of an MCP
// helper) and db_call are served on tasks of their own (at most kMaxDbConns)
// through HandleDbAttach/HandleDbCall, whose faults are caught and answered
// "Internal error"; a call's handler context ends when its client hangs up.
// Refused lines are counted and
// reported through OnDrop. The queue file is drained once at start and then
// every second, each queued event going to Handle like a live one.
//
// Thread-safety: the slots must be set before Serve and not changed while it
// runs. One task per connection, the accept loop and the poll loop run at
// once; mu_ makes every call of Handle and HandleMessage, from any of them,
// run one at a time (a blocking handler holds the others at their delivery
// step, after their acknowledgement was written). HandleAwait and the
// database slots are called without mu_, possibly at the same time. The
// counters may be read from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agents/hook.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "ipc/conn.h"
#include "ipc/message.h"

namespace keplo::ipc {

// What HandleDbAttach gives back: the reply, a release function for the
// attachment (may be empty) and whether the process is now attached.
struct DbAttachResult {
  DbReplyMessage reply;
  std::function<void()> release;
  bool attached = false;
};

// Limits of a connection.
inline constexpr Duration kConnDeadline = 2 * kSecond;
inline constexpr Duration kAwaitWait = 60 * kSecond;
inline constexpr Duration kAwaitConnDeadline = 65 * kSecond;
inline constexpr Duration kPollInterval = 1 * kSecond;
inline constexpr Duration kQueueReportEvery = 60 * kSecond;
// Connections read at once, the threads serving their lines, and the
// decision waits served at once.
inline constexpr int kMaxConns = 128;
inline constexpr int kWorkers = 4;
inline constexpr int kMaxAwaits = 32;
// Database attachments and calls served at once; a call's connection and its
// handler's time.
inline constexpr int kMaxDbConns = 64;
inline constexpr Duration kDbCallConnDeadline = 55 * kSecond;
inline constexpr Duration kDbCallWork = 50 * kSecond;

class Server {
 public:
  // The data folder: the socket path and the queue files derive from it.
  std::string Root;
  // Receives every valid hook event, live or queued. Optional.
  std::function<void(const agents::Event&)> Handle;
  // Receives every valid typed message that is not an exchange (the
  // rate_limits messages). Optional.
  std::function<void(const Message&)> HandleMessage;
  // Answers a wait for the user's decision; the context ends when the hook
  // hangs up or after 60 s.
  std::function<Decision(const Context&, const AwaitDecisionMessage&)> HandleAwait;
  // The database relay's slots; not called yet (see above).
  std::function<DbAttachResult(const DbAttachMessage&, pid_t)> HandleDbAttach;
  std::function<DbReplyMessage(const Context&, const DbCallMessage&, pid_t)> HandleDbCall;
  // Told why a line was refused or why the queue failed. Optional.
  std::function<void(const Error&)> OnDrop;
  // The clock of the queue poll and of the report throttle; null means the
  // real clock.
  std::shared_ptr<const Clock> clock;
  // How long a connection may take to send its request line before it is
  // closed (tests shorten it).
  Duration connDeadline = kConnDeadline;
  // Connections read at once, and the threads serving their lines.
  int maxConns = kMaxConns;
  int workers = kWorkers;

  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the socket and serves until ctx ends (then success: the socket file
  // is removed and every task has ended) or listening fails (that error).
  Error Serve(const Context& ctx);

  // Hook events handed to delivery (also when Handle is empty).
  int64_t accepted() const { return accepted_.load(); }
  // Lines refused or unreadable, from the socket or from the queue.
  int64_t dropped() const { return dropped_.load(); }
  // Typed messages handed on, the exchanges' included.
  int64_t messages() const { return messages_.load(); }
  // Valid lines not handed on because the sender was gone before its
  // acknowledgement could be written.
  int64_t unacknowledged() const { return unacked_.load(); }

  // Steps of Serve, callable by tests of this package.
  Error replay(const Context& ctx);
  void queueFailed(const Error& err);

 private:
  struct Job;
  class Workers;

  const Clock& clk() const;
  void refuse(const Error& err);
  void deliver(const agents::Event& ev);
  void deliverMessage(const Message& m);
  Error readLoop(const Context& ctx, Listener& listener, Workers& workers);
  void serveLine(const Context& ctx, Conn conn, const std::string& line, BackgroundTasks& tasks);
  void serveAwait(const Context& ctx, Conn& conn, const AwaitDecisionMessage& req);
  void serveDbAttach(const Context& ctx, Conn& conn, const DbAttachMessage& req);
  void serveDbCall(const Context& ctx, Conn& conn, const DbCallMessage& req);
  // The handler slots, with a fault inside them caught and answered.
  DbReplyMessage safeDbCall(const Context& ctx, const DbCallMessage& req, pid_t pid);
  DbAttachResult safeDbAttach(const DbAttachMessage& req, pid_t pid);
  void pollPending(const Context& ctx);

  std::atomic<int64_t> accepted_{0};
  std::atomic<int64_t> dropped_{0};
  std::atomic<int64_t> messages_{0};
  std::atomic<int64_t> unacked_{0};
  std::atomic<int> inflight_{0};  // connections accepted and not yet done with
  std::atomic<int> awaits_{0};    // decision waits being served
  std::atomic<int> dbConns_{0};   // database attachments and calls being served
  // Unix nanoseconds of the last queue failure reported; 0 when none was.
  std::atomic<int64_t> queueErrAt_{0};
  std::mutex mu_;  // held around every call of Handle and HandleMessage
};

}  // namespace keplo::ipc
