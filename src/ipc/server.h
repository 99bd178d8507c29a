// Server: the application's end of the local socket and the drain of the
// pending event queue.
//
// The hub fills the handler slots and runs Serve for the life of the
// application. Every connection carries one request line. A valid hook event
// is acknowledged with "ok\n" only once it is on disk: the journal thread
// appends the lines of every connection waiting at that moment to the queue
// file with one write and one fsync, then answers them all; so a kill at any
// instant loses no acknowledged event. Events reach Handle only through the
// drain of the queue file, which the journal wakes after each append and a
// poll every second: a batch leaves the file once Settle says the hub has
// stored what it was handed (a crash in between hands the batch on again;
// the store keeps events by id, and the drain skips a line it has handed on
// already, as when a sender that gave up queued its line too). A queue that
// cannot be written makes the event go to Handle at once, unanswered, so that
// the sender queues it itself.
//
// A valid rate_limits message is acknowledged and handed to HandleMessage;
// await_decision is served with its connection (HandleAwait). db_attach (the
// long-lived attachment of an MCP helper) and db_call are served on tasks of
// their own (at most kMaxDbConns) through HandleDbAttach/HandleDbCall, whose
// faults are caught and answered "Internal error"; a call's handler context
// ends when its client hangs up. Refused lines are counted and reported
// through OnDrop.
//
// The drain runs whatever the socket does: a socket that cannot be bound (its
// folder taken by another user, say) is bound again every kBindRetry, the
// failure reported through OnDrop at most once a minute. Only a live server
// of another instance on the same path ends Serve at once.
//
// Thread-safety: the slots must be set before Serve and not changed while it
// runs. The reader, the workers, the journal and the drain run at once; mu_
// makes every call of Handle and HandleMessage, from any of them, run one at
// a time. HandleAwait and the database slots are called without mu_, possibly
// at the same time. The counters may be read from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "agents/hook.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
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
inline constexpr Duration kBindRetry = 5 * kSecond;
// Lines the drain remembers having handed on, to skip them when they come
// again.
inline constexpr size_t kRecentLines = 4096;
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
  // Waits until every event handed to Handle so far is stored (or
  // deliberately dropped); an error (the hub is stopping) keeps the batch in
  // the queue file. Empty: what Handle returned from is stored.
  std::function<Error(const Context&)> Settle;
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
  // is removed and every task has ended). A live server of another instance
  // on the socket's path ends it at once (ErrAnotherInstance), as does a
  // thread that cannot be started; any other failure to bind is retried.
  Error Serve(const Context& ctx);

  // Hook events handed to delivery (also when Handle is empty).
  int64_t accepted() const { return accepted_.load(); }
  // Lines refused or unreadable, from the socket or from the queue.
  int64_t dropped() const { return dropped_.load(); }
  // Typed messages handed on, the exchanges' included.
  int64_t messages() const { return messages_.load(); }
  // Valid lines whose sender was gone before its acknowledgement could be
  // written (the line is in the queue all the same).
  int64_t unacknowledged() const { return unacked_.load(); }
  // Queue lines skipped because the drain had handed them on already.
  int64_t duplicates() const { return duplicates_.load(); }

  // Steps of Serve, callable by tests of this package.
  Error replay(const Context& ctx);
  void queueFailed(const Error& err);

 private:
  struct Job;
  class Workers;
  struct Entry;
  class Journal;

  const Clock& clk() const;
  void refuse(const Error& err);
  void deliver(const agents::Event& ev);
  void deliverMessage(const Message& m);
  Error readLoop(const Context& ctx, Listener& listener, Workers& workers);
  // Serves a line read; false when its connection went to the journal, which
  // then finishes it.
  bool serveLine(const Context& ctx, Conn& conn, const std::string& line, BackgroundTasks& tasks, Journal& journal);
  // Puts a group of valid event lines into the queue file, then answers them.
  void commit(const Context& ctx, std::vector<Entry>& group);
  void serveAwait(const Context& ctx, Conn& conn, const AwaitDecisionMessage& req);
  void serveDbAttach(const Context& ctx, Conn& conn, const DbAttachMessage& req);
  void serveDbCall(const Context& ctx, Conn& conn, const DbCallMessage& req);
  // The handler slots, with a fault inside them caught and answered.
  DbReplyMessage safeDbCall(const Context& ctx, const DbCallMessage& req, pid_t pid);
  DbAttachResult safeDbAttach(const DbAttachMessage& req, pid_t pid);
  void drainLoop(const Context& ctx);
  // Reports through OnDrop at most once per kQueueReportEvery of `at`.
  void reportThrottled(std::atomic<int64_t>& at, const Error& err);
  // Whether a queue line was handed on already (and settled), and noting
  // lines that were.
  bool handedOn(const std::string& key);
  void rememberHandedOn(const std::vector<std::string>& keys);

  std::atomic<int64_t> accepted_{0};
  std::atomic<int64_t> dropped_{0};
  std::atomic<int64_t> messages_{0};
  std::atomic<int64_t> unacked_{0};
  std::atomic<int64_t> duplicates_{0};
  std::atomic<int> inflight_{0};  // connections accepted and not yet done with
  std::atomic<int> awaits_{0};    // decision waits being served
  std::atomic<int> dbConns_{0};   // database attachments and calls being served
  // Unix nanoseconds of the last queue (bind) failure reported; 0 when none was.
  std::atomic<int64_t> queueErrAt_{0};
  std::atomic<int64_t> bindErrAt_{0};
  // Wakes the drain: the journal appended lines, or the poll is due.
  Signal kick_;
  std::atomic<bool> tick_{false};
  std::mutex mu_;  // held around every call of Handle and HandleMessage
  std::mutex recentMu_;  // guards recent_ and recentOrder_
  std::unordered_set<std::string> recent_;
  std::deque<std::string> recentOrder_;
};

}  // namespace keplo::ipc
