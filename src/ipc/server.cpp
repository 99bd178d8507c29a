#include "ipc/server.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/sync.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/queue.h"
#include "base/syserr.h"
#include "ipc/pending.h"
#include "ipc/socket.h"

namespace keplo::ipc {

namespace {

constexpr size_t kReadChunk = 65'536;
// How often the reader looks again for room while every connection slot is
// taken (a slot frees when a worker finishes a line).
constexpr Duration kFullPause = 10 * kMillisecond;

SteadyTime SteadyNow() { return std::chrono::steady_clock::now(); }

// A connection's request line from what was read: the bytes up to its first
// LF (or the end of the stream), trailing CR and LF removed, as readLineMax
// reads it.
Result<std::string> LineOf(std::string_view read) {
  if (size_t lf = read.find('\n'); lf != std::string_view::npos) read = read.substr(0, lf + 1);
  while (!read.empty() && (read.back() == '\n' || read.back() == '\r')) read.remove_suffix(1);
  if (read.empty()) return Fail(ErrEmptyLine);
  if (read.size() > kMaxRequestLine) return Fail(ErrLineTooLong);
  return std::string(read);
}

}  // namespace

// A connection whose request line has been read (or failed to be).
struct Server::Job {
  Conn conn;
  Result<std::string> line = Fail(ErrEmptyLine);
};

// The threads that serve the lines read, and their queue. The queue holds at
// most maxConns jobs, which is all the reader can have in flight, so handing
// one on never waits.
class Server::Workers {
 public:
  // Throws std::system_error when a thread cannot be started (the ones that
  // did are joined first).
  Workers(Server& s, const Context& ctx, BackgroundTasks& tasks, Journal& journal)
      : s_(s), ctx_(ctx), tasks_(tasks), journal_(journal), jobs_(static_cast<size_t>(std::max(1, s.maxConns))) {
    try {
      for (int i = 0; i < std::max(1, s.workers); i++) threads_.emplace_back([this] { Run(); });
    } catch (...) {
      Join();
      throw;
    }
  }
  ~Workers() { Join(); }
  void Push(Job job) { (void)jobs_.Push(std::move(job)); }

 private:
  void Join() {
    jobs_.Close();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  void Run() {
    while (std::optional<Job> job = jobs_.Pop()) {
      bool done = true;
      try {
        done = Serve(*job);
      } catch (...) {
        LogPanic({}, std::current_exception());
      }
      if (done) s_.inflight_.fetch_sub(1);
    }
  }
  bool Serve(Job& job) {
    if (!job.line) {
      if (!Is(job.line.error(), ErrEmptyLine)) s_.dropped_.fetch_add(1);
      return true;
    }
    return s_.serveLine(ctx_, job.conn, *job.line, tasks_, journal_);
  }

  Server& s_;
  Context ctx_;
  BackgroundTasks& tasks_;
  Journal& journal_;
  Queue<Job> jobs_;
  std::vector<std::thread> threads_;
};

// A valid event line waiting for its place in the queue file, with the
// connection to answer once it is there.
struct Server::Entry {
  Conn conn;
  std::string line;
  agents::Event ev;
};

// The one thread that appends acknowledged lines: whatever arrived while the
// previous group was being written goes out as the next group, with one write
// and one fsync (group commit). Entries still waiting when it ends are
// written before it joins.
class Server::Journal {
 public:
  // Throws std::system_error when its thread cannot be started.
  Journal(Server& s, const Context& ctx) : s_(s), ctx_(ctx), thread_([this] { Run(); }) {}
  ~Journal() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Add(Entry e) {
    std::lock_guard lock(mu_);
    waiting_.push_back(std::move(e));
    cv_.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      std::vector<Entry> group;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closing_ || !waiting_.empty(); });
        if (waiting_.empty()) return;
        group.swap(waiting_);
      }
      try {
        s_.commit(ctx_, group);
      } catch (...) {
        LogPanic({}, std::current_exception());
      }
      s_.inflight_.fetch_sub(static_cast<int>(group.size()));
    }
  }

  Server& s_;
  Context ctx_;
  std::mutex mu_;  // guards waiting_, closing_
  std::condition_variable cv_;
  std::vector<Entry> waiting_;
  bool closing_ = false;
  std::thread thread_;  // last: started once the rest is ready
};

const Clock& Server::clk() const {
  if (clock) return *clock;
  return *RealClock::Shared();
}

Error Server::Serve(const Context& parent) {
  Result<std::unique_ptr<Listener>> bound = Bind(Root);
  // Another instance serves this folder, and drains its queue.
  if (!bound && Is(bound.error(), ErrAnotherInstance)) return bound.error();
  auto [ctx, cancel] = WithCancel(parent);

  BackgroundTasks tasks;  // the drain and the decision waits
  Error result;
  {
    // Members are destroyed in reverse: the workers finish their queue (and
    // are joined) before the journal writes what they handed it, and both
    // before the tasks stop; every way out ends all of them.
    struct StopAll {
      CancelFunc cancel;
      BackgroundTasks& tasks;
      ~StopAll() {
        cancel();
        tasks.Stop();
      }
    } stop_all{cancel, tasks};
    std::optional<Journal> journal;
    std::optional<Workers> workers;
    try {
      journal.emplace(*this, ctx);
      workers.emplace(*this, ctx, tasks, *journal);
    } catch (const std::system_error& e) {
      return Errorf("ipc: serve: %s", e.what());
    }
    // The drain runs whatever the socket does; the journal wakes it.
    if (!tasks.Go([this, ctx] { drainLoop(ctx); })) return Error::New("ipc: serve: the queue drain did not start");
    for (;;) {
      if (!bound) {
        if (Is(bound.error(), ErrAnotherInstance)) {
          result = bound.error();
          break;
        }
        reportThrottled(bindErrAt_, bound.error());
        if (clk().Sleep(ctx, kBindRetry)) break;
        bound = Bind(Root);
        continue;
      }
      std::unique_ptr<Listener> listener = std::move(*bound);
      Error err;
      {
        CancelRegistration close_on_end = ctx.OnCancel([l = listener.get()] { l->Close(); });
        err = readLoop(ctx, *listener, *workers);
      }
      listener->Close();
      if (ctx.IsDone()) break;
      // The listener failed under the server: it is bound again.
      bound = Fail(err ? err : ErrListenerClosed);
    }
    cancel();  // before the workers are joined: a wait they serve ends with it
  }
  return result;
}

Error Server::readLoop(const Context& ctx, Listener& listener, Workers& workers) {
  // The connections still sending their line.
  struct Reading {
    Conn conn;
    std::string buf;
    SteadyTime deadline;
  };
  std::vector<Reading> reading;
  std::vector<pollfd> pfds;
  char chunk[kReadChunk];
  auto finish = [&](size_t i, Result<std::string> line) {
    workers.Push(Job{std::move(reading[i].conn), std::move(line)});
    reading[i] = std::move(reading.back());
    reading.pop_back();
  };
  const int max_conns = std::max(1, maxConns);
  // Whatever ends the loop, the connections still being read are given up.
  struct GiveUp {
    std::atomic<int>& inflight;
    std::vector<Reading>& reading;
    ~GiveUp() { inflight.fetch_sub(static_cast<int>(reading.size())); }
  } give_up{inflight_, reading};
  for (;;) {
    if (ctx.IsDone()) return {};
    SteadyTime now = SteadyNow();
    // A connection that has not sent its line by its deadline is closed.
    for (size_t i = 0; i < reading.size();) {
      if (reading[i].deadline > now) {
        i++;
        continue;
      }
      dropped_.fetch_add(1);
      inflight_.fetch_sub(1);
      reading[i] = std::move(reading.back());
      reading.pop_back();
    }
    const bool room = inflight_.load() < max_conns;
    pfds.clear();
    pfds.push_back({listener.wakeFd(), POLLIN, 0});
    pfds.push_back({room ? listener.fd() : -1, POLLIN, 0});
    SteadyTime wake_at = now + (room ? kSecond : kFullPause);
    for (const Reading& r : reading) {
      pfds.push_back({r.conn.fd(), POLLIN, 0});
      wake_at = std::min(wake_at, r.deadline);
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count();
    int n = ::poll(pfds.data(), static_cast<nfds_t>(pfds.size()), static_cast<int>(std::max<int64_t>(wait, 0)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("ipc: serve: %w", SyscallError("poll", errno));
    }
    // The listener was closed: by the end of ctx, or by something else.
    if (pfds[0].revents != 0) return ctx.IsDone() ? Error() : ErrListenerClosed;
    // Lines of the connections already being read.
    for (size_t i = reading.size(); i-- > 0;) {
      short ev = pfds[i + 2].revents;
      if (ev == 0) continue;
      Reading& r = reading[i];
      ssize_t got = ::read(r.conn.fd(), chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        finish(i, Fail(SyscallError("read", errno)));
        continue;
      }
      if (got == 0) {
        finish(i, LineOf(r.buf));  // the sender is done: what it sent is its line
        continue;
      }
      size_t before = r.buf.size();
      r.buf.append(chunk, static_cast<size_t>(got));
      if (std::string_view(r.buf).substr(before).find('\n') != std::string_view::npos) {
        finish(i, LineOf(r.buf));
      } else if (r.buf.size() > kMaxRequestLine + 1) {
        finish(i, Fail(ErrLineTooLong));
      }
    }
    // New connections, as long as there is room.
    if (pfds[1].revents != 0) {
      while (inflight_.load() < max_conns) {
        Result<std::optional<Conn>> c = listener.TryAccept();
        if (!c) {
          if (Is(c.error(), ErrListenerClosed)) return ctx.IsDone() ? Error() : ErrListenerClosed;
          break;  // a failed accept (out of descriptors, say): look again later
        }
        if (!*c) break;
        Conn& conn = **c;
        // The socket file's modes keep other users out; a peer of another
        // user that got through anyway is not served.
        Result<uid_t> uid = peerUID(conn);
        if (!uid || *uid != ::getuid()) {
          refuse(uid ? Errorf("%w: uid %d", ErrForeignPeer, static_cast<int64_t>(*uid))
                     : Errorf("%w: peer credentials: %w", ErrForeignPeer, uid.error()));
          continue;
        }
        inflight_.fetch_add(1);
        reading.push_back(Reading{std::move(conn), std::string(), SteadyNow() + connDeadline});
      }
    }
  }
}

void Server::refuse(const Error& err) {
  dropped_.fetch_add(1);
  if (OnDrop) OnDrop(err);
}

void Server::deliver(const agents::Event& ev) {
  accepted_.fetch_add(1);
  if (!Handle) return;
  std::lock_guard lock(mu_);
  Handle(ev);
}

void Server::deliverMessage(const Message& m) {
  messages_.fetch_add(1);
  std::lock_guard lock(mu_);
  if (HandleMessage) HandleMessage(m);
}

namespace {

// What tells two queue lines apart: the event's id and the line's hash (a
// line that comes twice is the same bytes twice).
std::string LineKey(const agents::Event& ev, std::string_view line) {
  return ev.eventId + ":" + std::to_string(std::hash<std::string_view>{}(line));
}

}  // namespace

bool Server::handedOn(const std::string& key) {
  std::lock_guard lock(recentMu_);
  return recent_.contains(key);
}

void Server::rememberHandedOn(const std::vector<std::string>& keys) {
  std::lock_guard lock(recentMu_);
  for (const std::string& k : keys) {
    if (!recent_.insert(k).second) continue;
    recentOrder_.push_back(k);
    if (recentOrder_.size() > kRecentLines) {
      recent_.erase(recentOrder_.front());
      recentOrder_.pop_front();
    }
  }
}

void Server::commit(const Context& ctx, std::vector<Entry>& group) {
  std::vector<std::string_view> lines;
  lines.reserve(group.size());
  for (const Entry& e : group) lines.push_back(e.line);
  // The lines go to the file even while Serve ends: their senders wait.
  auto [write_ctx, cancel] = WithTimeout(WithoutCancel(ctx), kServerLockWait);
  Error repaired;
  Error err = AppendPendingLines(write_ctx, Root, lines, PendingAppend{.sync = true, .repaired = &repaired});
  cancel();
  if (repaired && OnDrop) OnDrop(repaired);
  if (err) {
    // Not on disk, so not acknowledged: each sender queues its line itself.
    // The hub gets the events now all the same, and the drain skips the
    // queued copies.
    reportThrottled(queueErrAt_, err);
    std::vector<std::string> keys;
    for (const Entry& e : group) {
      deliver(e.ev);
      keys.push_back(LineKey(e.ev, e.line));
    }
    rememberHandedOn(keys);
    return;
  }
  for (Entry& e : group) {
    // The time the sync took is not the sender's: the answer gets a deadline
    // of its own. A sender that is gone has given up on it; its line is safe.
    e.conn.SetDeadline(SteadyNow() + kConnDeadline);
    if (e.conn.Write(kAck)) unacked_.fetch_add(1);
  }
  kick_.Notify();
}

bool Server::serveLine(const Context& ctx, Conn& conn, const std::string& line, BackgroundTasks& tasks,
                       Journal& journal) {
  // The end of Serve wakes a connection still being written to.
  CancelRegistration wake = ctx.OnCancel([&conn] { conn.Shutdown(); });
  conn.SetDeadline(SteadyNow() + connDeadline);
  std::string type = messageType(line);
  if (line.size() > kMaxLine && type != kTypeDbCall) {
    refuse(ErrLineTooLong);
    return true;
  }
  if (!type.empty()) {
    DecodedMessage d = DecodeMessage(line);
    if (d.err) {
      refuse(d.err);
      return true;
    }
    const Message& m = d.message;
    if (type == kTypeDecision) {
      refuse(Error::New("ipc: a decision is a reply, not a request"));
      return true;
    }
    if (type == kTypeDbReply) {
      refuse(Error::New("ipc: a db_reply is a reply, not a request"));
      return true;
    }
    if (type == kTypeDbAttach || type == kTypeDbCall) {
      // An attachment lasts as long as its agent, a call up to 55 s: each
      // gets a task of its own, at most kMaxDbConns at once.
      if (dbConns_.fetch_add(1) >= kMaxDbConns) {
        dbConns_.fetch_sub(1);
        refuse(Error::New("ipc: too many database connections"));
        return true;
      }
      auto held = std::make_shared<Conn>(std::move(conn));
      bool started = false;
      if (type == kTypeDbAttach) {
        started = tasks.Go([this, ctx, held, req = **m.dbAttach] {
          serveDbAttach(ctx, *held, req);
          dbConns_.fetch_sub(1);
        });
      } else {
        started = tasks.Go([this, ctx, held, req = **m.dbCall] {
          serveDbCall(ctx, *held, req);
          dbConns_.fetch_sub(1);
        });
      }
      if (!started) {
        dbConns_.fetch_sub(1);
        refuse(Error::New("ipc: a database connection could not be served"));
      }
      return true;
    }
    if (type == kTypeAwaitDecision) {
      // A wait lasts up to a minute: it gets a task of its own, so the
      // workers stay free; beyond kMaxAwaits the hook gets no answer.
      if (awaits_.fetch_add(1) >= kMaxAwaits) {
        awaits_.fetch_sub(1);
        refuse(Error::New("ipc: too many decision waits"));
        return true;
      }
      auto held = std::make_shared<Conn>(std::move(conn));
      AwaitDecisionMessage req = **m.awaitDecision;
      bool started = tasks.Go([this, ctx, held, req] {
        serveAwait(ctx, *held, req);
        awaits_.fetch_sub(1);
      });
      if (!started) {
        awaits_.fetch_sub(1);
        refuse(Error::New("ipc: a decision wait could not be served"));
      }
      return true;
    }
    if (conn.Write(kAck)) {
      unacked_.fetch_add(1);
      return true;
    }
    deliverMessage(m);
    return true;
  }
  Result<agents::Event> ev = DecodeEvent(line, clk().Now());
  if (!ev) {
    refuse(ev.error());
    return true;
  }
  // Answered once the line is on disk.
  wake = CancelRegistration();
  journal.Add(Entry{std::move(conn), line, std::move(*ev)});
  return false;
}

void Server::serveAwait(const Context& ctx, Conn& conn, const AwaitDecisionMessage& req) {
  conn.SetDeadline(SteadyNow() + kAwaitConnDeadline);
  if (conn.Write(kAck)) return;
  messages_.fetch_add(1);
  if (!HandleAwait) return;
  auto [wait_ctx, cancel] = WithTimeout(ctx, kAwaitWait);
  // The watcher's read returns when the hook hangs up, dies or writes: the
  // wait then ends at once.
  std::thread watcher([&conn, cancel] {
    char b;
    (void)conn.Read(std::span<char>(&b, 1));
    cancel();
  });
  struct JoinWatcher {
    Conn& conn;
    std::thread& t;
    ~JoinWatcher() {
      conn.Shutdown();
      t.join();
    }
  } join_watcher{conn, watcher};

  Decision d = HandleAwait(wait_ctx, req);
  if (d.Behavior == "allow" || d.Behavior == "deny") {
    Result<std::string> line = decisionLine(req.awaitId, d.Behavior, d.Message, d.Answers);
    if (line) {
      line->push_back('\n');
      (void)conn.Write(*line);
    }
  }
  cancel();
}

namespace {

Error writeDbReply(Conn& conn, const DbReplyMessage& r) {
  std::string line = dbReplyLine(r.callId, r.text, r.isError, *r.code);
  line.push_back('\n');
  return conn.Write(line);
}

DbReplyMessage serverReply(std::string_view call_id, std::string_view text, std::string_view code) {
  return DbReplyMessage{std::string(call_id), std::string(text), true, std::string(code)};
}

constexpr std::string_view kRestart = "Restart Keplo to use database access";
constexpr std::string_view kUnavailable = "Database access is not available in this Keplo version.";
constexpr std::string_view kRefused = "Database access is not available for this session.";

}  // namespace

DbReplyMessage Server::safeDbCall(const Context& ctx, const DbCallMessage& req, pid_t pid) {
  try {
    return HandleDbCall(ctx, req, pid);
  } catch (...) {
    if (OnDrop) OnDrop(Error::New("ipc: a database handler panicked"));
    return serverReply("", "Internal error", "error");
  }
}

DbAttachResult Server::safeDbAttach(const DbAttachMessage& req, pid_t pid) {
  try {
    return HandleDbAttach(req, pid);
  } catch (...) {
    if (OnDrop) OnDrop(Error::New("ipc: a database handler panicked"));
    return DbAttachResult{.reply = serverReply("", "Internal error", "error"), .release = nullptr, .attached = false};
  }
}

void Server::serveDbCall(const Context& ctx, Conn& conn, const DbCallMessage& req) {
  conn.SetDeadline(SteadyNow() + kDbCallConnDeadline);
  if (conn.Write(kAck)) return;
  messages_.fetch_add(1);
  if (req.version >= 2) {
    (void)writeDbReply(conn, serverReply(req.callId, kRestart, "restart"));
    return;
  }
  if (!HandleDbCall) {
    (void)writeDbReply(conn, serverReply(req.callId, kUnavailable, "unavailable"));
    return;
  }
  Result<pid_t> pid = PeerPID(conn);
  if (!pid) {
    (void)writeDbReply(conn, serverReply(req.callId, kRefused, "refused"));
    return;
  }
  auto [call_ctx, cancel] = WithTimeout(ctx, kDbCallWork);
  // A client that hangs up or dies stops the work at once.
  std::thread watcher([&conn, cancel] {
    char b;
    (void)conn.Read(std::span<char>(&b, 1));
    cancel();
  });
  struct JoinWatcher {
    Conn& conn;
    std::thread& t;
    ~JoinWatcher() {
      conn.Shutdown();
      t.join();
    }
  } join_watcher{conn, watcher};
  DbReplyMessage r = safeDbCall(call_ctx, req, *pid);
  r.callId = req.callId;
  (void)writeDbReply(conn, r);
  cancel();
}

void Server::serveDbAttach(const Context& ctx, Conn& conn, const DbAttachMessage& req) {
  conn.SetDeadline(std::nullopt);  // the attachment has none
  if (conn.Write(kAck)) return;
  messages_.fetch_add(1);
  if (req.version >= 2) {
    (void)writeDbReply(conn, serverReply("", kRestart, "restart"));
    return;
  }
  if (!HandleDbAttach) {
    (void)writeDbReply(conn, serverReply("", kUnavailable, "unavailable"));
    return;
  }
  Result<pid_t> pid = PeerPID(conn);
  if (!pid) {
    (void)writeDbReply(conn, serverReply("", kRefused, "refused"));
    return;
  }
  DbAttachResult res = safeDbAttach(req, *pid);
  if (!res.attached) {
    (void)writeDbReply(conn, res.reply);
    return;
  }
  if (writeDbReply(conn, res.reply)) {
    if (res.release) res.release();
    return;
  }
  // The attachment lasts until the client closes it or dies, or the server
  // stops.
  keplo::Signal gone;
  std::thread watcher([&conn, &gone] {
    char b[256];
    for (;;) {
      Result<size_t> n = conn.Read(std::span<char>(b, sizeof b));
      if (!n || *n == 0) break;
    }
    gone.Notify();
  });
  if (gone.Wait(ctx)) {
    conn.Shutdown();
    gone.Wait();
  }
  watcher.join();
  if (res.release) res.release();
}

Error Server::replay(const Context& ctx) {
  for (;;) {
    Error repaired;
    PendingBatch b = takePending(ctx, Root, kServerLockWait, &repaired);
    if (repaired && OnDrop) OnDrop(repaired);
    if (b.err) return b.err;
    for (int64_t i = 0; i < b.skipped; i++) refuse(Errorf("ipc: pending queue: %w", ErrLineTooLong));
    std::vector<std::string> keys;
    std::unordered_set<std::string> in_batch;
    for (const std::string& line : b.lines) {
      Result<agents::Event> ev = DecodeEvent(line, clk().Now());
      if (!ev) {
        refuse(Errorf("ipc: pending queue: %w", ev.error()));
        continue;
      }
      std::string key = LineKey(*ev, line);
      if (handedOn(key) || !in_batch.insert(key).second) {
        duplicates_.fetch_add(1);
        continue;
      }
      keys.push_back(std::move(key));
      deliver(*ev);
    }
    // Handed on is not yet stored: the batch leaves the file only once the
    // hub has it, else it is handed on again by a later drain.
    if (!keys.empty() && Handle && Settle) {
      if (Error err = Settle(ctx)) return Errorf("ipc: pending queue: %w", err);
    }
    rememberHandedOn(keys);
    if (Error err = commitPending(ctx, Root, b)) return err;
    if (!b.more) return {};
    if (Error err = ctx.Err()) return err;
  }
}

void Server::drainLoop(const Context& ctx) {
  const std::string events = path::Join(Root, "events");
  const std::string queue = path::Join(events, "pending.jsonl");
  const std::string lock = path::Join(events, "pending.lock");
  for (bool first = true;; first = false) {
    if (!first) {
      // Woken by the journal, or by the poll.
      Timer poll = clk().AfterFunc(kPollInterval, [this] {
        tick_.store(true);
        kick_.Notify();
      });
      Error done = kick_.Wait(ctx);
      poll.Stop();
      if (done || ctx.IsDone()) return;
      if (tick_.exchange(false)) {
        // A poll works only when the queue holds something, is not a regular
        // file, or its lock is broken, or the folder is another user's (each
        // to be set aside).
        struct stat dir{}, st{}, lk{};
        bool foreign = ::lstat(events.c_str(), &dir) == 0 && dir.st_uid != ::geteuid();
        bool empty = ::lstat(queue.c_str(), &st) != 0 || (S_ISREG(st.st_mode) && st.st_size == 0);
        bool lock_ok = ::lstat(lock.c_str(), &lk) != 0 || (S_ISREG(lk.st_mode) && lk.st_uid == ::geteuid());
        if (empty && !foreign && lock_ok) continue;
      }
    }
    if (Error err = replay(ctx); err && !ctx.IsDone()) queueFailed(err);
  }
}

void Server::queueFailed(const Error& err) { reportThrottled(queueErrAt_, err); }

void Server::reportThrottled(std::atomic<int64_t>& at, const Error& err) {
  if (!OnDrop) return;
  int64_t prev = at.load();
  int64_t now = clk().Now().UnixNano();
  if (prev != 0 && now - prev < kQueueReportEvery.count()) return;
  if (!at.compare_exchange_strong(prev, now)) return;
  OnDrop(err);
}

}  // namespace keplo::ipc
