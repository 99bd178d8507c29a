// The agent configuration switches: the status-line relays of Claude Code
// and Antigravity and the approval hooks of claude, copilot and codex. None
// of them is a stored preference: each is an entry in the agent's own
// configuration file, written by that agent's hook installer and pointing at
// the running executable. The service tells whether each is installed,
// installs or removes it, finds the executable the entries call, and brings
// an older Claude Code relay up to date at start.
//
// The service reaches the rest of the hub only through Neighbours.
//
// Thread-safety: every method may be called from any thread; the installers
// are safe for concurrent use and the service keeps no state of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agents/agents.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"

namespace keplo::core::agentswitches {

using InstallerLookup = std::function<std::shared_ptr<agents::HookInstaller>(std::string_view agent)>;

struct Neighbours {
  // The status-line relay installer of "claude" or "agy" (null: none).
  InstallerLookup statusline;
  // The approval-hook installer of "claude", "codex" or "copilot" (null:
  // the agent has none in this build).
  InstallerLookup approvals;
  // The ordinary hook installer of "codex" or "copilot", only asked whether
  // it is installed.
  InstallerLookup hooks;
  // Where the running executable lies.
  std::function<Result<std::string>()> executable;
  // The process environment ($APPIMAGE).
  GetenvFunc getenv;
  // Computes and publishes an agent's health again.
  std::function<void(std::string_view agent)> refreshHealth;
  LogFunc log;
};

// The approval agents in the order they are visited.
inline constexpr std::string_view kApprovalAgents[] = {"claude", "copilot", "codex"};

// The executable the entries call, from what the executable option answered:
// links resolved (the path as given when that fails). A path inside a
// macOS App Translocation copy is refused with app_translocated; a path
// inside an AppImage's temporary mount (/tmp/.mount_*) is replaced by
// $APPIMAGE (an existing executable file, the image that stays), and refused
// with app_translocated when there is none. An executable error is internal
// "app binary: %v".
Result<std::string> appBinaryFrom(const Result<std::string>& exe, const GetenvFunc& getenv);

class Service {
 public:
  explicit Service(Neighbours n);

  // Whether the relay or approval hook counts as installed: any state but
  // "not_installed". Status errors are logged and read as not installed.
  bool statuslineInstalled();     // "core: statusline status: %v"
  bool agyStatuslineInstalled();  // "core: agy statusline status: %v"
  bool approvalsInstalledFor(std::string_view agent);  // "core: approvals hook status %s: %v"
  // Whether any of claude, copilot, codex has its approval hook.
  bool anyApprovalsInstalled();

  // Installs (pointing at appBinary) or removes the relay; the health of
  // "claude" (or "agy") is refreshed on every way out.
  Error setStatusline(bool on);
  Error setAgyStatusline(bool on);
  // Visits claude, copilot, codex; turning on, copilot and codex only when
  // their ordinary hooks are in place. The first failure ends the visit.
  Error setApprovals(bool on);
  // One agent's approval hook; off removes only an installed one. The
  // agent's health is refreshed on every way out.
  Error setApprovalsFor(std::string_view agent, bool on);

  Result<std::string> appBinary();

  // The start-up job: re-installs a Claude Code relay that points at this
  // executable but lacks a sound refresh interval.
  void upgradeStatuslineNow();

 private:
  bool installed(const std::shared_ptr<agents::HookInstaller>& in, std::string_view log_format,
                 std::string_view agent);
  Error setRelay(std::string_view agent, bool on);
  void refresh(std::string_view agent);

  Neighbours n_;
};

}  // namespace keplo::core::agentswitches
