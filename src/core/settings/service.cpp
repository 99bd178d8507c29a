// The settings service: the hub's read of the stored record, its
// read-modify-write, and the page's settings read.
#include "core/settings/service.h"

#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "core/pageerr/errors.h"
#include "json/codec.h"
#include "json/record_codec.h"
#include "json/scan.h"
#include "pagestate/flags.h"
#include "store/settings_json.h"

namespace keplo::core::settings {

// Not in an anonymous namespace: the record macros declare functions that
// are found by argument-dependent lookup and must have external linkage.
namespace legacy {

// The older stored form, read only to upgrade it.
struct legacyNotifications {
  std::optional<bool> onPending;
  std::optional<std::string> pending;
};
KEPLO_RECORD(legacyNotifications, (), (onPending, pending));

struct legacySettings {
  std::optional<legacyNotifications> notifications;
  std::optional<json::RawJson> notificationRetentionDays;
};
KEPLO_RECORD(legacySettings, (), (notifications, notificationRetentionDays));

KEPLO_RECORD_CODEC(legacyNotifications)
KEPLO_RECORD_CODEC(legacySettings)

}  // namespace legacy

Service::Service(Neighbours n) : n_(std::move(n)) {}

void Service::fillInstalled(contract::Settings& s) {
  s.claudeStatuslineRelay = n_.statuslineInstalled();
  s.agyStatuslineRelay = n_.agyStatuslineInstalled();
  s.approvalsInKeplo = anyApprovals();
}

bool Service::anyApprovals() {
  for (std::string_view agent : {"claude", "copilot", "codex"}) {
    if (n_.approvalsInstalledFor(agent)) return true;
  }
  return false;
}

Result<contract::Settings> Service::GetSettings() {
  contract::Settings s = settings(n_.ctx);
  // What is installed now, asked after the settings lock was released.
  fillInstalled(s);
  return s;
}

namespace {

template <class F, class... A>
void updateCall(const F& f, const A&... args) {
  if (f) f(args...);
}

}  // namespace

Result<contract::Settings> Service::UpdateSettings(contract::Settings s) {
  if (Error err = validSettings(s)) return Fail(err);
  const contract::AssistantSettings& a = s.assistant;
  if (Error err = validAssistant(a, n_.assistantAgent)) return Fail(err);
  // The agents' own files, outside the lock: each switch changes only when
  // it differs from what is installed now.
  if (s.claudeStatuslineRelay != n_.statuslineInstalled()) {
    if (Error err = n_.setStatusline(s.claudeStatuslineRelay)) return Fail(err);
  }
  if (s.agyStatuslineRelay != n_.agyStatuslineInstalled()) {
    if (Error err = n_.setAgyStatusline(s.agyStatuslineRelay)) return Fail(err);
  }
  if (s.approvalsInKeplo != anyApprovals()) {
    if (Error err = n_.setApprovals(s.approvalsInKeplo)) return Fail(err);
  }

  std::lock_guard lock(mu_);
  // Empty and old values.
  if (!s.lastModelByAgent.filled()) s.lastModelByAgent = json::Map<std::string, std::string>::Empty();
  if (s.language.empty()) s.language = "system";
  if (s.darkTheme.empty()) s.darkTheme = "dark";
  if (s.theme == "system") s.theme = "dark";
  if (s.agentLabels.empty()) s.agentLabels = "text";
  if (s.homeScreen.empty()) s.homeScreen = "lastFenrow";
  if (s.sessionView.empty()) s.sessionView = "activity";
  if (s.newSessionWindow.empty()) s.newSessionWindow = "window";
  if (s.workspaceView.empty()) s.workspaceView = "windows";
  if (s.uiScale == 0) s.uiScale = 100;
  fillDelivery(s.notifications);
  pagestate::normalizeFlags(s);
  normalizeIsolation(s);
  repairEditor(s.editor);
  repairKeymap(s);
  normalizeDbSettings(s);
  // The live fields are never kept in the record.
  s.dataDir = n_.root;
  s.sync = contract::SyncSwitches{};
  s.remote = contract::RemoteSwitches{};

  contract::Settings prev = load(n_.ctx);
  if (Error err = n_.store->Settings.PutRaw(n_.ctx, kSettingsKey, json::ToJson(s))) return Fail(mapErr(err));
  updateCall(n_.dbAgentSettingsChanged, prev, s);
  if (!s.editor.projectWords) updateCall(n_.dropWordIndexes);
  if (s.editor.typeAcquisition != prev.editor.typeAcquisition) updateCall(n_.restartTypeAcquisition);
  updateCall(n_.trayChanged);
  updateCall(n_.syncChanged);

  contract::Settings back = load(n_.ctx);
  fillInstalled(back);
  return back;
}

void Service::upgradeNotifications(const Context& ctx, contract::Settings& s) {
  legacy::legacySettings old;
  store::SettingLookup got = n_.store->Settings.Get(ctx, kSettingsKey, old);
  if (got.err || !got.found) {
    fillDelivery(s.notifications);
    return;
  }
  if (old.notifications && !old.notifications->pending && old.notifications->onPending &&
      !*old.notifications->onPending) {
    s.notifications.pending = "in_app";
  }
  fillDelivery(s.notifications);
  if (!old.notificationRetentionDays) s.notificationRetentionDays = 30;
}

contract::Settings Service::load(const Context& ctx) {
  contract::Settings s = defaultSettings();
  store::SettingLookup got = n_.store->Settings.Get(ctx, kSettingsKey, s);
  if (got.err) {
    Logf(n_.log, "core: settings: %v", got.err);
    // A text that is not JSON at all applies nothing (Go checks the syntax
    // before it decodes); a value of a wrong type only skips that key.
    if (As<json::SyntaxError>(got.err) != nullptr) s = defaultSettings();
  }
  // Old and empty values.
  if (!s.lastModelByAgent.filled()) s.lastModelByAgent = json::Map<std::string, std::string>::Empty();
  if (s.darkTheme.empty()) s.darkTheme = "dark";
  if (s.theme == "system") s.theme = "dark";
  if (s.homeScreen.empty()) s.homeScreen = "lastFenrow";
  if (s.sessionView.empty()) s.sessionView = "activity";
  if (s.newSessionWindow.empty()) s.newSessionWindow = "window";
  if (s.workspaceView.empty()) s.workspaceView = "windows";
  if (s.uiScale == 0) s.uiScale = 100;
  upgradeNotifications(ctx, s);
  pagestate::normalizeFlags(s);
  normalizeIsolation(s);
  repairEditor(s.editor);
  repairKeymap(s);
  normalizeDbSettings(s);
  // The live fields.
  s.dataDir = n_.root;
  s.sync = n_.syncSwitches();
  s.remote = n_.remoteSwitches();
  return s;
}

contract::Settings Service::settings(const Context& ctx) {
  std::lock_guard lock(mu_);
  return load(ctx);
}

Error Service::update(const Context& ctx, const std::function<void(contract::Settings&)>& edit) {
  std::lock_guard lock(mu_);
  contract::Settings s = load(ctx);
  edit(s);
  return n_.store->Settings.PutRaw(ctx, kSettingsKey, json::ToJson(s));
}

}  // namespace keplo::core::settings
