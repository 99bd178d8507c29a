#include "ipc/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/testing.h"
#include "ipc/dbclient.h"
#include "ipc/pending.h"
#include "ipc/socket.h"

namespace keplo::ipc {
namespace {

constexpr std::string_view kServerAwaitID = "3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";
constexpr auto kPatience = std::chrono::seconds(30);  // only an upper bound for a broken test

std::string ServerEventLine(std::string_view session, std::string_view schema = "1") {
  return Sprintf(R"({"schemaVersion":%s,"eventId":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",)"
                 R"("observedAt":"2026-01-02T03:04:05Z","agent":"claude","nativeEvent":"Stop",)"
                 R"("signal":"complete","nativeSessionId":"%s"})",
                 schema, session);
}

// What the handlers saw, with a way to wait for it.
struct Seen {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::vector<std::string> sessions;
  std::vector<Message> messages;
  std::vector<std::string> drops;

  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kPatience, pred);
  }
  void Note(auto fn) {
    std::lock_guard lk(mu);
    fn();
    cv.notify_all();
  }
};

// A Server running Serve on its own thread until Stop.
class Running {
 public:
  explicit Running(Server& s) : server_(s) {
    auto [ctx, cancel] = WithCancel(Background());
    ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::thread([this] { result_ = server_.Serve(ctx_); });
    std::string sock = SocketPath(s.Root);
    auto until = std::chrono::steady_clock::now() + kPatience;
    // The socket file appears only once the server listens.
    while (::access(sock.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~Running() {
    if (thread_.joinable()) Stop();
  }
  Error Stop() {
    cancel_();
    thread_.join();
    return result_;
  }

 private:
  Server& server_;
  Context ctx_;
  CancelFunc cancel_;
  std::thread thread_;
  Error result_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(dir_);
    server_.Root = dir_.path();
    server_.Handle = [this](const agents::Event& e) { seen_.Note([&] { seen_.sessions.push_back(e.nativeSessionId); }); };
    server_.HandleMessage = [this](const Message& m) { seen_.Note([&] { seen_.messages.push_back(m); }); };
    server_.OnDrop = [this](const Error& e) { seen_.Note([&] { seen_.drops.push_back(e.message()); }); };
  }

  // Sends a raw line and returns all the server wrote back before closing.
  std::string Exchange(const std::string& bytes) {
    auto conn = Dial(Background(), dir_.path());
    EXPECT_OK(conn);
    if (!conn) return "<no connection>";
    conn->SetDeadline(std::chrono::steady_clock::now() + kPatience);
    EXPECT_OK(conn->Write(bytes));
    std::string got;
    char buf[256];
    for (;;) {
      auto n = conn->Read(buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    return got;
  }

  ScopedTempDir dir_;
  Server server_;
  Seen seen_;
};

TEST_F(ServerTest, AcknowledgesBeforeHandingOverAndHandsOverOneAtATime) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  int inside = 0, most = 0;
  server_.Handle = [&](const agents::Event& e) {
    std::unique_lock lk(gate_mu);
    most = std::max(most, ++inside);
    gate_cv.wait_for(lk, kPatience, [&] { return open; });  // bounded: a failed check must not hang the server
    --inside;
    lk.unlock();
    seen_.Note([&] { seen_.sessions.push_back(e.nativeSessionId); });
  };
  Running run(server_);
  // Both senders get "ok" while the first handler is still blocked.
  EXPECT_OK(Send(Background(), dir_.path(), ServerEventLine("s1"), kSecond, 5 * kSecond));
  EXPECT_OK(Send(Background(), dir_.path(), ServerEventLine("s2"), kSecond, 5 * kSecond));
  {
    std::lock_guard lk(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.sessions.size() == 2; }));
  EXPECT_EQ(most, 1);
  EXPECT_EQ(server_.accepted(), 2);
  EXPECT_OK(run.Stop());
}

TEST_F(ServerTest, DropsASilentClient) {
  server_.connDeadline = 100 * kMillisecond;
  Running run(server_);
  auto conn = Dial(Background(), dir_.path());
  ASSERT_OK(conn);
  char b;
  conn->SetDeadline(std::chrono::steady_clock::now() + kPatience);
  auto n = conn->Read(std::span<char>(&b, 1));  // the server closes it after its deadline
  ASSERT_OK(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(server_.dropped(), 1);
  EXPECT_TRUE(seen_.drops.empty());
}

TEST_F(ServerTest, RefusedLinesGetNoAnswer) {
  Running run(server_);
  std::string filler = R"(,"filler":")" + std::string(100'000, 'f') + "\"";
  struct Case {
    std::string line;
    std::string drop;  // what OnDrop hears; "" when nothing
    int dropped;       // added to the counter
  };
  const Case cases[] = {
      {"\r\n", "", 0},
      {Sprintf(R"({"type":"decision","schemaVersion":1,"decision":{"awaitId":"%s","behavior":"allow"}})", kServerAwaitID),
       "ipc: a decision is a reply, not a request", 1},
      {R"({"type":"db_reply","schemaVersion":1,"dbReply":{"callId":"","text":"x","isError":false}})",
       "ipc: a db_reply is a reply, not a request", 1},
      {R"({"type":"rate_limits","schemaVersion":1,"rateLimits":{"agent":"claude","model":"m",)"
       R"("observedAt":"2026-01-02T03:04:05Z"})" + filler + "}",
       "ipc: line too long", 1},
      {R"({"type":"db_call","schemaVersion":1,"dbCall":{"version":1})" + filler + "}", "ipc: callId is not a UUID", 1},
      {ServerEventLine("s1", "2"), "ipc: schemaVersion 2", 1},
      {"hello", "ipc: decode event: ", 1},
  };
  int64_t dropped = 0;
  for (const Case& c : cases) {
    size_t drops_before = seen_.drops.size();
    EXPECT_EQ(Exchange(c.line + "\n"), "") << c.line.substr(0, 80);
    dropped += c.dropped;
    EXPECT_EQ(server_.dropped(), dropped) << c.line.substr(0, 80);
    std::lock_guard lk(seen_.mu);
    if (c.drop.empty()) {
      EXPECT_EQ(seen_.drops.size(), drops_before) << c.line.substr(0, 80);
    } else {
      ASSERT_EQ(seen_.drops.size(), drops_before + 1) << c.line.substr(0, 80);
      EXPECT_TRUE(seen_.drops.back().starts_with(c.drop)) << seen_.drops.back();
    }
  }
  EXPECT_EQ(server_.accepted(), 0);
}

TEST_F(ServerTest, HandsRateLimitsToHandleMessage) {
  Running run(server_);
  Message m;
  m.type = std::string(kTypeRateLimits);
  RateLimitsMessage r;
  r.agent = "codex";
  r.observedAt = Time::Date(2026, 1, 2);
  r.model = std::string("gpt");
  m.rateLimits = std::optional<RateLimitsMessage>(r);
  EXPECT_OK(SendMessage(Background(), dir_.path(), kSecond, 5 * kSecond, m));
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.messages.size() == 1; }));
  EXPECT_EQ(*(*seen_.messages[0].rateLimits)->model, "gpt");
  EXPECT_EQ(server_.messages(), 1);
}

TEST_F(ServerTest, OneServerPerDataFolderAndNothingLeftAfterTheEnd) {
  Running run(server_);
  Server second;
  second.Root = dir_.path();
  // Bounded: a second server that wrongly took over would otherwise serve on.
  auto [ctx, cancel] = WithTimeout(Background(), kPatience);
  EXPECT_EQ(second.Serve(ctx), ErrAnotherInstance);
  cancel();
  EXPECT_OK(run.Stop());
  EXPECT_NE(::access(SocketPath(dir_.path()).c_str(), F_OK), 0);
}

TEST_F(ServerTest, ReplaysTheQueueAtStartAndOnEachPoll) {
  auto clock = std::make_shared<FakeClock>();
  server_.clock = clock;
  for (std::string line : {ServerEventLine("s1"), ServerEventLine("s2", "7"), std::string(kOverflowMarker), ServerEventLine("s3")}) {
    ASSERT_OK(AppendPending(Background(), dir_.path(), line));
  }
  Running run(server_);
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.sessions.size() == 2; }));
  EXPECT_EQ(seen_.sessions, (std::vector<std::string>{"s1", "s3"}));
  EXPECT_EQ(server_.dropped(), 2);
  // Every line the drain drops is reported, not only counted.
  ASSERT_EQ(seen_.drops.size(), 2u);
  EXPECT_EQ(seen_.drops[0], "ipc: pending queue: ipc: schemaVersion 7");
  EXPECT_TRUE(seen_.drops[1].starts_with("ipc: pending queue: ipc: decode event: ")) << seen_.drops[1];

  ASSERT_OK(AppendPending(Background(), dir_.path(), ServerEventLine("s4")));
  clock->BlockUntilTimers(1);
  clock->Advance(kPollInterval);
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.sessions.size() == 3; }));
  EXPECT_EQ(seen_.sessions.back(), "s4");
  // The batch leaves the file once it has been handed on.
  const std::string queue = path::Join(dir_.path(), "events", "pending.jsonl");
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (ReadFile(queue).value_or("?") != "" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ReadFile(queue).value_or("?"), "");
}

TEST_F(ServerTest, ReportsQueueFailuresOncePerMinute) {
  auto clock = std::make_shared<FakeClock>();
  server_.clock = clock;
  server_.queueFailed(Error::New("one"));
  clock->Advance(59 * kSecond);
  server_.queueFailed(Error::New("two"));
  clock->Advance(kSecond);
  server_.queueFailed(Error::New("three"));
  EXPECT_EQ(seen_.drops, (std::vector<std::string>{"one", "three"}));
}

TEST_F(ServerTest, AwaitExchange) {
  Decision answer;
  server_.HandleAwait = [&](const Context&, const AwaitDecisionMessage& m) {
    EXPECT_EQ(m.toolName, "Bash");
    return answer;
  };
  Running run(server_);
  auto ask = [&] {
    auto [ctx, cancel] = WithTimeout(Background(), kPatience);
    return AwaitDecision(ctx, dir_.path(), kSecond, kServerAwaitID, "ev-1", "claude", "sess-1", "Bash");
  };
  answer = {"allow", "ignored", {}};
  auto r = ask();
  ASSERT_OK(r);
  EXPECT_EQ(r->behavior, "allow");
  EXPECT_EQ(r->message, "");

  answer = {"deny", "not now", {"ignored"}};
  r = ask();
  ASSERT_OK(r);
  EXPECT_EQ(r->behavior, "deny");
  EXPECT_EQ(r->message, "not now");
  EXPECT_TRUE(r->answers.empty());

  answer = {"allow", "", {"yes", "blue"}};
  r = ask();
  ASSERT_OK(r);
  EXPECT_EQ(r->answers, (std::vector<std::string>{"yes", "blue"}));

  // No answer, or one that does not fit a reply line: the hook's read ends
  // at the closed connection.
  for (Decision none : {Decision{}, Decision{"allow", "", std::vector<std::string>(9, "a")}}) {
    answer = none;
    r = ask();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrEmptyLine);
  }
  EXPECT_EQ(server_.messages(), 5);
}

TEST_F(ServerTest, AHookThatHangsUpEndsTheWaitAtOnce) {
  Error wait_end;
  server_.HandleAwait = [&](const Context& ctx, const AwaitDecisionMessage&) {
    ctx.Done().Wait();
    seen_.Note([&] { wait_end = ctx.Err(); });
    return Decision{"allow", "", {}};
  };
  Running run(server_);
  auto conn = Dial(Background(), dir_.path());
  ASSERT_OK(conn);
  conn->SetDeadline(std::chrono::steady_clock::now() + kPatience);
  std::string line = Sprintf(R"({"type":"await_decision","schemaVersion":1,"awaitDecision":{"awaitId":"%s",)"
                             R"("eventId":"e","agent":"claude","nativeSessionId":"s1","toolName":""}})",
                             kServerAwaitID);
  ASSERT_OK(conn->Write(line + "\n"));
  ASSERT_OK(readAck(*conn));
  conn->Close();
  ASSERT_TRUE(seen_.WaitFor([&] { return bool(wait_end); }));
  EXPECT_EQ(wait_end, ErrCanceled) << "ended by the hang-up, not by the 60 s limit";
}

TEST(AwaitDecision, RefusesAReplyToAnotherWait) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  auto listener = Bind(dir.path());
  ASSERT_OK(listener);
  std::thread fake([&] {
    auto conn = (*listener)->Accept();
    if (!conn) return;
    conn->SetDeadline(std::chrono::steady_clock::now() + kPatience);
    (void)readLineMax(*conn, kMaxRequestLine);
    auto line = decisionLine("00000000-0000-4000-8000-000000000000", "allow", "", {});
    (void)conn->Write(std::string(kAck) + *line + "\n");
  });
  auto [ctx, cancel] = WithTimeout(Background(), kPatience);
  auto r = AwaitDecision(ctx, dir.path(), kSecond, kServerAwaitID, "e", "claude", "s1", "");
  (*listener)->Close();  // ends the fake's Accept when the exchange never reached it
  fake.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ipc: unexpected reply");
}


// The threads of this process (the server runs inside it).
int Threads() {
  Result<std::vector<DirEntry>> tasks = ReadDir("/proc/self/task");
  return tasks ? static_cast<int>(tasks->size()) : -1;
}

// A flood of idle connections neither starts a thread per connection nor
// keeps events from arriving: the server reads a bounded set at a time,
// closes the idle ones at their deadline, and every event sent meanwhile is
// handed on once.
TEST_F(ServerTest, AFloodOfIdleConnectionsIsBounded) {
  server_.maxConns = 8;
  server_.workers = 2;
  server_.connDeadline = 50 * kMillisecond;
  Running run(server_);
  const int before = Threads();
  std::vector<Conn> idle;
  for (int i = 0; i < 300; i++) {
    auto conn = Dial(Background(), dir_.path());
    ASSERT_OK(conn);
    idle.push_back(std::move(*conn));
  }
  std::vector<std::thread> senders;
  std::atomic<int> sent{0};
  for (int i = 0; i < 10; i++) {
    senders.emplace_back([&, i] {
      if (!Send(Background(), dir_.path(), ServerEventLine(Sprintf("flood-%d", i)), kPatience / 2, kPatience / 2)) sent++;
    });
  }
  int most = 0;
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (sent.load() < 10 && server_.dropped() < 300 && std::chrono::steady_clock::now() < until) {
    most = std::max(most, Threads() - before);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(sent.load(), 10);
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.sessions.size() == 10; }));
  std::sort(seen_.sessions.begin(), seen_.sessions.end());
  EXPECT_EQ(std::unique(seen_.sessions.begin(), seen_.sessions.end()), seen_.sessions.end()) << "none twice";
  // The senders' own threads aside, the server added none per connection.
  EXPECT_LE(most, 10 + 4) << "threads while 300 connections were open";
}

// A sender that gave up before its "ok" could be written has queued its
// event itself: the line was on disk already, and it is handed on once.
TEST_F(ServerTest, ALineWhoseSenderIsGoneIsHandedOnOnce) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false, blocked = false;
  server_.Handle = [&](const agents::Event& e) {
    std::unique_lock lk(gate_mu);
    blocked = true;
    gate_cv.notify_all();
    gate_cv.wait_for(lk, kPatience, [&] { return open; });  // bounded: a failed check must not hang the server
    lk.unlock();
    seen_.Note([&] { seen_.sessions.push_back(e.nativeSessionId); });
  };
  Running run(server_);
  // The drain blocks in the handler of the first event.
  ASSERT_OK(Send(Background(), dir_.path(), ServerEventLine("first"), kSecond, kPatience));
  {
    std::unique_lock lk(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lk, kPatience, [&] { return blocked; }));
  }
  // The second sender writes its line and hangs up before any answer, then
  // queues the line itself, as the hook does.
  const std::string gone = ServerEventLine("gone");
  auto conn = Dial(Background(), dir_.path());
  ASSERT_OK(conn);
  ASSERT_OK(conn->Write(gone + "\n"));
  conn->Close();
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (server_.unacknowledged() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(server_.unacknowledged(), 1);
  ASSERT_OK(AppendPending(Background(), dir_.path(), gone));
  {
    std::lock_guard lk(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.sessions.size() == 2; }));
  until = std::chrono::steady_clock::now() + kPatience;
  while (server_.duplicates() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_OK(run.Stop());
  EXPECT_EQ(seen_.sessions, (std::vector<std::string>{"first", "gone"}));
  EXPECT_EQ(server_.duplicates(), 1);
}

// An acknowledged event is on disk before its "ok", and leaves the queue file
// only once Settle says the hub has stored it: a stop (or a kill) before that
// hands it on again at the next start.
TEST_F(ServerTest, AnAcknowledgedEventStaysQueuedUntilTheHubHasStoredIt) {
  std::mutex mu;
  std::condition_variable cv;
  int settles = 0;
  bool stored = false;
  server_.Settle = [&](const Context& ctx) -> Error {
    std::unique_lock lk(mu);
    settles++;
    cv.notify_all();
    // The first settle never comes: the server stops meanwhile.
    if (!WaitCondition(ctx, cv, lk, [&] { return stored; })) return ctx.Err();
    return {};
  };
  const std::string queue = path::Join(dir_.path(), "events", "pending.jsonl");
  {
    Running run(server_);
    ASSERT_OK(Send(Background(), dir_.path(), ServerEventLine("s1"), kSecond, kPatience));
    EXPECT_NE(ReadFile(queue).value_or("").find(R"("nativeSessionId":"s1")"), std::string::npos)
        << "on disk when answered";
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, kPatience, [&] { return settles == 1; }));
    }
    ASSERT_OK(run.Stop());
  }
  EXPECT_EQ(seen_.sessions, std::vector<std::string>{"s1"});
  EXPECT_NE(ReadFile(queue).value_or("").find(R"("nativeSessionId":"s1")"), std::string::npos)
      << "kept while not stored";

  // The next run hands it on again; once settled, the file is empty.
  Server next;
  next.Root = dir_.path();
  next.Handle = server_.Handle;
  next.Settle = server_.Settle;
  {
    std::lock_guard lk(mu);
    stored = true;
  }
  Running again(next);
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.sessions.size() == 2; }));
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (ReadFile(queue).value_or("?") != "" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ReadFile(queue).value_or("?"), "");
  EXPECT_EQ(seen_.sessions, (std::vector<std::string>{"s1", "s1"}));
  ASSERT_OK(again.Stop());
}

// A queue that cannot be written cannot make an event safe: it is not
// acknowledged (the sender queues it, or logs it), but the hub gets it.
TEST_F(ServerTest, AnEventThatCannotBeQueuedIsNotAcknowledgedButHandedOn) {
  ASSERT_OK(WriteFileAtomic(path::Join(dir_.path(), "events"), "not a folder", 0600));
  Running run(server_);
  EXPECT_EQ(Send(Background(), dir_.path(), ServerEventLine("s1"), kSecond, kPatience), ErrNoAck);
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.sessions.size() == 1 && !seen_.drops.empty(); }));
  EXPECT_EQ(seen_.sessions, std::vector<std::string>{"s1"});
  EXPECT_TRUE(seen_.drops[0].starts_with("ipc: create ")) << seen_.drops[0];
  EXPECT_OK(run.Stop());
}

// A lock file that can never be used (a named pipe, another user's file) is
// set aside, by the server's own append and by its drain, and reported once.
TEST_F(ServerTest, ABrokenQueueLockIsSetAside) {
  struct Case {
    const char* name;
    bool root_only;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"fifo", false, [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"foreign", true,
       [](const std::string& p) {
         ASSERT_OK(WriteFileAtomic(p, "", 0600));
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    if (c.root_only && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    ASSERT_OK(dir);
    const std::string events = dir.Join("events");
    ASSERT_OK(MkdirAll(events, 0700));
    const std::string lock = path::Join(events, "pending.lock");
    c.make(lock);
    // A hook cannot queue while the lock is broken.
    EXPECT_TRUE(AppendPending(Background(), dir.path(), ServerEventLine("early")).message().starts_with(
        "ipc: lock pending queue: "));
    Seen seen;
    Server s;
    s.Root = dir.path();
    s.Handle = [&](const agents::Event& e) { seen.Note([&] { seen.sessions.push_back(e.nativeSessionId); }); };
    s.OnDrop = [&](const Error& e) { seen.Note([&] { seen.drops.push_back(e.message()); }); };
    Running run(s);
    ASSERT_OK(Send(Background(), dir.path(), ServerEventLine("live"), kSecond, kPatience));
    ASSERT_TRUE(seen.WaitFor([&] { return !seen.sessions.empty(); }));
    EXPECT_EQ(seen.sessions, std::vector<std::string>{"live"});
    ASSERT_EQ(seen.drops.size(), 1u);
    EXPECT_TRUE(seen.drops[0].starts_with("ipc: pending lock set aside as pending.lock.unreadable: "))
        << seen.drops[0];
    Result<FileInfo> fresh = Lstat(lock);
    ASSERT_OK(fresh);
    EXPECT_TRUE(fresh->IsRegular());
    EXPECT_OK(AppendPending(Background(), dir.path(), ServerEventLine("after")));
    EXPECT_OK(run.Stop());
  }
}

// A socket that cannot be bound (its folder taken) leaves the drain running,
// and binding is tried again until it works.
TEST_F(ServerTest, TheDrainRunsWithoutTheSocketAndBindingIsRetried) {
  auto clock = std::make_shared<FakeClock>();
  server_.clock = clock;
  // The socket's folder is a link to a folder elsewhere.
  const std::string run_dir = path::Join(dir_.path(), "run");
  ASSERT_OK(MkdirAll(dir_.Join("elsewhere"), 0700));
  ASSERT_EQ(::symlink(dir_.Join("elsewhere").c_str(), run_dir.c_str()), 0);
  ASSERT_OK(AppendPending(Background(), dir_.path(), ServerEventLine("queued")));
  auto [ctx, cancel] = WithCancel(Background());
  Error result;
  std::thread serving([&, c = ctx] { result = server_.Serve(c); });
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.sessions.size() == 1 && !seen_.drops.empty(); }));
  EXPECT_EQ(seen_.sessions, std::vector<std::string>{"queued"});
  EXPECT_TRUE(seen_.drops[0].starts_with("ipc: " + run_dir + " is not a directory owned by the current user"))
      << seen_.drops[0];
  // Queued while there is no socket: drained at the next poll.
  ASSERT_OK(AppendPending(Background(), dir_.path(), ServerEventLine("polled")));
  clock->BlockUntilTimers(1);
  clock->Advance(kPollInterval);
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.sessions.size() == 2; }));
  // The folder is free again: the next attempt binds.
  ASSERT_EQ(::unlink(run_dir.c_str()), 0);
  clock->BlockUntilSleepers(1);
  clock->Advance(kBindRetry);
  const std::string sock = SocketPath(dir_.path());
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (::access(sock.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_OK(Send(Background(), dir_.path(), ServerEventLine("live"), kSecond, kPatience));
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.sessions.size() == 3; }));
  EXPECT_EQ(seen_.sessions.back(), "live");
  EXPECT_EQ(seen_.drops.size(), 1u) << "one report";
  cancel();
  serving.join();
  EXPECT_OK(result);
}

// A process of another user that reaches the socket (here through modes
// opened on purpose) is closed without an answer.
TEST_F(ServerTest, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user";
  Running run(server_);
  const std::string sock = SocketPath(dir_.path());
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path::Dir(sock).c_str(), 0755), 0);
  ASSERT_EQ(::chmod(sock.c_str(), 0666), 0);
  const std::string line = ServerEventLine("intruder") + "\n";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on: this is a fork of a threaded process.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sock.c_str(), sock.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    // The server may close the connection before the line is written: the
    // write then fails (no SIGPIPE), and the answer below is still none.
    (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    char buf[16];
    ssize_t n = ::read(fd, buf, sizeof buf);  // the server's answer, or its close
    (void)!::write(out[1], n > 0 ? buf : "", n > 0 ? static_cast<size_t>(n) : 0);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buf[64];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(answer, "") << "no acknowledgement";
  ASSERT_TRUE(seen_.WaitFor([&] { return !seen_.drops.empty(); }));
  EXPECT_TRUE(seen_.drops[0].starts_with(ErrForeignPeer.message() + ": uid 65534")) << seen_.drops[0];
  EXPECT_OK(run.Stop());
  EXPECT_TRUE(seen_.sessions.empty());
}

}  // namespace
}  // namespace keplo::ipc

namespace keplo::ipc {
namespace {

constexpr std::string_view kDbToken = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kCallID = "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

class DbRelayTest : public ServerTest {
 protected:
  Result<DbReplyMessage> Call(std::string_view statement, int version = 1, std::string_view tool = "db_query") {
    auto [ctx, cancel] = WithTimeout(Background(), kPatience);
    Result<DbReplyMessage> r =
        DbCall(ctx, SocketPath(dir_.path()), version, kCallID, kDbToken, tool, "main", "", statement);
    cancel();
    return r;
  }
};

TEST_F(DbRelayTest, RepliesTheServerMakesItself) {
  Running run(server_);
  // No handler yet.
  Result<DbReplyMessage> r = Call("select 1");
  ASSERT_OK(r);
  EXPECT_EQ(r->text, "Database access is not available in this Keplo version.");
  EXPECT_EQ(*r->code, "unavailable");
  EXPECT_EQ(r->callId, kCallID);
  // A newer client: restart, whatever the tool.
  server_.HandleDbCall = [](const Context&, const DbCallMessage&, pid_t) { return DbReplyMessage{}; };
  r = Call("select 1", 2, "db_future");
  ASSERT_OK(r);
  EXPECT_EQ(*r->code, "restart");
  EXPECT_TRUE(r->isError);
  // Client-side checks fail before anything is sent.
  EXPECT_EQ(Call(std::string(32'769, 'x')).error().message(), "ipc: statement too long");
  EXPECT_EQ(Call("x", 1, "db_drop").error().message(), "ipc: unknown db tool");
  auto [ctx, cancel] = WithTimeout(Background(), kPatience);
  EXPECT_EQ(DbAttach(ctx, SocketPath(dir_.path()), 1, "0123456789ABCDEF0123456789abcdef").error().message(),
            "ipc: db_attach token");
  cancel();
}

TEST_F(DbRelayTest, HandlerRepliesCodesFaultsAndSizes) {
  server_.HandleDbCall = [](const Context&, const DbCallMessage& m, pid_t pid) -> DbReplyMessage {
    EXPECT_EQ(pid, ::getpid());
    if (*m.statement == "panic") throw std::runtime_error("boom");
    if (*m.statement == "odd") return {"", "odd code", true, std::string("weird")};
    if (*m.statement == "big") return {"", std::string(600'000, 'r'), false, {}};
    return {"", "1 row", false, {}};
  };
  Running run(server_);
  const std::tuple<std::string, std::string, bool, std::string> cases[] = {
      {"select 1", "1 row", false, ""},
      {"odd", "odd code", true, "error"},
      {"big", "The result is too large.", true, "error"},
      {"panic", "Internal error", true, "error"},
  };
  for (const auto& [stmt, text, is_err, code] : cases) {
    Result<DbReplyMessage> r = Call(stmt);
    ASSERT_OK(r) << stmt;
    EXPECT_EQ(r->text, text) << stmt;
    EXPECT_EQ(r->isError, is_err) << stmt;
    EXPECT_EQ(*r->code, code) << stmt;
    EXPECT_EQ(r->callId, kCallID) << stmt;
  }
  std::lock_guard lk(seen_.mu);
  EXPECT_NE(std::find(seen_.drops.begin(), seen_.drops.end(), "ipc: a database handler panicked"), seen_.drops.end());
}

TEST_F(DbRelayTest, AClientThatHangsUpStopsTheCall) {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, ended = false;
  server_.HandleDbCall = [&](const Context& ctx, const DbCallMessage&, pid_t) {
    {
      std::lock_guard lk(mu);
      started = true;
    }
    cv.notify_all();
    ctx.Done().Wait();
    {
      std::lock_guard lk(mu);
      ended = true;
    }
    cv.notify_all();
    return DbReplyMessage{};
  };
  Running run(server_);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread client([c = ctx, this] {
    (void)DbCall(c, SocketPath(dir_.path()), 1, kCallID, kDbToken, "db_query", "main", "", "slow");
  });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return started; });
  }
  cancel();  // the client gives up: its connection closes
  client.join();
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return ended; });
}

TEST_F(DbRelayTest, AnAttachmentIsReleasedWhenEitherSideEnds) {
  std::mutex mu;
  std::condition_variable cv;
  int released = 0;
  server_.HandleDbAttach = [&](const DbAttachMessage& m, pid_t) {
    if (m.token != kDbToken) return DbAttachResult{.reply = {"", "no", true, std::string("refused")}};
    return DbAttachResult{.reply = {"", "attached", false, {}},
                          .release =
                              [&] {
                                std::lock_guard lk(mu);
                                released++;
                                cv.notify_all();
                              },
                          .attached = true};
  };
  Running run(server_);
  const std::string sock = SocketPath(dir_.path());
  auto [ctx, cancel] = WithTimeout(Background(), kPatience);
  Result<DbAttachment> refused = DbAttach(ctx, sock, 1, "ffffffffffffffffffffffffffffffff");
  ASSERT_OK(refused);
  EXPECT_FALSE(refused->conn);
  EXPECT_EQ(*refused->reply.code, "refused");

  Result<DbAttachment> a = DbAttach(ctx, sock, 1, kDbToken);
  ASSERT_OK(a);
  ASSERT_TRUE(a->conn);
  EXPECT_EQ(a->reply.text, "attached");
  a->conn->Close();  // the client leaves
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return released == 1; });
  }
  Result<DbAttachment> b = DbAttach(ctx, sock, 1, kDbToken);
  ASSERT_OK(b);
  ASSERT_TRUE(b->conn);
  ASSERT_OK(run.Stop());  // the server stops: the attachment ends
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return released == 2; });
  char c;
  Result<size_t> n = b->conn->Read(std::span<char>(&c, 1));
  EXPECT_TRUE(!n || *n == 0);
  cancel();
}

TEST_F(DbRelayTest, NotRunning) {
  auto [ctx, cancel] = WithTimeout(Background(), kPatience);
  Result<DbAttachment> a = DbAttach(ctx, SocketPath(dir_.path()), 1, kDbToken);
  EXPECT_TRUE(!a && Is(a.error(), ErrKeploNotRunning));
  cancel();
}

}  // namespace
}  // namespace keplo::ipc
