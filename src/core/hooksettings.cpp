// The status-line relays and the approval hooks: whether each is installed in
// its agent's configuration, and switching the approval hooks on or off. The
// installers belong to the adapters; the hub only asks them and points the
// entries at the running executable.
#include "core/hooksettings.h"

#include <climits>
#include <cstdlib>

#include "agents/capabilities.h"
#include "base/format.h"
#include "core/core.h"
#include "core/pageerr/errors.h"

namespace keplo::core {

namespace {

constexpr std::string_view kApprovalAgents[] = {"claude", "copilot", "codex"};

bool isApprovalAgent(std::string_view agent) {
  for (std::string_view a : kApprovalAgents) {
    if (a == agent) return true;
  }
  return false;
}

// Installed in any state but "not_installed"; a status error reads as not
// installed.
bool counts(const Result<agents::HookStatus>& st) { return st && st->State != agents::kHookNotInstalled; }

class hubSettings final : public ports::UnbuiltSettingsFeatures {
 public:
  hubSettings(Core& c, LogFunc debug) : UnbuiltSettingsFeatures(std::move(debug)), c_(c) {}

  bool statuslineInstalled() override { return c_.statuslineInstalled("claude", "core: statusline status: %v"); }
  bool agyStatuslineInstalled() override {
    return c_.statuslineInstalled("agy", "core: agy statusline status: %v");
  }
  bool approvalsInstalledFor(std::string_view agent) override { return c_.approvalsInstalledFor(agent); }
  Error setApprovalsFor(std::string_view agent, bool on) override { return c_.setApprovalsFor(agent, on); }

 private:
  Core& c_;
};

}  // namespace

std::shared_ptr<ports::SettingsFeatures> hubSettingsFeatures(Core& c) {
  return std::make_shared<hubSettings>(c, c.opts().Debug);
}

std::shared_ptr<agents::HookInstaller> Core::approvalsInstaller(std::string_view agent) {
  if (!isApprovalAgent(agent)) return nullptr;
  auto it = reg_.find(agent);
  if (it == reg_.end()) return nullptr;
  const auto* p = agents::AsCap<agents::ApprovalsProvider>(it->second.get());
  return p ? p->Approvals() : nullptr;
}

bool Core::approvalsInstalledFor(std::string_view agent) {
  std::shared_ptr<agents::HookInstaller> in = approvalsInstaller(agent);
  if (!in) return false;
  Result<agents::HookStatus> st = in->Status();
  if (!st) logf("core: approvals hook status %s: %v", agent, st.error());
  return counts(st);
}

Error Core::setApprovalsFor(std::string_view agent, bool on) {
  std::shared_ptr<agents::HookInstaller> in = approvalsInstaller(agent);
  if (!in) return {};
  Error err;
  if (on) {
    Result<std::string> exe = appBinary();
    if (!exe) {
      err = exe.error();
    } else if (Result<agents::InstallReport> r = in->Install(*exe); !r) {
      err = mapErr(r.error());
    }
  } else if (approvalsInstalledFor(agent)) {
    err = mapErr(in->Uninstall());
  }
  return err;
}

bool Core::statuslineInstalled(std::string_view agent, std::string_view status_log) {
  auto it = reg_.find(agent);
  if (it == reg_.end()) return false;
  const auto* p = agents::AsCap<agents::StatuslineProvider>(it->second.get());
  std::shared_ptr<agents::HookInstaller> in = p ? p->Statusline() : nullptr;
  if (!in) return false;
  Result<agents::HookStatus> st = in->Status();
  if (!st) logf(status_log, st.error());
  return counts(st);
}

Result<std::string> Core::appBinary() {
  Result<std::string> exe = opts_.Executable ? opts_.Executable() : Fail(Error::New("no executable"));
  if (!exe) {
    return Fail(apiError(contract::code::kInternal, Sprintf("app binary: %v", exe.error()), exe.error()));
  }
  std::string path = *exe;
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) != nullptr) path = real;
  if (path.find("/AppTranslocation/") != std::string::npos) {
    return Fail(apiError(contract::code::kAppTranslocated,
                         "Keplo runs from a temporary App Translocation copy; move it to Applications and start it "
                         "again"));
  }
  return path;
}

}  // namespace keplo::core
