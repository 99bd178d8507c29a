// The health service's side of the hook installers: the hook states of a
// record, installing and removing the main entries, and the repair at start
// (entries of another copy of the application re-pointed, entries of an
// older build completed).
#include <cstdlib>

#include "agenthealth/health.h"
#include "agents/capabilities.h"
#include "agents/hookinstall/installer.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"

namespace keplo::agenthealth {

namespace {

std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

// Whether the status asks for a repair: installed, or modified with events
// missing (a hand-edited file without missing events is left alone).
bool repairable(const agents::HookStatus& st) {
  return st.State == kHooksInstalled || (st.State == kHooksModified && !st.Missing.empty());
}

}  // namespace

bool Translocated(std::string_view path) { return path.find("/AppTranslocation/") != std::string_view::npos; }

bool IsKeploBinary(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (size_t dot = base.rfind('.'); dot != std::string_view::npos) base = base.substr(0, dot);
  return ToLowerASCII(base) == "keplo";
}

bool SamePath(std::string_view a, std::string_view b) { return path::Clean(a) == path::Clean(b); }

// ---- States

HooksState Service::hooksState(const std::string& id, const agents::AdapterPtr& a) {
  std::shared_ptr<agents::HookInstaller> inst = a->Hooks();
  if (!inst) return std::string(kHooksNotInstalled);
  agents::HookStatus st;
  if (Result<agents::HookStatus> got = inst->Status(); got) {
    st = std::move(*got);
  } else {
    // The state an installer returns with its error is not reachable
    // through Result; a failed status reads as not installed.
    Logf(opts_.Logf, "health: %s hook status: %v", id, got.error());
  }
  if (st.State != kHooksInstalled && st.State != kHooksModified) return std::string(kHooksNotInstalled);
  HooksState state = st.State;
  if (id == "copilot" && !st.ConfigPath.empty()) {
    std::optional<Time> mtime;
    if (Result<FileInfo> fi = Stat(st.ConfigPath)) mtime = fi->mtime;
    std::string dir = copilotLogDir();
    if (!dir.empty() && CopilotRejected(dir, mtime)) return std::string(kHooksRejected);
  }
  if (a->Capabilities().HookTrustRequired) {
    auto trust = agents::AsCap<agents::HookTrustReporter>(a);
    const bool trusted = trust && trust->HooksTrusted();
    std::lock_guard lock(mu_);
    if (trusted) awaiting_.erase(id);
    if (awaiting_.contains(id)) return std::string(kHooksAwaitingApproval);
  }
  return state;
}

bool Service::HooksInstalled(std::string_view agent) {
  {
    std::lock_guard lock(refreshMu_);
    if (auto it = last_.find(agent); it != last_.end()) return it->second.hooks == kHooksInstalled;
  }
  auto it = reg_.find(agent);
  if (it == reg_.end()) return false;
  return hooksState(it->first, it->second) == kHooksInstalled;
}

// ---- Installing

Result<std::string> Service::appBinary() const {
  Result<std::string> exe = opts_.Executable();
  if (!exe) return Fail(MakeError("internal", Sprintf("app binary: %v", exe.error()), exe.error()));
  std::string resolved = *exe;
  if (char* real = ::realpath(exe->c_str(), nullptr); real != nullptr) {
    resolved = real;
    std::free(real);
  }
  if (Translocated(resolved)) {
    return Fail(MakeError("app_translocated",
                          "Keplo runs from a temporary App Translocation copy; move it to Applications and start it "
                          "again"));
  }
  return resolved;
}

Error Service::installError(const std::string& id, const Error& err) const {
  if (Is(err, agents::hookinstall::ErrGaveUp)) {
    return MakeError("conflict", Sprintf("%s rewrote its config while we changed it; try again", id), err);
  }
  return MakeError("internal", Sprintf("%s hooks: %v", id, err), err);
}

void Service::clearMarks(const std::string& agent) {
  std::lock_guard lock(mu_);
  awaiting_.erase(agent);
  approved_.erase(agent);
}

Result<Health> Service::Install(const Context& ctx, std::string_view agent) {
  auto it = reg_.find(agent);
  if (it == reg_.end()) return Fail(MakeError("not_found", Sprintf("unknown agent %q", agent)));
  const std::string& id = it->first;
  const agents::AdapterPtr& a = it->second;
  Result<std::string> bin = a->LocateBinary(loginEnv(ctx));
  if (!bin || bin->empty()) {
    return Fail(MakeError("agent_not_installed", Sprintf("%s is not installed", id), bin ? Error() : bin.error()));
  }
  Result<std::string> exe = appBinary();
  if (!exe) return Fail(exe.error());
  std::shared_ptr<agents::HookInstaller> inst = a->Hooks();
  if (!inst) return Fail(MakeError("internal", Sprintf("%s has no hook installer", id)));
  if (Result<agents::InstallReport> r = inst->Install(*exe); !r) return Fail(installError(id, r.error()));
  clearMarks(id);
  return Get(ctx, id);
}

Result<Health> Service::Uninstall(const Context& ctx, std::string_view agent) {
  auto it = reg_.find(agent);
  if (it == reg_.end()) return Fail(MakeError("not_found", Sprintf("unknown agent %q", agent)));
  const std::string& id = it->first;
  std::shared_ptr<agents::HookInstaller> inst = it->second->Hooks();
  if (!inst) return Fail(MakeError("internal", Sprintf("%s has no hook installer", id)));
  if (Error err = inst->Uninstall()) return Fail(installError(id, err));
  clearMarks(id);
  return Get(ctx, id);
}

Error Service::InstallAll(const Context& ctx) {
  std::vector<std::string> env = loginEnv(ctx);
  std::vector<Error> failures;
  for (std::string_view id : agents::AgentIDs) {
    auto it = reg_.find(id);
    if (it == reg_.end()) continue;
    Result<std::string> bin = it->second->LocateBinary(env);
    if (!bin || bin->empty()) continue;
    if (Result<Health> h = Install(ctx, id); !h) failures.push_back(Errorf("%s: %w", id, h.error()));
  }
  return Join(failures);
}

// ---- Repair at start

bool Service::repointOne(const std::string& label, const std::shared_ptr<agents::HookInstaller>& inst,
                         const std::string& exe) {
  if (!inst) return false;
  Result<agents::HookStatus> st = inst->Status();
  if (!st || st->BinPath.empty()) return false;
  if (!repairable(*st) || SamePath(st->BinPath, exe) || !IsKeploBinary(st->BinPath)) return false;
  if (auto* refresher = dynamic_cast<agents::HookRefresher*>(inst.get())) {
    Result<agents::RefreshReport> r = refresher->Refresh(exe);
    if (!r) {
      Logf(opts_.Logf, "health: %s hooks repoint: %v", label, r.error());
      return false;
    }
    if (!r->Changed) return false;
  } else if (Result<agents::InstallReport> r = inst->Install(exe); !r) {
    Logf(opts_.Logf, "health: %s hooks repoint: %v", label, r.error());
    return false;
  }
  Logf(opts_.Logf, "health: %s hooks ran %s; now %s", label, st->BinPath, exe);
  return true;
}

void Service::Repoint(const Context&) {
  Result<std::string> exe = appBinary();
  if (!exe || !IsKeploBinary(*exe)) return;
  for (std::string_view id : agents::AgentIDs) {
    auto it = reg_.find(id);
    if (it == reg_.end()) continue;
    const agents::AdapterPtr& a = it->second;
    if (repointOne(it->first, a->Hooks(), *exe)) clearMarks(it->first);
    if (auto p = agents::AsCap<agents::StatuslineProvider>(a)) repointOne(it->first + " statusline", p->Statusline(), *exe);
    if (auto p = agents::AsCap<agents::ApprovalsProvider>(a)) repointOne(it->first + " approvals", p->Approvals(), *exe);
  }
  if (opts_.AccountInstallers) {
    for (const LabeledInstaller& li : opts_.AccountInstallers()) repointOne(li.Label, li.Inst, *exe);
  }
}

void Service::completeHooks() {
  Result<std::string> exe = appBinary();
  if (!exe || !IsKeploBinary(*exe)) return;
  for (std::string_view id : agents::AgentIDs) {
    auto it = reg_.find(id);
    if (it == reg_.end()) continue;
    std::shared_ptr<agents::HookInstaller> inst = it->second->Hooks();
    if (!inst) continue;
    Result<agents::HookStatus> st = inst->Status();
    if (!st || !SamePath(st->BinPath, *exe) || !repairable(*st)) continue;
    std::vector<std::string> added;
    bool changed = false;
    Error err;
    if (auto* refresher = dynamic_cast<agents::HookRefresher*>(inst.get())) {
      if (Result<agents::RefreshReport> r = refresher->Refresh(*exe)) {
        added = r->Events;
        changed = r->Changed;
      } else {
        err = r.error();
      }
    } else if (st->State == kHooksModified) {
      if (Result<agents::InstallReport> r = inst->Install(*exe)) {
        added = st->Missing;
        changed = true;
      } else {
        err = r.error();
      }
    } else {
      continue;
    }
    if (err) Logf(opts_.Logf, "health: %s hooks: adding %s failed: %v", it->first, joinComma(st->Missing), err);
    if (!changed) continue;
    clearMarks(it->first);
    if (!added.empty()) {
      Logf(opts_.Logf, "health: %s hooks: added %s (installed by an older build) in %s", it->first, joinComma(added),
           st->ConfigPath);
    }
  }
}

}  // namespace keplo::agenthealth
