// Taking over outside sessions over a real store file, with real processes
// for the stop: one that ends on SIGTERM and one that ignores it.
#include "core/takeover/service.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "agents/fake_adapter.h"
#include "base/files.h"
#include "base/procfs.h"
#include "base/testing.h"
#include "core/pageerr/errors.h"
#include "json/codec.h"
#include "store/store.h"

namespace keplo::core::takeover {
namespace {

class takeoverAdapter : public agents::testing::FakeAdapter, public agents::Forker {
 public:
  takeoverAdapter(std::string id, bool resume) : FakeAdapter(std::move(id)), resume_(resume) {}
  agents::Capabilities Capabilities() const override {
    agents::Capabilities c;
    c.ResumeByID = resume_;
    return c;
  }
  Result<agents::Command> Fork(const agents::LaunchParams&, std::string_view) const override {
    return agents::Command{.Path = "/bin/true"};
  }
  bool ForkTakesID() const override { return false; }

 private:
  bool resume_;
};

// A child process that says "ready" once its shell set itself up.
struct takeoverChild {
  pid_t pid = -1;
  int64_t start = 0;
};

takeoverChild takeoverSpawn(const std::string& script) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[16] = {};
  (void)::read(fds[0], buf, sizeof buf - 1);  // blocks until the shell is ready
  ::close(fds[0]);
  Result<int64_t> start = ProcessStartMillis(pid);
  return {pid, start ? *start : 0};
}

class TakeoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(dir_);
    Result<std::unique_ptr<store::Store>> st = store::Open(ctx_, dir_.Join("keplo.db"));
    ASSERT_OK(st);
    st_ = std::move(*st);
    Result<store::Project> p = st_->Projects.Upsert(ctx_, {.Path = dir_.path(), .Source = "manual"});
    ASSERT_OK(p);
    project_ = p->ID;
    std::tie(hub_, cancelHub_) = WithCancel(ctx_);
    make();
  }
  void TearDown() override {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  void make() {
    svc_ = std::make_unique<Service>(Neighbours{
        .store = st_.get(),
        .log = [this](std::string_view l) { log_.emplace_back(l); },
        .adapter = [this](std::string_view agent) -> agents::AdapterPtr {
          if (agent == "claude") return claude_;
          if (agent == "codex") return noResume_;
          return nullptr;
        },
        .inTile = [this](const store::Session& s) { return s.ID == inTile_; },
        .alive = [this](const Context&, int64_t pid, int64_t start) {
          if (scriptedAlive_) return *scriptedAlive_;
          ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);  // the test is the parent: reap an ended child
          Result<int64_t> s = ProcessStartMillis(static_cast<int>(pid));
          return s && std::llabs(*s - start) <= 1;
        },
        .verify = [this](const Context&, std::string_view, int64_t, int64_t, std::string_view) {
          calls_.push_back("verify");
          return identity_;
        },
        .stoppedProcess = [this](int64_t pid, int64_t) { calls_.push_back("stopped " + std::to_string(pid)); },
        .terminate = [this](int64_t pid, int64_t) -> Error {
          calls_.push_back("terminate " + std::to_string(pid));
          if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) return Errorf("kill failed");
          return {};
        },
        .resume = [this](const Context&, const TakeOverRequest&, const store::Session& s,
                         std::string_view prompt) -> Result<contract::SessionView> {
          calls_.push_back("resume " + s.ID + " prompt=" + std::string(prompt));
          contract::SessionView v;
          v.id = s.ID;
          v.tileId = "t7";
          return v;
        },
        .fork = [this](const Context&, const agents::AdapterPtr&, const TakeOverRequest&, const store::Session& s,
                       std::string_view) -> Result<contract::SessionView> {
          calls_.push_back("fork " + s.ID);
          contract::SessionView v;
          v.id = "claude:forked";
          return v;
        },
        .hub = hub_,
        .stopWait = stopWait_,
    });
  }
  void session(const std::string& id, const std::string& status, int64_t pid = 0, int64_t start = 0,
               std::string transcript = "") {
    std::string agent = id.substr(0, id.find(':'));
    ASSERT_OK(st_->Sessions.Upsert(ctx_, {.ID = id,
                                          .Agent = agent,
                                          .NativeID = id.substr(id.find(':') + 1),
                                          .ProjectID = project_,
                                          .Origin = "external",
                                          .Status = status,
                                          .TranscriptPath = std::move(transcript),
                                          .AgentPID = pid,
                                          .AgentPIDStartedAt = start}));
  }
  std::string options(const std::string& id) {
    Result<TakeoverOptions> o = svc_->GetTakeoverOptions(ctx_, id);
    return o ? json::ToJson(*o) : "error: " + o.error().message();
  }
  std::string take(const std::string& id, const std::string& mode, const std::string& prompt = "") {
    Result<contract::SessionView> v = svc_->TakeOverSession(ctx_, {.sessionId = id, .mode = mode, .prompt = prompt});
    return v ? "ok " + v->id : "error: " + v.error().message();
  }

  Context ctx_;
  Context hub_;
  CancelFunc cancelHub_;
  ScopedTempDir dir_{"keplo-takeover-"};
  std::unique_ptr<store::Store> st_;
  std::string project_;
  std::shared_ptr<takeoverAdapter> claude_ = std::make_shared<takeoverAdapter>("claude", true);
  std::shared_ptr<takeoverAdapter> noResume_ = std::make_shared<takeoverAdapter>("codex", false);
  std::string inTile_;
  std::optional<bool> scriptedAlive_;
  Identity identity_ = Identity::kConfirmed;
  Duration stopWait_{};
  std::vector<std::string> calls_, log_;
  std::vector<pid_t> children_;
  std::unique_ptr<Service> svc_;
};

TEST_F(TakeoverTest, OptionsTellWhatIsPossible) {
  std::string gone = dir_.Join("gone.jsonl");
  std::string there = dir_.Join("there.jsonl");
  std::ofstream(there) << "{}\n";
  session("claude:tiled", "working", 10, 20);
  inTile_ = "claude:tiled";
  session("grok:g1", "working");
  session("claude:tile-9", "working");
  session("claude:proc-9", "closed");
  session("codex:c1", "closed");
  session("claude:gone", "closed", 0, 0, gone);
  session("claude:nopid", "working", 0, 0, there);
  session("claude:running", "working", 10, 20, there);
  session("claude:ended", "closed", 10, 20, there);
  scriptedAlive_ = true;
  struct Case {
    std::string id, want;
  } cases[] = {
      {"claude:tiled", R"({"sessionId":"claude:tiled","processAlive":false,"canResume":false,"canStop":false,"canFork":false,"blocked":"managed"})"},
      {"grok:g1", R"({"sessionId":"grok:g1","processAlive":true,"canResume":false,"canStop":false,"canFork":false,"blocked":"unknown_agent"})"},
      {"claude:tile-9", R"({"sessionId":"claude:tile-9","processAlive":true,"canResume":false,"canStop":false,"canFork":false,"blocked":"no_session_id"})"},
      {"claude:proc-9", R"({"sessionId":"claude:proc-9","processAlive":false,"canResume":false,"canStop":false,"canFork":false,"blocked":"no_session_id"})"},
      {"codex:c1", R"({"sessionId":"codex:c1","processAlive":false,"canResume":false,"canStop":false,"canFork":true,"blocked":"no_resume"})"},
      {"claude:gone", R"({"sessionId":"claude:gone","processAlive":false,"canResume":false,"canStop":false,"canFork":true,"blocked":"transcript_gone"})"},
      {"claude:nopid", R"({"sessionId":"claude:nopid","processAlive":true,"canResume":false,"canStop":false,"canFork":true,"blocked":"no_process"})"},
      {"claude:running", R"({"sessionId":"claude:running","processAlive":true,"canResume":false,"canStop":true,"canFork":true,"blocked":""})"},
      {"claude:ended", R"({"sessionId":"claude:ended","processAlive":false,"canResume":true,"canStop":false,"canFork":true,"blocked":""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(options(c.id), c.want) << c.id;
  EXPECT_EQ(errCode(svc_->GetTakeoverOptions(ctx_, "claude:none").error()), "not_found");

  EXPECT_EQ(take("claude:gone", "resume"), "error: unsupported: the transcript of session claude:gone is gone");
  EXPECT_EQ(take("codex:c1", "resume"), "error: unsupported: Fake codex cannot resume a session from outside Keplo");
  EXPECT_EQ(take("claude:running", "resume"), "error: conflict: session claude:running still runs outside Keplo");
  EXPECT_EQ(take("claude:tiled", "resume"), "error: conflict: session claude:tiled already runs in a tile");
  EXPECT_EQ(take("claude:tile-9", "resume"), "error: unsupported: session claude:tile-9 has no id to resume yet");
  EXPECT_EQ(take("claude:ended", "jump"), "error: invalid_argument: mode \"jump\"");
  EXPECT_EQ(take("claude:ended", "resume", std::string(2'000'001, 'x')),
            "error: invalid_argument: prompt longer than 2000000 characters");
  EXPECT_EQ(take("claude:gone", "fork"), "ok claude:forked");  // a fork makes no resume check
  EXPECT_TRUE(calls_.empty() || calls_.back() == "fork claude:gone");
}

TEST_F(TakeoverTest, ForkNeedsAForkingAgent) {
  class plain : public agents::testing::FakeAdapter {
   public:
    using FakeAdapter::FakeAdapter;
  };
  session("grok:g1", "closed");
  EXPECT_EQ(take("grok:g1", "fork"), "error: invalid_argument: unknown agent \"grok\"");
  // An agent without fork support answers with its own code.
  auto a = std::make_shared<plain>("claude");
  Neighbours n{.store = st_.get(), .adapter = [a](std::string_view) -> agents::AdapterPtr { return a; }};
  Service svc(std::move(n));
  session("claude:s1", "closed");
  Result<contract::SessionView> v = svc.takeOver(ctx_, {.sessionId = "claude:s1", .mode = "fork"});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "fork_unsupported: Fake claude cannot fork a session");
  EXPECT_EQ(errCode(v.error()), "fork_unsupported");
}

TEST_F(TakeoverTest, StopEndsTheRealProcessThenResumes) {
  takeoverChild c = takeoverSpawn("echo ready; exec sleep 60");
  ASSERT_GT(c.pid, 0);
  children_.push_back(c.pid);
  session("claude:s1", "working", c.pid, c.start);
  EXPECT_EQ(take("claude:s1", "stop", "  \n "), "ok claude:s1");
  const std::string pid = std::to_string(c.pid);
  EXPECT_EQ(calls_, (std::vector<std::string>{"verify", "stopped " + pid, "terminate " + pid,
                                              "resume claude:s1 prompt="}));
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.back(), "takeover: session=claude:s1 tile=t7 how=stop controls=default");
}

TEST_F(TakeoverTest, StopGivesUpOnAProcessIgnoringSigterm) {
  stopWait_ = 300 * std::chrono::milliseconds(1);
  make();
  takeoverChild c = takeoverSpawn("trap '' TERM; echo ready; while :; do sleep 1; done");
  ASSERT_GT(c.pid, 0);
  children_.push_back(c.pid);
  session("claude:s1", "working", c.pid, c.start);
  EXPECT_EQ(take("claude:s1", "stop"),
            Sprintf("error: stop_timeout: process %d did not end within 300ms", c.pid));
  EXPECT_EQ(::kill(c.pid, 0), 0);  // still there
  EXPECT_TRUE(log_.back().starts_with("takeover: session=claude:s1 how=stop failed stop_timeout: ")) << log_.back();

  // The hub stopping ends the wait.
  cancelHub_();
  calls_.clear();
  Result<contract::SessionView> v = svc_->takeOver(hub_, {.sessionId = "claude:s1", .mode = "stop"});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "unavailable: core is shutting down");
}

TEST_F(TakeoverTest, StopChecksTheProcessIdentityFirst) {
  takeoverChild c = takeoverSpawn("echo ready; exec sleep 60");
  ASSERT_GT(c.pid, 0);
  children_.push_back(c.pid);
  session("claude:s1", "working", c.pid, c.start);
  identity_ = Identity::kUnconfirmed;
  EXPECT_EQ(take("claude:s1", "stop"),
            Sprintf("error: process_changed: process %d no longer runs session claude:s1", c.pid));
  EXPECT_EQ(calls_, (std::vector<std::string>{"verify"}));  // nothing signalled
  EXPECT_EQ(::kill(c.pid, 0), 0);

  identity_ = Identity::kGone;
  calls_.clear();
  EXPECT_EQ(take("claude:s1", "stop"), "ok claude:s1");
  EXPECT_EQ(calls_, (std::vector<std::string>{"verify", "resume claude:s1 prompt="}));

  // A pid whose start time differs (reused) counts as ended: resumed at once.
  session("claude:s2", "working", c.pid, c.start + 5000);
  calls_.clear();
  EXPECT_EQ(take("claude:s2", "stop"), "ok claude:s2");
  EXPECT_EQ(calls_, (std::vector<std::string>{"resume claude:s2 prompt="}));
  session("claude:s3", "working");
  EXPECT_EQ(svc_->stopExternal(ctx_, *st_->Sessions.Get(ctx_, "claude:s3")).message(),
            "unsupported: session claude:s3 has no recorded process");
}

}  // namespace
}  // namespace keplo::core::takeover
