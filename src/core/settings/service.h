// The settings feature: the stored settings record read over the defaults,
// repaired and normalised, with its live fields filled (the data folder,
// the sync and remote switches); the read-modify-write of the record; and
// the page's settings read with what is installed now.
//
// The service reaches the rest of the hub only through Neighbours, which the
// hub fills at construction; it includes no hub header.
//
// Thread-safety: every method may be called from any thread. mu_ is held
// for each whole read (settings) and read-modify-write (update) of the
// stored record, never while asking for what is installed.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "core/contract/settings.h"
#include "core/settings/record.h"
#include "core/settings/validate.h"
#include "store/store.h"

namespace keplo::core::settings {

// What the service needs from its neighbours in the hub.
struct Neighbours {
  store::Store* store = nullptr;  // the database; outlives the service
  std::string root;               // the data folder, shown as dataDir
  Context ctx;                    // the hub's context, for the page calls
  LogFunc log;
  // The sync and remote switches, the record's live fields.
  std::function<contract::SyncSwitches()> syncSwitches;
  std::function<contract::RemoteSwitches()> remoteSwitches;
  // What is installed now: Claude's and Antigravity's status-line relays,
  // and the approval hooks of an agent.
  std::function<bool()> statuslineInstalled;
  std::function<bool()> agyStatuslineInstalled;
  std::function<bool(std::string_view agent)> approvalsInstalledFor;

  // ---- What an update changes besides the record

  // The adapters' facts the assistant check needs.
  AssistantLookup assistantAgent;
  // Install or remove the relays, and switch the approval hooks of every
  // approval agent; their errors are page errors already.
  std::function<Error(bool on)> setStatusline;
  std::function<Error(bool on)> setAgyStatusline;
  std::function<Error(bool on)> setApprovals;
  // The database agents' side of a change (cancels their calls when agent
  // access was turned off).
  std::function<void(const contract::Settings& prev, const contract::Settings& next)> dbAgentSettingsChanged;
  // The editor's word indexes (dropped on every update with projectWords
  // off) and the language servers that use type acquisition.
  std::function<void()> dropWordIndexes;
  std::function<void()> restartTypeAcquisition;
  // A rebuild of the menu-bar menu; the sync mark of the kind "settings".
  std::function<void()> trayChanged;
  std::function<void()> syncChanged;
};

class Service {
 public:
  explicit Service(Neighbours n);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- Page calls (the hub's contract methods hand these over as they are)

  // The record (settings), then, after the lock is released, the relays and
  // approvals installed now (approvalsInKeplo: claude, copilot or codex).
  Result<contract::Settings> GetSettings();
  // Checks the whole record the page sent, switches the relays and approval
  // hooks it changes (outside the lock), repairs and stores it, tells the
  // features that depend on it, and answers the record as read back. A
  // failure ends the call at once; relay changes made before it stay.
  Result<contract::Settings> UpdateSettings(contract::Settings next);

  // ---- For the rest of the hub

  // The record as stored, read over the defaults, repaired and normalised,
  // with the live fields filled; never fails (a bad stored value is logged
  // as "core: settings: %v"). Holds mu_ for the whole read.
  contract::Settings settings(const Context& ctx);
  // settings without the lock, for a caller that needs no consistent
  // read-modify-write.
  contract::Settings load(const Context& ctx);
  // Under mu_: reads the record (load), lets edit change it and stores it
  // whole; the store's failure is returned.
  Error update(const Context& ctx, const std::function<void(contract::Settings&)>& edit);

 private:
  // Fills the record's empty deliveries and upgrades a record stored in the
  // older notification form (onPending without pending).
  void upgradeNotifications(const Context& ctx, contract::Settings& s);
  // Sets the relay and approval switches to what is installed now.
  void fillInstalled(contract::Settings& s);
  // Whether claude, copilot or codex has its approval hook (in that order).
  bool anyApprovals();

  Neighbours n_;
  std::mutex mu_;  // held for each whole read (and update) of the stored record
};

}  // namespace keplo::core::settings
