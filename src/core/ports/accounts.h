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
#include "core/contract/event.h"
#include "json/record.h"
#include "core/ports/errors.h"
#include "core/ports/hub.h"
#include "core/ports/terminals.h"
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
  // Reads the login environment again in the background (the environment
  // cache's fallback callback).
  virtual void rereadAgentEnv() = 0;
};

// The usage service.
class UsageService {
 public:
  virtual ~UsageService() = default;
  // Recomputes today's summary and sends it when it changed.
  virtual void Notify(const Context& ctx) = 0;
  // The report of a window ("today"), as its page record.
  virtual Result<contract::Payload> Report(const Context& ctx, std::string_view window) = 0;
  // One typed socket message (usage figures of a status line); nothing by
  // default.
  virtual void HandleMessage(const ipc::Message& m) { (void)m; }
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
};

struct HealthDeps {
  const Adapters* adapters = nullptr;
  contract::Emitter* bus = nullptr;
  std::function<std::vector<std::string>()> Env;
  std::function<bool(std::string_view agent, std::string_view root)> RootTrusted;
  std::function<Result<std::string>()> Executable;
  LogFunc logf;
};

class NullAccountFeatures final : public AccountFeatures {
 public:
  std::map<std::string, std::vector<std::string>> accountRoots(const Context&) override { return {}; }
  bool codexHooksTrusted(std::string_view) override { return false; }
  ProcSnapshot withoutSetups(const ProcSnapshot& snap) override { return snap; }
  bool setupPID(int64_t) override { return false; }
  bool limitsAskable(std::string_view) override { return false; }
  void runLimitsRefresh(const Context&) override {}
  void rereadAgentEnv() override {}
};

class NullUsageService final : public UsageService {
 public:
  void Notify(const Context&) override {}
  Result<contract::Payload> Report(const Context&, std::string_view) override {
    return Fail(Error::New("usage: the usage service is not built"));
  }
};

class NullHealthService final : public HealthService {
 public:
  void Run(const Context& ctx) override { ctx.Done().Wait(); }
  void NoteHookEvent(const agents::Event&) override {}
  void SetLiveSessions(const std::map<std::string, int>&) override {}
  bool HooksInstalled(std::string_view) override { return false; }
  Result<std::vector<json::RawJson>> List(const Context&) override { return std::vector<json::RawJson>{}; }
  Result<json::RawJson> Install(const Context&, std::string_view agent) override {
    return Fail(HealthError("not_found", "unknown agent \"" + std::string(agent) + "\""));
  }
  Result<json::RawJson> Uninstall(const Context&, std::string_view agent) override {
    return Fail(HealthError("not_found", "unknown agent \"" + std::string(agent) + "\""));
  }
  Error InstallAll(const Context&) override { return {}; }
};

}  // namespace keplo::core::ports
