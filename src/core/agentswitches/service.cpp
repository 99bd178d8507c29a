// The agent configuration switches: installed checks, installs and removals
// pointing at the running executable, and the start-up relay upgrade.
#include "core/agentswitches/service.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>
#include <utility>

#include "agents/claude/statusline_install.h"
#include "base/format.h"
#include "core/pageerr/errors.h"

namespace keplo::core::agentswitches {

namespace {

// Refreshes the agent's health when the scope ends, on every way out.
class switchesHealthRefresh {
 public:
  switchesHealthRefresh(const std::function<void(std::string_view)>& fn, std::string_view agent)
      : fn_(fn), agent_(agent) {}
  ~switchesHealthRefresh() {
    if (fn_) fn_(agent_);
  }
  switchesHealthRefresh(const switchesHealthRefresh&) = delete;
  switchesHealthRefresh& operator=(const switchesHealthRefresh&) = delete;

 private:
  const std::function<void(std::string_view)>& fn_;
  std::string_view agent_;
};

constexpr std::string_view kTranslocated =
    "Keplo runs from a temporary App Translocation copy; move it to Applications and start it again";

bool switchesTemporaryCopy(std::string_view path) {
  return path.find("/AppTranslocation/") != std::string_view::npos || path.starts_with("/tmp/.mount_");
}

}  // namespace

Result<std::string> appBinaryFrom(const Result<std::string>& exe, const GetenvFunc& getenv) {
  if (!exe) return Fail(apiError(contract::code::kInternal, Sprintf("app binary: %v", exe.error()), exe.error()));
  std::string path = *exe;
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) != nullptr) path = real;
  // An AppImage runs from a mount that vanishes when it ends; the image
  // itself is what a hook entry may call.
  // $APPIMAGE is taken only as an absolute path to an executable file that
  // exists; anything else leaves the mount path, which is refused below.
  if (path.starts_with("/tmp/.mount_") && getenv) {
    std::string image = getenv("APPIMAGE");
    if (!image.empty() && image.front() == '/' && ::realpath(image.c_str(), real) != nullptr &&
        ::access(real, X_OK) == 0) {
      path = real;
    }
  }
  if (switchesTemporaryCopy(path)) return Fail(apiError(contract::code::kAppTranslocated, std::string(kTranslocated)));
  return path;
}

Service::Service(Neighbours n) : n_(std::move(n)) {}

Result<std::string> Service::appBinary() {
  Result<std::string> exe = n_.executable ? n_.executable() : Fail(Error::New("no executable"));
  return appBinaryFrom(exe, n_.getenv);
}

void Service::refresh(std::string_view agent) {
  if (n_.refreshHealth) n_.refreshHealth(agent);
}

bool Service::installed(const std::shared_ptr<agents::HookInstaller>& in, std::string_view log_format,
                        std::string_view agent) {
  if (!in) return false;
  Result<agents::HookStatus> st = in->Status();
  if (!st) {
    if (agent.empty()) {
      Logf(n_.log, log_format, st.error());
    } else {
      Logf(n_.log, log_format, agent, st.error());
    }
    return false;
  }
  return st->State != agents::kHookNotInstalled;
}

bool Service::statuslineInstalled() {
  return installed(n_.statusline ? n_.statusline("claude") : nullptr, "core: statusline status: %v", "");
}

bool Service::agyStatuslineInstalled() {
  return installed(n_.statusline ? n_.statusline("agy") : nullptr, "core: agy statusline status: %v", "");
}

bool Service::approvalsInstalledFor(std::string_view agent) {
  return installed(n_.approvals ? n_.approvals(agent) : nullptr, "core: approvals hook status %s: %v", agent);
}

bool Service::anyApprovalsInstalled() {
  for (std::string_view agent : kApprovalAgents) {
    if (approvalsInstalledFor(agent)) return true;
  }
  return false;
}

Error Service::setRelay(std::string_view agent, bool on) {
  switchesHealthRefresh after(n_.refreshHealth, agent);
  std::shared_ptr<agents::HookInstaller> in = n_.statusline ? n_.statusline(agent) : nullptr;
  if (!in) {
    return apiError(contract::code::kUnavailable, Sprintf("the %s status-line relay is not available", agent));
  }
  if (!on) return mapErr(in->Uninstall());
  Result<std::string> exe = appBinary();
  if (!exe) return exe.error();
  if (Result<agents::InstallReport> r = in->Install(*exe); !r) return mapErr(r.error());
  return {};
}

Error Service::setStatusline(bool on) { return setRelay("claude", on); }
Error Service::setAgyStatusline(bool on) { return setRelay("agy", on); }

Error Service::setApprovalsFor(std::string_view agent, bool on) {
  std::shared_ptr<agents::HookInstaller> in = n_.approvals ? n_.approvals(agent) : nullptr;
  if (!in) return {};
  switchesHealthRefresh after(n_.refreshHealth, agent);
  if (on) {
    Result<std::string> exe = appBinary();
    if (!exe) return exe.error();
    if (Result<agents::InstallReport> r = in->Install(*exe); !r) return mapErr(r.error());
    return {};
  }
  if (approvalsInstalledFor(agent)) return mapErr(in->Uninstall());
  return {};
}

Error Service::setApprovals(bool on) {
  for (std::string_view agent : kApprovalAgents) {
    if (on && agent != "claude") {
      // The approval hook is only added where the agent's hooks already are.
      std::shared_ptr<agents::HookInstaller> hooks = n_.hooks ? n_.hooks(agent) : nullptr;
      if (!hooks) continue;
      Result<agents::HookStatus> st = hooks->Status();
      if (!st || st->State == agents::kHookNotInstalled) continue;
    }
    if (Error err = setApprovalsFor(agent, on)) return err;
  }
  return {};
}

void Service::upgradeStatuslineNow() {
  Result<std::string> exe = appBinary();
  if (!exe) return;
  std::shared_ptr<agents::HookInstaller> in = n_.statusline ? n_.statusline("claude") : nullptr;
  if (!in) return;
  Result<agents::InstallReport> r = agents::claude::upgradeStatusline(*in, *exe);
  if (!r) {
    Logf(n_.log, "core: statusline upgrade: %v", r.error());
    return;
  }
  if (r->Changed) {
    Logf(n_.log, "core: statusline relay: added refreshInterval to %s", r->ConfigPath);
    refresh("claude");
  }
}

}  // namespace keplo::core::agentswitches
