// The hook channel under faults, with the production executable: a torn
// queue line, named pipes in place of the data files, folders of another
// user, a server that answers too late, and a replayed event stored once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/testing.h"
#include "ipc/message.h"
#include "ipc/pending.h"
#include "ipc/server.h"
#include "ipc/socket.h"
#include "store/store.h"

namespace keplo {
namespace {

constexpr auto kPatience = std::chrono::seconds(30);  // only an upper bound for a broken test

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(dir_);
    ASSERT_OK(MkdirAll(home_, 0700));
  }

  // Runs `keplo hook --agent claude --event Stop` with a payload naming the
  // session; true when it exited 0 by itself (a hang is killed at the bound).
  bool Hook(const std::string& session) {
    Command cmd;
    cmd.args = {KEPLO_EXE, "hook", "--agent", "claude", "--event", "Stop"};
    cmd.env = std::vector<std::string>{"KEPLO_HOME=" + home_, "HOME=" + dir_.path(), "PATH=/usr/bin:/bin"};
    cmd.stdin_data = Sprintf(R"({"session_id":"%s","cwd":"/w"})", session);
    cmd.timeout = std::chrono::seconds(10);
    Result<RunResult> r = RunCommand(Background(), cmd);
    EXPECT_OK(r);
    return r && !r->timed_out && r->exited && r->exit_code == 0;
  }
  std::string Queue() { return ReadRegular(path::Join(home_, "events", "pending.jsonl")); }
  std::string Log() { return ReadRegular(path::Join(home_, "logs", "hook.log")); }
  // A file's text; "" when it is missing or not a regular file (a named pipe
  // would block the reader).
  static std::string ReadRegular(const std::string& file) {
    Result<FileInfo> st = Lstat(file);
    if (!st || !st->IsRegular()) return "";
    return ReadFile(file).value_or("");
  }
  // The sessions of the queue's lines that are valid events, in order.
  std::vector<std::string> QueuedSessions() {
    std::vector<std::string> out;
    std::string q = Queue();
    for (size_t pos = 0; pos < q.size();) {
      size_t nl = q.find('\n', pos);
      if (nl == std::string::npos) nl = q.size();
      if (auto ev = ipc::DecodeEvent(std::string_view(q).substr(pos, nl - pos))) out.push_back(ev->nativeSessionId);
      pos = nl + 1;
    }
    return out;
  }

  ScopedTempDir dir_;
  std::string home_ = dir_.Join("home");
};

// A hook killed in the middle of its append left a torn line: the next
// event stays whole, and the drain reports the torn line when it drops it.
TEST_F(QueueTest, ATornLineDoesNotSwallowTheNextEvent) {
  ASSERT_OK(MkdirAll(path::Join(home_, "events"), 0700));
  const std::string torn = R"({"schemaVersion":1,"eventId":"0190a1b2-c3d4-7e5f-8a9b-)" + std::string(4000, 'x');
  ASSERT_OK(WriteFileAtomic(path::Join(home_, "events", "pending.jsonl"), torn, 0600));
  ASSERT_TRUE(Hook("after-torn"));
  EXPECT_EQ(QueuedSessions(), std::vector<std::string>{"after-torn"});
  EXPECT_EQ(Log(), "");

  ipc::Server app;
  app.Root = home_;
  std::vector<std::string> handled, drops;
  app.Handle = [&](const agents::Event& e) { handled.push_back(e.nativeSessionId); };
  app.OnDrop = [&](const Error& e) { drops.push_back(e.message()); };
  ASSERT_OK(app.replay(Background()));
  EXPECT_EQ(handled, std::vector<std::string>{"after-torn"});
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_TRUE(drops[0].starts_with("ipc: pending queue: ipc: decode event: ")) << drops[0];
}

// A named pipe in place of the queue, its lock or the hook log never holds
// the hook up: it exits 0 at once, and what can be written is.
TEST_F(QueueTest, ANamedPipeInPlaceOfADataFileNeverHangsTheHook) {
  struct Case {
    std::string file;
    bool queued;   // the event still reaches the queue
    bool logged;   // a failure line reaches the log
  };
  const Case cases[] = {
      {"events/pending.jsonl", false, true},
      {"events/pending.lock", false, true},
      {"logs/hook.log", true, false},
  };
  for (const Case& c : cases) {
    ASSERT_OK(RemoveAll(home_));
    std::string p = path::Join(home_, c.file);
    ASSERT_OK(MkdirAll(path::Dir(p), 0700));
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    ASSERT_TRUE(Hook("s-fifo")) << c.file;
    EXPECT_EQ(QueuedSessions().size(), c.queued ? 1u : 0u) << c.file;
    if (c.logged) {
      EXPECT_NE(Log().find(" code=pending_write_failed "), std::string::npos) << c.file << ": " << Log();
    }
  }
}

// A hook run as another user (root, through sudo -E) in a user's data
// folder writes nothing there: no folder, file or lock the user could not
// use afterwards.
TEST_F(QueueTest, AHookOfAnotherUserLeavesNothingBehind) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user";
  ASSERT_EQ(::chown(home_.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(Hook("as-root"));
  Result<std::vector<DirEntry>> left = ReadDir(home_);
  ASSERT_OK(left);
  EXPECT_TRUE(left->empty()) << left->front().name;

  // The same for a data folder still to be made inside the user's home.
  ASSERT_OK(RemoveAll(home_));
  ASSERT_EQ(::chown(dir_.path().c_str(), 65534, 65534), 0);
  ASSERT_TRUE(Hook("as-root"));
  EXPECT_NE(::access(home_.c_str(), F_OK), 0);
}

// An events folder of another user, left by an older hook: the hook logs
// its failure and creates nothing in it; the application sets it aside and
// the queue works again.
TEST_F(QueueTest, AForeignEventsFolderIsSetAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user";
  std::string events = path::Join(home_, "events");
  ASSERT_OK(MkdirAll(events, 0700));
  ASSERT_EQ(::chown(events.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(Hook("blocked"));
  EXPECT_NE(Log().find(" code=pending_write_failed "), std::string::npos) << Log();
  EXPECT_NE(::access(path::Join(events, "pending.lock").c_str(), F_OK), 0);

  ipc::Server app;
  app.Root = home_;
  Error err = app.replay(Background());
  EXPECT_TRUE(err.message().starts_with("ipc: events folder set aside as events.foreign: ")) << err.message();
  ASSERT_TRUE(Hook("unblocked"));
  EXPECT_EQ(QueuedSessions(), std::vector<std::string>{"unblocked"});
}

// A server that takes the line and never answers in time: the hook gives up
// at its exchange limit and queues the event, and logs nothing, since the
// event is safe.
TEST_F(QueueTest, ASlowServerGetsTheEventThroughTheQueue) {
  auto listener = ipc::Bind(home_);
  ASSERT_OK(listener);
  std::thread slow([&] {
    auto conn = (*listener)->Accept();
    if (!conn) return;
    conn->SetDeadline(std::chrono::steady_clock::now() + kPatience);
    (void)ipc::readLineMax(*conn, ipc::kMaxRequestLine);
    char b;
    (void)conn->Read(std::span<char>(&b, 1));  // until the hook hangs up
  });
  bool exited = Hook("slow");
  (*listener)->Close();  // ends the Accept when the hook never connected
  slow.join();
  ASSERT_TRUE(exited);
  EXPECT_EQ(QueuedSessions(), std::vector<std::string>{"slow"});
  EXPECT_EQ(Log(), "");
}

// An event that arrives twice (live, and again from the queue of a hook
// that gave up before its answer) is handed on once by the drain that saw
// it; after a restart, which forgets that, the store keeps it once by its id.
TEST_F(QueueTest, ARepeatedEventIsStoredOnce) {
  auto st = store::Open(Background(), dir_.Join("keplo.db"));
  ASSERT_OK(st);
  store::Store& s = **st;
  int inserted = 0, repeated = 0;
  auto handle = [&](const agents::Event& e) {
    Result<bool> added = s.Events.InsertIfNew(
        Background(), store::Event{e.eventId, "claude:" + e.nativeSessionId, std::string(e.signal), e.nativeEvent,
                                   e.observedAt, e.JSON()});
    ASSERT_OK(added);
    (*added ? inserted : repeated)++;
  };
  ipc::Server app;
  app.Root = home_;
  app.Handle = handle;
  ASSERT_TRUE(Hook("twice"));  // queued: no application yet
  std::string line = Queue();
  ASSERT_FALSE(line.empty());
  line.pop_back();
  ASSERT_OK(app.replay(Background()));
  ASSERT_OK(ipc::AppendPending(Background(), home_, line));  // the same line again
  ASSERT_OK(app.replay(Background()));
  EXPECT_EQ(inserted, 1);
  EXPECT_EQ(repeated, 0);
  EXPECT_EQ(app.duplicates(), 1);

  ipc::Server restarted;
  restarted.Root = home_;
  restarted.Handle = handle;
  ASSERT_OK(ipc::AppendPending(Background(), home_, line));  // and once more
  ASSERT_OK(restarted.replay(Background()));
  EXPECT_EQ(inserted, 1);
  EXPECT_EQ(repeated, 1);
  EXPECT_EQ(*s.Events.Count(Background(), "claude:twice"), 1);
}

}  // namespace
}  // namespace keplo
