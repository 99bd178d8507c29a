// The settings record's defaults and the pure rules that repair, normalise and
// check its sections: notification deliveries, isolation, database consoles,
// the editor and the key bindings. The settings service's read of the stored
// record (Service::load, service.cpp) applies them in a fixed order; the
// settings update applies the same rules.
//
// The checks answer coded page errors (invalid_argument) with the messages
// the page shows.
//
// Thread-safety: pure functions on records the caller owns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/contract/settings.h"

namespace keplo::core::settings {

// The settings key of the record in the store.
inline constexpr std::string_view kSettingsKey = "app.settings";

// A new record with every default: fresh, empty maps for lastModelByAgent,
// keymapOverrides and context.modelWindows; the six database environments'
// policies and colours; flags left absent (normalizeFlags fills them).
contract::Settings defaultSettings();

// The editor section's defaults.
contract::EditorSettings defaultEditor();

// Every empty delivery gets its kind's default.
void fillDelivery(contract::NotificationSettings& n);

// The first bad delivery: "notifications.%s: critical is only for context,
// workflow and task", or "notifications.%s %q" for a value that is not one
// of "off", "in_app", "system", "critical" (empty passes).
Error validDelivery(const contract::NotificationSettings& n);

// Empty sessionIsolation becomes "fenrow", empty taskIsolation "worktree", a
// branchPrefix that is blank after trimming "kp/".
void normalizeIsolation(contract::Settings& s);

// sessionIsolation among "", "inPlace", "worktree", "fenrow" and
// taskIsolation among "", "inPlace", "worktree"; branchPrefix (trimmed) empty
// or at most 40 bytes of ^[A-Za-z0-9._-]+(/[A-Za-z0-9._-]+)*[/-]?$ without
// "..".
Error validIsolation(const contract::Settings& s);

// The worktree defaults of a project, checked and cleaned by
// checkWorktreeDefaults.
struct worktreeDefaults {
  std::string isolation;   // "", "inPlace" or "worktree"
  std::string baseBranch;  // stored trimmed
  std::optional<std::vector<std::string>> copy;  // absent: the default copy list
  std::string setupCommand;  // stored trimmed
};

// Checks and cleans d in place: isolation "inPlace" or "worktree" (empty
// passes), else "isolation %q"; baseBranch trimmed, without a leading "-",
// blanks, "~^:?*[\\", "..", at most 200 bytes, else "base branch %q"; a given
// copy list normalised by the copy-list rules (their message passed on);
// setupCommand trimmed, at most 4,096 bytes, else "setup command longer than
// %d bytes". Every refusal is invalid_argument.
Error checkWorktreeDefaults(worktreeDefaults& d);

// How statements of a database environment commit: by themselves ("auto"),
// or a writing statement outside a transaction first opens one that stays
// open until the user ends it ("manual"). Compared exactly.
using DbTxMode = std::string;
inline constexpr std::string_view kDbTxAuto = "auto";
inline constexpr std::string_view kDbTxManual = "manual";
inline bool validDbTxMode(std::string_view m) { return m == kDbTxAuto || m == kDbTxManual; }

// Which statements ask before they run: every writing one ("writes") or only
// destructive ones ("destructive"). Compared exactly.
using DbConfirmLevel = std::string;
inline constexpr std::string_view kDbConfirmWrites = "writes";
inline constexpr std::string_view kDbConfirmDestructive = "destructive";
inline bool validDbConfirmLevel(std::string_view l) { return l == kDbConfirmWrites || l == kDbConfirmDestructive; }

// Clamps the databases section into its limits and rebuilds its policies and
// colours with exactly the six environments, bad values taken from the
// defaults.
void normalizeDbSettings(contract::Settings& s);

// An editor written before the editor settings existed (tabSize 0) becomes
// the defaults; then empty fontFamily, zero fontSize and zero lineHeight get
// theirs.
void repairEditor(contract::EditorSettings& e);

// keymapOverrides absent becomes empty, and every action mapped to null an
// empty list.
void repairKeymap(contract::Settings& s);

}  // namespace keplo::core::settings
