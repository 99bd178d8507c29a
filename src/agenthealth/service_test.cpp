#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "agenthealth/health.h"
#include "agents/capabilities.h"
#include "agents/fake_adapter.h"
#include "agents/locate.h"
#include "base/files.h"
#include "base/testing.h"

namespace keplo::agenthealth {
namespace {

// A gate a test opens once: waiters block until then.
struct healthGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool entered = false;
  void enterAndWait() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void waitEntered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// A hook installer answering the states it is given, one per call (the last
// repeats); the first call may wait at a gate.
class healthInstaller final : public agents::HookInstaller {
 public:
  explicit healthInstaller(std::vector<std::string> states) : states_(std::move(states)) {}
  Result<agents::InstallReport> Install(std::string_view) override { return Fail(Error::New("not here")); }
  Result<agents::HookStatus> Status() override {
    size_t n = calls_.fetch_add(1);
    if (n == 0 && gate) gate->enterAndWait();
    return agents::HookStatus{.State = states_[std::min(n, states_.size() - 1)]};
  }
  Error Uninstall() override { return Error::New("not here"); }
  std::shared_ptr<healthGate> gate;

 private:
  std::vector<std::string> states_;
  std::atomic<size_t> calls_{0};
};

// An adapter found by its program name on the environment's PATH.
class healthAdapter : public agents::testing::FakeAdapter {
 public:
  healthAdapter(std::string id, std::shared_ptr<agents::HookInstaller> hooks)
      : FakeAdapter(id), hooks_(std::move(hooks)) {}
  Result<std::string> LocateBinary(const agents::EnvList& env) const override {
    locates.fetch_add(1);
    return agents::LocateBinaryFor(env, false, {"fake-" + id_}, {}, {}, {});
  }
  std::shared_ptr<agents::HookInstaller> Hooks() const override { return hooks_; }
  mutable std::atomic<int> locates{0};

 private:
  std::shared_ptr<agents::HookInstaller> hooks_;
};

// The same with a status-line relay.
class healthRelayAdapter final : public healthAdapter, public agents::StatuslineProvider {
 public:
  using healthAdapter::healthAdapter;
  std::shared_ptr<agents::HookInstaller> Statusline() const override { return nullptr; }
};

class healthEvents final : public Emitter {
 public:
  void Emit(std::string_view name, const Health& h) override {
    std::lock_guard lock(mu_);
    EXPECT_EQ(name, "agent-health:update");
    got_.push_back(HealthJson(h));
    cv_.notify_all();
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(got_, {});
  }
  // Waits for an event containing text.
  std::string waitFor(std::string_view text) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait(lock, [&] {
      for (const std::string& e : got_) {
        if (e.find(text) != std::string::npos) found = e;
      }
      return !found.empty();
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

class AgentHealthService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(dir_);
    ASSERT_OK(WriteFileAtomic(dir_.Join("fake-claude"), "#!/bin/sh\necho '1.0.5 (Claude Code)'\n", 0755));
  }
  std::vector<std::string> pathEnv() const { return {"PATH=" + dir_.path()}; }
  Options envOptions() {
    Options o;
    o.Env = [this](const Context&) { return pathEnv(); };
    o.Logf = [this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_ += std::string(line) + "\n";
    };
    return o;
  }
  std::string log() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  ScopedTempDir dir_{"agenthealth-svc-"};
  healthEvents events_;
  std::mutex logMu_;
  std::string log_;
};

TEST_F(AgentHealthService, ListRecordsInFixedOrder) {
  auto claude = std::make_shared<healthRelayAdapter>("claude", std::make_shared<healthInstaller>(
                                                                   std::vector<std::string>{"installed"}));
  auto codex = std::make_shared<healthAdapter>("codex", std::make_shared<healthInstaller>(
                                                            std::vector<std::string>{"modified"}));
  auto grok = std::make_shared<healthAdapter>("grok", nullptr);
  Registry reg{{"grok", grok}, {"codex", codex}, {"claude", claude}, {"other", grok}};
  Service svc(&reg, &events_, nullptr, envOptions());

  std::vector<Health> list = svc.List(Context());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(HealthJson(list[0]),
            "{\"agent\":\"claude\",\"installed\":true,\"binaryPath\":\"" + dir_.Join("fake-claude") +
                "\",\"version\":\"1.0.5\",\"testedVersion\":\"1.1.0\",\"minVersion\":\"1.0.0\","
                "\"versionStatus\":\"tested\",\"hooks\":\"installed\",\"auth\":\"unknown\","
                "\"capabilities\":{\"pendingFromHooks\":true,\"pendingFromPty\":false,\"preassignSessionId\":false,"
                "\"usage\":\"none\",\"rateLimits\":false},\"statusline\":\"not_installed\",\"approvals\":null,"
                "\"liveSessions\":0}");
  // Not installed: no path or version, hooks still read.
  EXPECT_EQ(HealthJson(list[1]),
            "{\"agent\":\"codex\",\"installed\":false,\"binaryPath\":null,\"version\":null,"
            "\"testedVersion\":\"1.1.0\",\"minVersion\":\"1.0.0\",\"versionStatus\":\"unknown\","
            "\"hooks\":\"modified\",\"auth\":\"unknown\",\"capabilities\":{\"pendingFromHooks\":true,"
            "\"pendingFromPty\":false,\"preassignSessionId\":false,\"usage\":\"none\",\"rateLimits\":false},"
            "\"statusline\":null,\"approvals\":null,\"liveSessions\":0}");
  EXPECT_EQ(list[2].agent, "grok");
  EXPECT_EQ(list[2].hooks, "not_installed");
  EXPECT_EQ(events_.take().size(), 3u);
  EXPECT_FALSE(svc.Last("other"));

  // The page form carries signedIn after auth.
  EXPECT_NE(PageJson(list[0], std::nullopt).find("\"auth\":\"unknown\",\"signedIn\":null,\"capabilities\""),
            std::string::npos);
  EXPECT_NE(PageJson(list[0], true).find("\"signedIn\":true"), std::string::npos);

  Result<Health> unknown = svc.Get(Context(), "missing");
  ASSERT_FALSE(unknown);
  const ErrorInfo* info = As<ErrorInfo>(unknown.error());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Code, "not_found");
  EXPECT_EQ(info->Detail, "unknown agent \"missing\"");
  EXPECT_EQ(unknown.error().message(), "not_found: unknown agent \"missing\"");
  EXPECT_TRUE(svc.HooksInstalled("claude"));
  EXPECT_FALSE(svc.HooksInstalled("codex"));
  EXPECT_FALSE(svc.HooksInstalled("other"));
}

TEST(AgentHealthPage, ScriptSafeStrings) {
  Health h;
  h.agent = "claude";
  h.binaryPath = "/opt/<a>&b\xE2\x80\xA8/claude";
  std::string page = PageJson(h, false);
  EXPECT_NE(page.find("\"binaryPath\":\"/opt/\\u003ca\\u003e\\u0026b\\u2028/claude\""), std::string::npos) << page;
  EXPECT_NE(page.find("\"signedIn\":false"), std::string::npos);
  // The comparison form keeps the text as it is.
  EXPECT_NE(HealthJson(h).find("/opt/<a>&b"), std::string::npos);
}

TEST_F(AgentHealthService, EmitsOnlyChanges) {
  auto claude = std::make_shared<healthAdapter>("claude", nullptr);
  auto codex = std::make_shared<healthAdapter>("codex", nullptr);
  Registry reg{{"claude", claude}, {"codex", codex}};
  Service svc(&reg, &events_, nullptr, envOptions());
  svc.List(Context());
  EXPECT_EQ(events_.take().size(), 2u);
  svc.List(Context());
  ASSERT_OK(svc.Get(Context(), "claude"));
  EXPECT_TRUE(events_.take().empty());

  svc.SetLiveSessions({{"claude", 2}});
  std::vector<std::string> got = events_.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("\"agent\":\"claude\""), std::string::npos);
  EXPECT_NE(got[0].find("\"liveSessions\":2"), std::string::npos);
  svc.SetLiveSessions({{"claude", 2}, {"codex", 0}});
  EXPECT_TRUE(events_.take().empty());
  // A map lacking the agent sets it to 0.
  svc.SetLiveSessions({});
  got = events_.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("\"liveSessions\":0"), std::string::npos);
  EXPECT_EQ(svc.Last("claude")->liveSessions, 0);

  // A changed executable changes the record.
  ASSERT_OK(WriteFileAtomic(dir_.Join("fake-claude"), "#!/bin/sh\necho '1.2.0 (Claude Code)'\n", 0755));
  svc.List(Context());
  got = events_.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("\"version\":\"1.2.0\",\"testedVersion\":\"1.1.0\",\"minVersion\":\"1.0.0\","
                        "\"versionStatus\":\"newer_untested\""),
            std::string::npos);
}

TEST_F(AgentHealthService, LiveCountBeforeFirstRecordIsKept) {
  auto claude = std::make_shared<healthAdapter>("claude", nullptr);
  Registry reg{{"claude", claude}};
  Service svc(&reg, &events_, nullptr, envOptions());
  svc.SetLiveSessions({{"claude", 3}});
  EXPECT_TRUE(events_.take().empty());
  EXPECT_FALSE(svc.Last("claude"));
  Result<Health> h = svc.Get(Context(), "claude");
  ASSERT_OK(h);
  EXPECT_EQ(h->liveSessions, 3);
}

TEST_F(AgentHealthService, LaterSequenceWins) {
  auto inst = std::make_shared<healthInstaller>(std::vector<std::string>{"modified", "installed"});
  inst->gate = std::make_shared<healthGate>();
  auto claude = std::make_shared<healthAdapter>("claude", inst);
  Registry reg{{"claude", claude}};
  Service svc(&reg, &events_, nullptr, envOptions());

  // The first Get takes its number, then waits in the hook probe; the
  // second takes a later number and publishes first.
  Result<Health> first = Fail(Error::New("unset"));
  std::thread t([&] { first = svc.Get(Context(), "claude"); });
  inst->gate->waitEntered();
  Result<Health> second = svc.Get(Context(), "claude");
  ASSERT_OK(second);
  EXPECT_EQ(second->hooks, "installed");
  EXPECT_EQ(events_.take().size(), 1u);
  inst->gate->release();
  t.join();
  ASSERT_OK(first);
  EXPECT_EQ(first->hooks, "installed");
  EXPECT_TRUE(events_.take().empty());
  EXPECT_EQ(svc.Last("claude")->hooks, "installed");
}

TEST_F(AgentHealthService, RunChecksAgainOneIntervalAfterEachCheck) {
  auto claude = std::make_shared<healthAdapter>("claude", nullptr);
  Registry reg{{"claude", claude}};
  auto clock = std::make_shared<FakeClock>();
  Options o = envOptions();
  o.Interval = std::chrono::seconds(10);
  Service svc(&reg, &events_, clock, o);
  auto [ctx, cancel] = WithCancel(Context());
  std::thread run([&, c = ctx] { svc.Run(c); });

  clock->BlockUntilTimers(1);
  EXPECT_EQ(claude->locates.load(), 1);
  EXPECT_TRUE(svc.Last("claude"));

  clock->Advance(std::chrono::seconds(10) - std::chrono::nanoseconds(1));
  EXPECT_EQ(claude->locates.load(), 1);
  clock->Advance(std::chrono::nanoseconds(1));
  clock->BlockUntilTimers(1);
  EXPECT_EQ(claude->locates.load(), 2);

  cancel();
  run.join();
  EXPECT_EQ(clock->PendingTimers(), 0);
  EXPECT_EQ(claude->locates.load(), 2);
}

TEST_F(AgentHealthService, DefaultDurations) {
  Registry reg;
  Options o;
  o.Interval = std::chrono::seconds(-1);
  Service svc(&reg, nullptr, nullptr, o);
  EXPECT_EQ(svc.interval(), std::chrono::seconds(60));
  EXPECT_EQ(svc.approvalTimeout(), std::chrono::seconds(20));
  EXPECT_EQ(svc.versionTimeout(), std::chrono::seconds(5));
}

TEST_F(AgentHealthService, FailedLoginEnvIsReadAgainInBackground) {
  auto claude = std::make_shared<healthAdapter>("claude", nullptr);
  Registry reg{{"claude", claude}};
  auto gate = std::make_shared<healthGate>();
  std::atomic<int> reads{0};
  Options o = envOptions();
  o.Env = nullptr;
  o.ReadEnv = [&, gate](const Context&, Duration) {
    int n = reads.fetch_add(1);
    if (n == 0) return appdirs::LoginEnv{.Env = {"PATH=/nonexistent"}, .Err = Error::New("shell said no")};
    if (n == 1) gate->enterAndWait();
    return appdirs::LoginEnv{.Env = pathEnv()};
  };
  Service svc(&reg, &events_, nullptr, o);

  std::vector<Health> first = svc.List(Context());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0].installed);
  EXPECT_NE(log().find("health: login env: shell said no"), std::string::npos);
  gate->waitEntered();
  // One re-read at a time.
  svc.List(Context());
  EXPECT_EQ(reads.load(), 2);
  gate->release();
  events_.waitFor("\"installed\":true");
  // The corrected record is stored; the re-read has finished its List.
  while (!svc.Last("claude")->installed) std::this_thread::yield();
  EXPECT_EQ(reads.load(), 2);

  // A kept good capture is not read again; ResetEnv forces a new capture.
  svc.List(Context());
  EXPECT_EQ(reads.load(), 2);
  svc.ResetEnv();
  svc.List(Context());
  EXPECT_EQ(reads.load(), 3);
  EXPECT_NE(log().find("health: login env: read again in"), std::string::npos);
}

}  // namespace
}  // namespace keplo::agenthealth
