// Agent accounts, usage and rate limits (subsystem 27) and the agents'
// health (subsystem 31): the services the hub builds over the bus and the
// account helpers it hands to them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "core/contract/event.h"
#include "json/record.h"
#include "core/pageerr/shared.h"
#include "core/ports/hub.h"
#include "core/ports/terminals.h"
#include "core/ports/unbuilt.h"
#include "ipc/message.h"

namespace keplo::core::ports {

class AccountFeatures {
 public:
  virtual ~AccountFeatures() = default;
  // The account folders per agent.
  virtual std::map<std::string, std::vector<std::string>> accountRoots(const Context& ctx) = 0;
  // Whether Codex trusts the hooks of an account folder.
  virtual bool codexHooksTrusted(std::string_view root) = 0;
  // The snapshot without the processes of agent-account setups; whether a
  // process belongs to one.
  virtual ProcSnapshot withoutSetups(const ProcSnapshot& snap) = 0;
  virtual bool setupPID(int64_t pid) = 0;
  // Whether the agents may be asked for their rate limits now.
  virtual bool limitsAskable(std::string_view agent) = 0;
  // Start-gated "limits" (priority 2), then every 5 min.
  virtual void runLimitsRefresh(const Context& ctx) = 0;
};

// The usage service.
class UsageService {
 public:
  virtual ~UsageService() = default;
  // Recomputes today's summary and sends it when it changed.
  virtual void Notify(const Context& ctx) = 0;
  // The report of a window ("today"), as its page record.
  virtual Result<contract::Payload> Report(const Context& ctx, std::string_view window) = 0;
  // One typed socket message (usage figures of a status line).
  virtual void HandleMessage(const ipc::Message& m) = 0;
  // Empties today's window cache (memory pressure); the rows it held.
  virtual size_t ReleaseWindow() = 0;
};

struct UsageDeps {
  store::Store* st = nullptr;
  const Adapters* adapters = nullptr;
  contract::Emitter* bus = nullptr;
  LogFunc logf;
  std::function<bool()> StatuslineInstalled, AgyStatuslineInstalled;
  std::function<std::string(std::string_view agent)> Billing;
  bool ClaudePlan = true;  // read Claude Code's plan name (not with PathOnlyAgents)
  std::function<bool(std::string_view agent)> LimitsAskable;
  Duration ReportDebounce{};
};

// The health service.
class HealthService {
 public:
  virtual ~HealthService() = default;
  // Re-points old hook paths, completes hooks, lists every agent, then again
  // every interval until ctx ends.
  virtual void Run(const Context& ctx) = 0;
  virtual void NoteHookEvent(const agents::Event& ev) = 0;
  // An agent's terminal produced its first output (root: the account's
  // configuration folder, empty for the default account); it ended.
  virtual void NoteManagedStartIn(std::string_view agent, std::string_view root, std::string_view tile,
                                  Time started) = 0;
  virtual void NoteManagedExit(std::string_view tile) = 0;
  // Whether the agent awaits approval of its hooks in the account folder.
  virtual bool AwaitingApproval(std::string_view agent, std::string_view root) = 0;
  virtual void SetLiveSessions(const std::map<std::string, int>& by_agent) = 0;
  virtual bool HooksInstalled(std::string_view agent) = 0;
  // The health of every registered agent, in registry order (the records
  // cross as their JSON until the health subsystem declares them).
  virtual Result<std::vector<json::RawJson>> List(const Context& ctx) = 0;
  // Installs or removes the application's hook entries of one agent; its
  // health read again. Errors are HealthError values (ports/errors.h).
  virtual Result<json::RawJson> Install(const Context& ctx, std::string_view agent) = 0;
  virtual Result<json::RawJson> Uninstall(const Context& ctx, std::string_view agent) = 0;
  // Installs the hooks of every installed agent; failures joined.
  virtual Error InstallAll(const Context& ctx) = 0;
  // Computes the agent's health now and publishes it to the page.
  virtual void Refresh(const Context& ctx, std::string_view agent) = 0;
  // Forgets the captured login environment; the next check captures it.
  virtual void ResetEnv() = 0;
};

struct HealthDeps {
  const Adapters* adapters = nullptr;
  contract::Emitter* bus = nullptr;
  std::function<std::vector<std::string>()> Env;
  std::function<bool(std::string_view agent, std::string_view root)> RootTrusted;
  std::function<Result<std::string>()> Executable;
  LogFunc logf;
};

// ---- Stand-ins while these subsystems are not built.

// No accounts, no setups, no limits to ask for.
class UnbuiltAccountFeatures final : public AccountFeatures {
 public:
  explicit UnbuiltAccountFeatures(LogFunc debug = {}) : note_("accounts", std::move(debug)) {}
  std::map<std::string, std::vector<std::string>> accountRoots(const Context&) override {
    note_.skip("accountRoots");
    return {};
  }
  bool codexHooksTrusted(std::string_view) override {
    note_.skip("codexHooksTrusted");
    return false;
  }
  ProcSnapshot withoutSetups(const ProcSnapshot& snap) override {
    note_.skip("withoutSetups");
    return snap;
  }
  bool setupPID(int64_t) override {
    note_.skip("setupPID");
    return false;
  }
  bool limitsAskable(std::string_view) override {
    note_.skip("limitsAskable");
    return false;
  }
  void runLimitsRefresh(const Context&) override { note_.skip("runLimitsRefresh"); }

 private:
  UnbuiltNote note_;
};

class UnbuiltUsageService final : public UsageService {
 public:
  explicit UnbuiltUsageService(LogFunc debug = {}) : note_("usage", std::move(debug)) {}
  void Notify(const Context&) override { note_.skip("Notify"); }
  Result<contract::Payload> Report(const Context&, std::string_view) override {
    note_.skip("Report");
    return Fail(Error::New("usage: the usage service is not built"));
  }
  void HandleMessage(const ipc::Message&) override { note_.skip("HandleMessage"); }
  size_t ReleaseWindow() override {
    note_.skip("ReleaseWindow");
    return 0;
  }

 private:
  UnbuiltNote note_;
};

// No agent's health is known: an empty list, hooks read as not installed.
class UnbuiltHealthService final : public HealthService {
 public:
  explicit UnbuiltHealthService(LogFunc debug = {}) : note_("health", std::move(debug)) {}
  void Run(const Context& ctx) override {
    note_.skip("Run");
    ctx.Done().Wait();
  }
  void NoteHookEvent(const agents::Event&) override { note_.skip("NoteHookEvent"); }
  void NoteManagedStartIn(std::string_view, std::string_view, std::string_view, Time) override {
    note_.skip("NoteManagedStartIn");
  }
  void NoteManagedExit(std::string_view) override { note_.skip("NoteManagedExit"); }
  bool AwaitingApproval(std::string_view, std::string_view) override {
    note_.skip("AwaitingApproval");
    return false;
  }
  void SetLiveSessions(const std::map<std::string, int>&) override { note_.skip("SetLiveSessions"); }
  bool HooksInstalled(std::string_view) override {
    note_.skip("HooksInstalled");
    return false;
  }
  Result<std::vector<json::RawJson>> List(const Context&) override {
    note_.skip("List");
    return std::vector<json::RawJson>{};
  }
  Result<json::RawJson> Install(const Context&, std::string_view agent) override {
    note_.skip("Install");
    return Fail(HealthError("not_found", "unknown agent \"" + std::string(agent) + "\""));
  }
  Result<json::RawJson> Uninstall(const Context&, std::string_view agent) override {
    note_.skip("Uninstall");
    return Fail(HealthError("not_found", "unknown agent \"" + std::string(agent) + "\""));
  }
  Error InstallAll(const Context&) override {
    note_.skip("InstallAll");
    return {};
  }
  void Refresh(const Context&, std::string_view) override { note_.skip("Refresh"); }
  void ResetEnv() override { note_.skip("ResetEnv"); }

 private:
  UnbuiltNote note_;
};

}  // namespace keplo::core::ports
