// The settings record: defaults, the repairs and normalisations of a stored
// record, and the notification deliveries.
#include "core/settings/record.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "base/text.h"
#include "base/format.h"
#include "core/contract/errors.h"
#include "json/codec.h"
#include "store/fenrows.h"
#include "worktrees/copylist.h"

namespace keplo::core::settings {

namespace {

using contract::DbEnvPolicy;
using contract::NotificationSettings;
using contract::Settings;

// One notification kind: its key, its default delivery, and whether
// "critical" is allowed for it.
struct deliveryKind {
  std::string_view key;
  std::string NotificationSettings::*field;
  std::string_view byDefault;
  bool critical;
};

constexpr std::array<deliveryKind, 11> kDeliveries{{
    {"pending", &NotificationSettings::pending, "system", false},
    {"context", &NotificationSettings::context, "critical", true},
    {"conflict", &NotificationSettings::conflict, "in_app", false},
    {"error", &NotificationSettings::error, "system", false},
    {"done", &NotificationSettings::done, "in_app", false},
    {"limit", &NotificationSettings::limit, "in_app", false},
    {"workflow", &NotificationSettings::workflow, "critical", true},
    {"task", &NotificationSettings::task, "critical", true},
    {"review", &NotificationSettings::review, "system", false},
    {"asleep", &NotificationSettings::asleep, "in_app", false},
    {"team", &NotificationSettings::team, "system", false},
}};

// A database environment and its default policy.
struct dbEnv {
  std::string_view name;
  std::string_view txMode;
  std::string_view confirm;
  bool typeName;
};

constexpr std::array<dbEnv, 6> kDbEnvs{{
    {"production", "manual", "writes", true},
    {"staging", "auto", "writes", false},
    {"testing", "auto", "writes", false},
    {"development", "auto", "destructive", false},
    {"local", "auto", "destructive", false},
    {"custom", "auto", "writes", false},
}};

DbEnvPolicy defaultPolicy(const dbEnv& e) {
  return DbEnvPolicy{.txMode = std::string(e.txMode), .confirm = std::string(e.confirm), .typeName = e.typeName};
}

// At most hi; values at or below zero take byDefault.
int64_t orDefaultMax(int64_t v, int64_t by_default, int64_t hi) { return v <= 0 ? by_default : std::min(v, hi); }

bool prefixChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '/';
}

// ^[A-Za-z0-9._-]+(/[A-Za-z0-9._-]+)*[/-]?$: allowed characters only, no
// leading "/", no "//" (a trailing "/" is allowed).
bool prefixShape(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  if (!std::all_of(p.begin(), p.end(), prefixChar)) return false;
  return p.find("//") == std::string_view::npos;
}

Error settingsInvalid(std::string detail) { return contract::Coded(contract::code::kInvalidArgument, std::move(detail)); }

}  // namespace

contract::EditorSettings defaultEditor() {
  return contract::EditorSettings{
      .tabSize = 2,
      .indentWithTabs = false,
      .followEditorConfig = true,
      .wordWrap = false,
      .trimTrailingWhitespace = false,
      .insertFinalNewline = false,
      .formatOnSave = false,
      .autocomplete = true,
      .projectWords = true,
      .snippets = true,
      .hoverInfo = std::nullopt,
      .diagnostics = std::nullopt,
      .signatureHelp = std::nullopt,
      .inheritanceMarkers = std::nullopt,
      .typeAcquisition = false,
      .fontFamily = "Geist Mono",
      .fontSize = 13,
      .lineHeight = 1.5,
      .ligatures = false,
      .fallbackFont = "",
  };
}

Settings defaultSettings() {
  Settings s;
  s.theme = "dark";
  s.darkTheme = "dark";
  s.terminalTheme = "follow";
  s.terminalFont = "Geist Mono";
  s.terminalFontSize = 13;
  s.uiScale = 100;
  fillDelivery(s.notifications);
  s.lastModelByAgent = json::Map<std::string, std::string>::Empty();
  s.language = "system";
  s.keepInMenuBar = true;
  s.restoreAfterRestart = true;
  s.agentLabels = "text";
  s.archiveEndedAfterDays = 7;
  s.notificationRetentionDays = 30;
  s.sleepIdleAfterMin = 30;
  s.sharedMcp = true;
  s.context = contract::ContextSettings{.infoPct = 70,
                                        .warnPct = 85,
                                        .criticalPct = 95,
                                        .modelWindows = json::Map<std::string, int64_t>::Empty(),
                                        .briefBudgetTokens = 0};
  s.sessionIsolation = "fenrow";
  s.taskIsolation = "worktree";
  s.branchPrefix = "kp/";
  s.editor = defaultEditor();
  s.homeScreen = "lastFenrow";
  s.sessionView = "activity";
  s.newSessionWindow = "window";
  s.workspaceView = "windows";
  s.resumeContinueMessage = "Continue from where you left off.";
  s.keymapOverrides = json::Map<std::string, json::List<std::string>>::Empty();
  contract::DbSettings& d = s.databases;
  d.pageSize = 50;
  d.fetchAllConfirmRows = 100000;
  d.statementTimeoutSec = 60;
  d.metaTimeoutSec = 15;
  d.idleDisconnectMin = 15;
  d.txWarnMin = 10;
  d.txRollbackMin = 15;
  d.historyDays = 90;
  d.recentlyClosedDays = 30;
  d.widgetRefreshMinSec = 30;
  d.policies = json::Map<std::string, DbEnvPolicy>::Empty();
  d.envColors = json::Map<std::string, std::string>::Empty();
  for (const dbEnv& e : kDbEnvs) {
    d.policies[std::string(e.name)] = defaultPolicy(e);
    d.envColors[std::string(e.name)] = "";
  }
  return s;
}

void fillDelivery(NotificationSettings& n) {
  for (const deliveryKind& k : kDeliveries) {
    std::string& v = n.*k.field;
    if (v.empty()) v = std::string(k.byDefault);
  }
}

Error validDelivery(const NotificationSettings& n) {
  for (const deliveryKind& k : kDeliveries) {
    const std::string& v = n.*k.field;
    if (v.empty() || v == "off" || v == "in_app" || v == "system") continue;
    if (v == "critical") {
      if (k.critical) continue;
      return settingsInvalid(Sprintf("notifications.%s: critical is only for context, workflow and task", k.key));
    }
    return settingsInvalid(Sprintf("notifications.%s %q", k.key, v));
  }
  return {};
}

void normalizeIsolation(Settings& s) {
  if (s.sessionIsolation.empty()) s.sessionIsolation = "fenrow";
  if (s.taskIsolation.empty()) s.taskIsolation = "worktree";
  if (TrimSpace(s.branchPrefix).empty()) s.branchPrefix = "kp/";
}

Error validIsolation(const Settings& s) {
  const std::string& si = s.sessionIsolation;
  const std::string& ti = s.taskIsolation;
  bool session_ok = si.empty() || si == "inPlace" || si == "worktree" || si == "fenrow";
  bool task_ok = ti.empty() || ti == "inPlace" || ti == "worktree";
  if (!session_ok || !task_ok) {
    return settingsInvalid("isolation must be fenrow, inPlace or worktree (a task's inPlace or worktree)");
  }
  std::string_view p = TrimSpace(s.branchPrefix);
  if (!p.empty() && (p.size() > 40 || !prefixShape(p) || p.find("..") != std::string_view::npos)) {
    return settingsInvalid(Sprintf("branch prefix %q: letters, digits, '.', '_', '-' and '/' only, at most 40", p));
  }
  return {};
}

Error checkWorktreeDefaults(worktreeDefaults& d) {
  if (!d.isolation.empty() && d.isolation != "inPlace" && d.isolation != "worktree") {
    return settingsInvalid(Sprintf("isolation %q", d.isolation));
  }
  d.baseBranch = std::string(TrimSpace(d.baseBranch));
  if (!d.baseBranch.empty()) {
    const std::string& b = d.baseBranch;
    bool bad = b.starts_with('-') || b.find_first_of(" \t\n~^:?*[\\") != std::string::npos ||
               b.find("..") != std::string::npos || b.size() > 200;
    if (bad) return settingsInvalid(Sprintf("base branch %q", b));
  }
  if (d.copy) {
    Result<std::vector<std::string>> list = worktrees::NormalizeCopyList(d.copy);
    if (!list) return settingsInvalid(list.error().message());
    d.copy = std::move(*list);
  }
  d.setupCommand = std::string(TrimSpace(d.setupCommand));
  if (d.setupCommand.size() > 4096) return settingsInvalid(Sprintf("setup command longer than %d bytes", 4096));
  return {};
}

void normalizeDbSettings(Settings& s) {
  contract::DbSettings& d = s.databases;
  d.pageSize = d.pageSize < 1 ? 50 : std::clamp<int64_t>(d.pageSize, 50, 5000);
  d.fetchAllConfirmRows = d.fetchAllConfirmRows <= 0 ? 100000 : std::clamp<int64_t>(d.fetchAllConfirmRows, 1000, 10000000);
  d.statementTimeoutSec = orDefaultMax(d.statementTimeoutSec, 60, 3600);
  d.metaTimeoutSec = orDefaultMax(d.metaTimeoutSec, 15, 3600);
  d.idleDisconnectMin = orDefaultMax(d.idleDisconnectMin, 15, 1440);
  d.txWarnMin = orDefaultMax(d.txWarnMin, 10, 240);
  d.txRollbackMin = d.txRollbackMin <= 0 ? std::max<int64_t>(15, d.txWarnMin + 1)
                                         : std::clamp<int64_t>(d.txRollbackMin, d.txWarnMin + 1, 480);
  d.historyDays = orDefaultMax(d.historyDays, 90, 3650);
  d.recentlyClosedDays = orDefaultMax(d.recentlyClosedDays, 30, 365);
  d.widgetRefreshMinSec = d.widgetRefreshMinSec <= 0 ? 30 : std::clamp<int64_t>(d.widgetRefreshMinSec, 5, 3600);

  auto policies = json::Map<std::string, DbEnvPolicy>::Empty();
  auto colours = json::Map<std::string, std::string>::Empty();
  for (const dbEnv& e : kDbEnvs) {
    std::string name(e.name);
    DbEnvPolicy p = defaultPolicy(e);
    if (auto it = d.policies.find(name); it != d.policies.end()) {
      const DbEnvPolicy& had = it->second;
      if (validDbTxMode(had.txMode)) p.txMode = had.txMode;
      if (validDbConfirmLevel(had.confirm)) p.confirm = had.confirm;
      p.typeName = had.typeName;
    }
    policies[name] = std::move(p);
    std::string colour;
    if (auto it = d.envColors.find(name); it != d.envColors.end()) {
      if (it->second.empty() || store::ValidColor(it->second)) colour = it->second;
    }
    colours[name] = std::move(colour);
  }
  d.policies = std::move(policies);
  d.envColors = std::move(colours);
}

void repairEditor(contract::EditorSettings& e) {
  if (e.tabSize == 0) e = defaultEditor();
  if (e.fontFamily.empty()) e.fontFamily = "Geist Mono";
  if (e.fontSize == 0) e.fontSize = 13;
  if (e.lineHeight == 0) e.lineHeight = 1.5;
}

void repairKeymap(Settings& s) {
  if (!s.keymapOverrides.filled()) s.keymapOverrides = json::Map<std::string, json::List<std::string>>::Empty();
  for (auto& [action, bindings] : s.keymapOverrides.mutable_items()) {
    if (!bindings.filled()) bindings = json::List<std::string>::Empty();
  }
}

}  // namespace keplo::core::settings
