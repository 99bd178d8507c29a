#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "agenthealth/health.h"
#include "agents/capabilities.h"
#include "agents/fake_adapter.h"
#include "agents/hook.h"
#include "agents/hookinstall/installer.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"

namespace keplo::agenthealth {
namespace {

// A scripted hook installer recording what it was asked.
class scriptInstaller : public agents::HookInstaller {
 public:
  agents::HookStatus status{.State = "installed"};
  Error installErr, uninstallErr, statusErr;
  std::vector<std::string> installs;
  int uninstalls = 0;
  Result<agents::InstallReport> Install(std::string_view exe) override {
    std::lock_guard lock(mu);
    installs.emplace_back(exe);
    if (installErr) return Fail(installErr);
    status.BinPath = std::string(exe);
    return agents::InstallReport{};
  }
  Result<agents::HookStatus> Status() override {
    std::lock_guard lock(mu);
    if (statusErr) return Fail(statusErr);
    return status;
  }
  Error Uninstall() override {
    std::lock_guard lock(mu);
    ++uninstalls;
    return uninstallErr;
  }
  std::mutex mu;
};

class refreshInstaller final : public scriptInstaller, public agents::HookRefresher {
 public:
  std::vector<std::string> refreshes;
  std::vector<std::string> added;
  Result<agents::RefreshReport> Refresh(std::string_view exe) override {
    refreshes.emplace_back(exe);
    status.BinPath = std::string(exe);
    return agents::RefreshReport{.Events = added, .Changed = true};
  }
};

class trustAdapter final : public agents::testing::FakeAdapter, public agents::HookTrustReporter {
 public:
  trustAdapter(std::string id, std::shared_ptr<agents::HookInstaller> inst, bool needsTrust, bool installed = true)
      : FakeAdapter(std::move(id)), inst_(std::move(inst)), needsTrust_(needsTrust), installed_(installed) {}
  agents::Capabilities Capabilities() const override {
    return {.PendingFromHooks = true, .Usage = "", .HookTrustRequired = needsTrust_};
  }
  std::shared_ptr<agents::HookInstaller> Hooks() const override { return inst_; }
  Result<std::string> LocateBinary(const agents::EnvList&) const override {
    if (!installed_) return Fail(agents::ErrBinaryNotFound);
    return "/usr/bin/" + id_;
  }
  bool HooksTrusted() const override { return trusted.load(); }
  std::atomic<bool> trusted{false};

 private:
  std::shared_ptr<agents::HookInstaller> inst_;
  bool needsTrust_;
  bool installed_;
};

class countEmitter final : public Emitter {
 public:
  void Emit(std::string_view, const Health& h) override {
    std::lock_guard lock(mu);
    last[h.agent] = h;
    ++count[h.agent];
  }
  int n(const std::string& a) {
    std::lock_guard lock(mu);
    return count[a];
  }
  Health get(const std::string& a) {
    std::lock_guard lock(mu);
    return last[a];
  }
  std::mutex mu;
  std::map<std::string, Health> last;
  std::map<std::string, int> count;
};

agents::Event hookEvent(std::string agent, std::optional<std::string> tile = std::nullopt, std::string native = "x") {
  agents::Event ev;
  ev.agent = std::move(agent);
  ev.tileId = std::move(tile);
  ev.nativeEvent = std::move(native);
  return ev;
}

class HealthHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(dir_);
    inst_ = std::make_shared<scriptInstaller>();
    adapter_ = std::make_shared<trustAdapter>("codex", inst_, true);
    reg_["codex"] = adapter_;
  }
  std::unique_ptr<Service> make(std::string exe = "/opt/keplo/keplo") {
    Options o;
    o.Env = [](const Context&) { return std::vector<std::string>{}; };
    o.Executable = [exe]() -> Result<std::string> { return exe; };
    o.Home = dir_.path();
    o.Getenv = [](std::string_view) { return std::string(); };
    o.Logf = [this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_ += std::string(line) + "\n";
    };
    o.RootTrusted = [this](std::string_view, std::string_view) { return rootTrusted_.load(); };
    return std::make_unique<Service>(&reg_, &em_, clock_, std::move(o));
  }
  std::string log() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  ScopedTempDir dir_{"agenthealth-hooks-"};
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  Registry reg_;
  std::shared_ptr<scriptInstaller> inst_;
  std::shared_ptr<trustAdapter> adapter_;
  countEmitter em_;
  std::atomic<bool> rootTrusted_{false};
  std::mutex logMu_;
  std::string log_;
};

TEST_F(HealthHooks, ApprovalTimeline) {
  struct step {
    const char* name;
    Duration eventAt;  // < 0: none
    Duration startLate;
    bool exitFirst;
    bool awaiting;
  };
  const step steps[] = {
      {"event at 5 s", std::chrono::seconds(5), {}, false, false},
      {"no event", Duration(-1), {}, false, true},
      {"start reported 25 s late", Duration(-1), std::chrono::seconds(25), false, true},
      {"exit before the time-out", Duration(-1), {}, true, false},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    std::unique_ptr<Service> svc = make();
    ASSERT_TRUE(svc->Get(Background(), "codex"));
    const int before = em_.n("codex");
    svc->NoteManagedStart("codex", "tile-1", clock_->Now().Add(-s.startLate));
    if (s.exitFirst) svc->NoteManagedExit("tile-1");
    if (s.eventAt >= Duration::zero()) {
      clock_->Advance(s.eventAt);
      svc->NoteHookEvent(hookEvent("codex", "tile-1"));
    }
    clock_->Advance(std::chrono::seconds(21));
    EXPECT_EQ(clock_->PendingTimers(), 0);
    EXPECT_EQ(svc->Last("codex")->hooks, s.awaiting ? "awaiting_approval" : "installed");
    EXPECT_EQ(em_.n("codex") - before, s.awaiting ? 1 : 0);
    if (s.awaiting) {
      // A second time-out for an agent already awaiting republishes nothing.
      svc->NoteManagedStart("codex", "tile-2", clock_->Now());
      clock_->Advance(std::chrono::seconds(21));
      EXPECT_EQ(em_.n("codex") - before, 1);
      // Any hook event clears the mark and republishes.
      svc->NoteHookEvent(hookEvent("codex"));
      EXPECT_EQ(svc->Last("codex")->hooks, "installed");
      // Once approved, a new start is not tracked.
      svc->NoteManagedStart("codex", "tile-3", clock_->Now());
      EXPECT_EQ(clock_->PendingTimers(), 0);
    }
  }
}

TEST_F(HealthHooks, AgentsWithoutTrustOrTileAreNotTracked) {
  reg_["claude"] = std::make_shared<trustAdapter>("claude", inst_, false);
  std::unique_ptr<Service> svc = make();
  svc->NoteManagedStart("claude", "tile-1", clock_->Now());
  svc->NoteManagedStart("codex", "", clock_->Now());
  svc->NoteManagedStart("nobody", "tile-2", clock_->Now());
  EXPECT_EQ(clock_->PendingTimers(), 0);
}

TEST_F(HealthHooks, AccountFolders) {
  std::unique_ptr<Service> svc = make();
  // Two terminals of one account: an event from either stops both timers.
  svc->NoteManagedStartIn("codex", "/acct", "t1", clock_->Now());
  svc->NoteManagedStartIn("codex", "/acct", "t2", clock_->Now());
  EXPECT_EQ(clock_->PendingTimers(), 2);
  svc->NoteHookEvent(hookEvent("codex", "t2"));
  EXPECT_EQ(clock_->PendingTimers(), 0);
  EXPECT_FALSE(svc->AwaitingApproval("codex", "/acct"));

  // Without events the account's mark is set at the first time-out; no
  // republish, the agent-wide state untouched.
  std::unique_ptr<Service> svc2 = make();
  ASSERT_TRUE(svc2->Get(Background(), "codex"));
  const int before = em_.n("codex");
  svc2->NoteManagedStartIn("codex", "/acct", "t1", clock_->Now());
  clock_->Advance(std::chrono::seconds(5));
  svc2->NoteManagedStartIn("codex", "/acct", "t2", clock_->Now());
  clock_->Advance(std::chrono::seconds(16));
  EXPECT_TRUE(svc2->AwaitingApproval("codex", "/acct"));
  EXPECT_FALSE(svc2->AwaitingApproval("codex", ""));
  EXPECT_EQ(em_.n("codex"), before);
  EXPECT_EQ(svc2->Last("codex")->hooks, "installed");
  // An event without terminal id approves the agent, not the account.
  svc2->NoteHookEvent(hookEvent("codex"));
  EXPECT_TRUE(svc2->AwaitingApproval("codex", "/acct"));
  // RootTrusted clears the mark.
  rootTrusted_ = true;
  EXPECT_FALSE(svc2->AwaitingApproval("codex", "/acct"));
  rootTrusted_ = false;
  EXPECT_FALSE(svc2->AwaitingApproval("codex", "/acct"));
}

TEST_F(HealthHooks, TrustReporterClearsAwaiting) {
  std::unique_ptr<Service> svc = make();
  svc->NoteManagedStart("codex", "t1", clock_->Now());
  clock_->Advance(std::chrono::seconds(21));
  EXPECT_EQ(svc->Last("codex")->hooks, "awaiting_approval");
  EXPECT_FALSE(svc->HooksInstalled("codex"));
  adapter_->trusted = true;
  EXPECT_EQ(svc->Get(Background(), "codex")->hooks, "installed");
}

TEST_F(HealthHooks, SignIn) {
  std::unique_ptr<Service> svc = make();
  ASSERT_TRUE(svc->Get(Background(), "codex"));
  EXPECT_EQ(svc->Last("codex")->auth, "unknown");
  agents::Event denied = hookEvent("codex");
  denied.authError = true;
  const int n0 = em_.n("codex");
  svc->NoteHookEvent(denied);
  EXPECT_EQ(svc->Last("codex")->auth, "forbidden");
  EXPECT_EQ(em_.n("codex"), n0 + 1);
  svc->NoteHookEvent(hookEvent("codex", std::nullopt, "Notification"));
  EXPECT_EQ(em_.n("codex"), n0 + 1);
  svc->NoteHookEvent(hookEvent("codex", std::nullopt, "Stop"));
  EXPECT_EQ(svc->Last("codex")->auth, "ok");
  EXPECT_EQ(em_.n("codex"), n0 + 2);
  svc->NoteHookEvent(hookEvent("codex", std::nullopt, "Stop"));
  EXPECT_EQ(em_.n("codex"), n0 + 2);
  agents::Event tool = hookEvent("codex", std::nullopt, "PreToolUse");
  svc->NoteHookEvent(denied);
  tool.toolName = "Bash";
  svc->NoteHookEvent(tool);
  EXPECT_EQ(svc->Last("codex")->auth, "ok");
}

TEST_F(HealthHooks, CopilotLogRejection) {
  const std::string logs = dir_.Join("logs");
  ASSERT_OK(MkdirAll(logs, 0755));
  const std::string line = "2025 ERROR Invalid hook configuration in /home/u/.copilot/hooks/keplo.json: bad\n";
  auto touch = [](const std::string& p, Time t) {
    timespec ts[2] = {{.tv_sec = t.Unix(), .tv_nsec = t.Nanosecond()}, {.tv_sec = t.Unix(), .tv_nsec = t.Nanosecond()}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  };
  const Time t0 = Time::Date(2025, 1, 1);
  ASSERT_OK(WriteFileAtomic(path::Join(logs, "process-1.log"), line, 0644));
  touch(path::Join(logs, "process-1.log"), t0);
  EXPECT_TRUE(CopilotRejected(logs, std::nullopt));
  EXPECT_TRUE(CopilotRejected(logs, t0));
  // A newest log older than the hook file is ignored.
  EXPECT_FALSE(CopilotRejected(logs, t0.Add(std::chrono::nanoseconds(1))));
  // The file name after the marker only.
  ASSERT_OK(WriteFileAtomic(path::Join(logs, "process-2.log"), "keplo.json Invalid hook configuration in x\n", 0644));
  touch(path::Join(logs, "process-2.log"), t0.Add(std::chrono::seconds(1)));
  EXPECT_FALSE(CopilotRejected(logs, std::nullopt));
  // Equal times: the first name wins.
  touch(path::Join(logs, "process-1.log"), t0.Add(std::chrono::seconds(1)));
  EXPECT_TRUE(CopilotRejected(logs, std::nullopt));
  // In a 10 MiB log only the last 256 KiB count.
  const std::string big = path::Join(logs, "process-3.log");
  std::string early = line + std::string(10 << 20, 'x') + "\n";
  ASSERT_OK(WriteFileAtomic(big, early, 0644));
  touch(big, t0.Add(std::chrono::seconds(2)));
  EXPECT_FALSE(CopilotRejected(logs, std::nullopt));
  std::string late = std::string(10 << 20, 'x') + "\n" + line + std::string(100 << 10, 'y');
  ASSERT_OK(WriteFileAtomic(big, late, 0644));
  touch(big, t0.Add(std::chrono::seconds(2)));
  EXPECT_TRUE(CopilotRejected(logs, std::nullopt));
  EXPECT_FALSE(CopilotRejected(dir_.Join("none"), std::nullopt));
}

TEST_F(HealthHooks, CopilotRejectedBeatsInstalled) {
  auto cp = std::make_shared<scriptInstaller>();
  const std::string hookFile = dir_.Join("hooks-keplo.json");
  ASSERT_OK(WriteFileAtomic(hookFile, "{}", 0644));
  cp->status = agents::HookStatus{.State = "modified", .ConfigPath = hookFile};
  reg_["copilot"] = std::make_shared<trustAdapter>("copilot", cp, false);
  const std::string logs = dir_.Join(".copilot/logs");
  ASSERT_OK(MkdirAll(logs, 0755));
  ASSERT_OK(WriteFileAtomic(path::Join(logs, "process-9.log"), "Invalid hook configuration in keplo.json\n", 0644));
  std::unique_ptr<Service> svc = make();
  EXPECT_EQ(svc->Get(Background(), "copilot")->hooks, "rejected");
  EXPECT_FALSE(svc->HooksInstalled("copilot"));
}

TEST_F(HealthHooks, InstallAndUninstallErrors) {
  reg_["cursor"] = std::make_shared<trustAdapter>("cursor", nullptr, false, false);
  reg_["grok"] = std::make_shared<trustAdapter>("grok", inst_, false, false);
  std::unique_ptr<Service> svc = make();
  auto code = [](const Error& e) { return As<ErrorInfo>(e) ? As<ErrorInfo>(e)->Code : std::string("?"); };

  EXPECT_EQ(code(svc->Install(Background(), "nope").error()), "not_found");
  EXPECT_EQ(code(svc->Install(Background(), "grok").error()), "agent_not_installed");
  Result<Health> noInst = svc->Uninstall(Background(), "cursor");
  EXPECT_EQ(code(noInst.error()), "internal");
  EXPECT_EQ(As<ErrorInfo>(noInst.error())->Detail, "cursor has no hook installer");

  inst_->installErr = Errorf("write: %w", agents::hookinstall::ErrGaveUp);
  Result<Health> conflict = svc->Install(Background(), "codex");
  EXPECT_EQ(code(conflict.error()), "conflict");
  EXPECT_EQ(As<ErrorInfo>(conflict.error())->Detail, "codex rewrote its config while we changed it; try again");
  EXPECT_TRUE(Is(conflict.error(), agents::hookinstall::ErrGaveUp));

  // Two failing agents: two lines, each "id: ".
  auto other = std::make_shared<scriptInstaller>();
  other->installErr = Error::New("disk full");
  reg_["claude"] = std::make_shared<trustAdapter>("claude", other, false);
  std::unique_ptr<Service> svc2 = make();
  Error all = svc2->InstallAll(Background());
  ASSERT_TRUE(all);
  EXPECT_EQ(all.message(),
            "claude: internal: claude hooks: disk full\n"
            "codex: conflict: codex rewrote its config while we changed it; try again");
  EXPECT_EQ(code(all), "internal");

  std::unique_ptr<Service> tr = make("/tmp/AppTranslocation/X/keplo");
  inst_->installErr = {};
  EXPECT_EQ(code(tr->Install(Background(), "codex").error()), "app_translocated");
}

TEST_F(HealthHooks, InstallClearsMarksAndPublishes) {
  std::unique_ptr<Service> svc = make();
  svc->NoteManagedStart("codex", "t1", clock_->Now());
  clock_->Advance(std::chrono::seconds(21));
  ASSERT_EQ(svc->Last("codex")->hooks, "awaiting_approval");
  Result<Health> h = svc->Install(Background(), "codex");
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->hooks, "installed");
  EXPECT_EQ(inst_->installs, std::vector<std::string>{"/opt/keplo/keplo"});
  ASSERT_TRUE(svc->Uninstall(Background(), "codex"));
  EXPECT_EQ(inst_->uninstalls, 1);
}

TEST_F(HealthHooks, RepairAtStart) {
  struct repairCase {
    const char* name;
    std::string state;
    std::vector<std::string> missing;
    std::string bin;
    std::string running;
    bool refresher;
    bool repointed;
  };
  const repairCase cases[] = {
      {"other folder, refresher", "installed", {}, "/old/keplo", "/opt/keplo/keplo", true, true},
      {"other folder, install", "installed", {}, "/old/Keplo.exe", "/opt/keplo/keplo", false, true},
      {"modified with missing events", "modified", {"Stop"}, "/old/keplo", "/opt/keplo/keplo", false, true},
      {"modified by hand", "modified", {}, "/old/keplo", "/opt/keplo/keplo", true, false},
      {"another program's name", "installed", {}, "/old/other", "/opt/keplo/keplo", true, false},
      {"same path", "installed", {}, "/opt/keplo//keplo", "/opt/keplo/keplo", false, false},
      {"running under another name", "installed", {}, "/old/keplo", "/opt/keplo/keplo-dev", true, false},
      {"translocated", "installed", {}, "/old/keplo", "/x/AppTranslocation/y/keplo", true, false},
  };
  for (const repairCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<scriptInstaller> inst =
        c.refresher ? std::make_shared<refreshInstaller>() : std::make_shared<scriptInstaller>();
    inst->status = agents::HookStatus{.State = c.state, .BinPath = c.bin, .Missing = c.missing};
    reg_["codex"] = std::make_shared<trustAdapter>("codex", inst, true);
    std::unique_ptr<Service> svc = make(c.running);
    svc->NoteManagedStart("codex", "t1", clock_->Now());
    clock_->Advance(std::chrono::seconds(21));
    svc->Repoint(Background());
    auto* ref = dynamic_cast<refreshInstaller*>(inst.get());
    const size_t calls = inst->installs.size() + (ref != nullptr ? ref->refreshes.size() : 0);
    EXPECT_EQ(calls, c.repointed ? 1u : 0u);
    if (c.repointed) {
      EXPECT_NE(log().find("health: codex hooks ran " + c.bin + "; now " + c.running), std::string::npos) << log();
      EXPECT_NE(svc->Get(Background(), "codex")->hooks, "awaiting_approval");
    }
  }
}

TEST_F(HealthHooks, CompleteHooksOfAnOlderBuild) {
  auto inst = std::make_shared<refreshInstaller>();
  inst->status = agents::HookStatus{.State = "installed", .ConfigPath = "/c/hooks.json", .BinPath = "/opt/keplo/keplo"};
  inst->added = {"SessionEnd", "Stop"};
  reg_["codex"] = std::make_shared<trustAdapter>("codex", inst, true);
  std::unique_ptr<Service> svc = make();
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  svc->Run(ctx);
  EXPECT_EQ(inst->refreshes, std::vector<std::string>{"/opt/keplo/keplo"});
  EXPECT_NE(log().find("health: codex hooks: added SessionEnd,Stop (installed by an older build) in /c/hooks.json"),
            std::string::npos)
      << log();
}

TEST(HealthPaths, NamesAndPaths) {
  EXPECT_TRUE(IsKeploBinary("/a/b/keplo"));
  EXPECT_TRUE(IsKeploBinary("C:\\x\\KEPLO.EXE"));
  EXPECT_TRUE(IsKeploBinary("keplo"));
  EXPECT_FALSE(IsKeploBinary("/a/keplo-dev"));
  EXPECT_FALSE(IsKeploBinary("/a/keplo.d/other"));
  EXPECT_TRUE(SamePath("/a//b/./c/", "/a/b/c"));
  EXPECT_TRUE(SamePath("/a/x/../b", "/a/b"));
  EXPECT_FALSE(SamePath("/a/B", "/a/b"));
  EXPECT_TRUE(Translocated("/private/var/AppTranslocation/1/d/keplo"));
  EXPECT_FALSE(Translocated("/opt/keplo/keplo"));
}

}  // namespace
}  // namespace keplo::agenthealth
