// Settings, secret vault, notifications and resource watch: what the hub
// reads of the settings record, the native-notification state, the
// notification centre and its source, the status log, the performance
// probe, cache snapshots, the shared MCP servers, the memory watch, the
// background state, the status-line relay jobs, the approval hooks and the
// quit guard. (The secret stores are connectors::Secrets.)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "core/contract/sessions.h"
#include "core/ports/hub.h"
#include "core/ports/shell.h"
#include "core/ports/unbuilt.h"

namespace keplo::core::ports {

// The settings, notifications and resource-watch slice of the hub.
class SettingsFeatures {
 public:
  virtual ~SettingsFeatures() = default;

  // The native-notification state (notifier): seeded with the session list,
  // then following every view; setFocused records the window's focus.
  virtual void notifierSeed(const std::vector<contract::SessionView>& views) = 0;
  virtual void notifierObserve(const contract::SessionView& v) = 0;
  virtual void notifierForget(std::string_view session_id) = 0;
  virtual void setFocused(bool focused) = 0;

  // The notification centre (newCenter): also the context economy's notifier
  // when the options give none. Null when it is not built.
  virtual std::shared_ptr<ContextNotifier> center() = 0;
  // The centre's source (centerSource): seed, observe, usage, forget.
  virtual void sourceSeed(const std::vector<contract::SessionView>& views) = 0;
  virtual void sourceObserve(const contract::SessionView& v) = 0;
  virtual void sourceForget(std::string_view session_id, std::optional<std::string> replaced_by) = 0;

  // The status log: one line per status change.
  virtual void statusObserve(const LogFunc& log, const contract::SessionView& v) = 0;
  virtual void statusForget(std::string_view session_id) = 0;

  // Cache snapshots: attach the files and start the saving task (only with
  // the option PersistCaches), and the last save at stop.
  virtual void persistCaches(const std::string& root) = 0;
  virtual void saveCaches() = 0;
  // The status-line upgrade job (start-gated "statusline", priority 4).
  virtual void upgradeStatusline(const Context& ctx) = 0;
  // Whether closing must be prevented (and the user asked first).
  virtual bool BlockQuit() = 0;
  // Queues the deletion of notifications older than the retention days.
  virtual void pruneNotifications(const Context& ctx, Time now) = 0;
  // Whether the status-line relays of Claude Code and Antigravity are in
  // place (handed to the usage service).
  virtual bool statuslineInstalled() = 0;
  virtual bool agyStatuslineInstalled() = 0;
  // The approval hook of an agent: installed in any state but "not
  // installed"; install or remove it.
  virtual bool approvalsInstalledFor(std::string_view agent) = 0;
  virtual Error setApprovalsFor(std::string_view agent, bool on) = 0;

  // Texts of notifications and menus.
  // The display names of a session's fenrow and project.
  virtual std::pair<std::string, std::string> names(const Context& ctx, const contract::SessionView& v) = 0;
  // What the session waits for, in one line.
  virtual std::string pendingText(const contract::SessionView& v) = 0;
  // The session's label, "fenrow · title" or "Agent in project".
  virtual std::string sessionLabel(std::string_view fenrow, std::string_view project,
                                   const contract::SessionView& v) = 0;
  // The native notification of a waiting or finished session.
  virtual Notification buildNotification(std::string_view fenrow, std::string_view project,
                                         const contract::SessionView& v) = 0;
};

// The stand-in while this slice is not built: nothing is notified, followed,
// saved or watched, the relays and approval hooks read as not installed and
// cannot be changed, quitting is never blocked, and the texts are the plain
// ones. The hub's own settings features (core/settings_port.cpp) override
// what is built.
class UnbuiltSettingsFeatures : public SettingsFeatures {
 public:
  explicit UnbuiltSettingsFeatures(LogFunc debug = {}) : note_("settings", std::move(debug)) {}
  void notifierSeed(const std::vector<contract::SessionView>&) override { note_.skip("notifierSeed"); }
  void notifierObserve(const contract::SessionView&) override { note_.skip("notifierObserve"); }
  void notifierForget(std::string_view) override { note_.skip("notifierForget"); }
  void setFocused(bool) override { note_.skip("setFocused"); }
  std::shared_ptr<ContextNotifier> center() override {
    note_.skip("center");
    return nullptr;
  }
  void sourceSeed(const std::vector<contract::SessionView>&) override { note_.skip("sourceSeed"); }
  void sourceObserve(const contract::SessionView&) override { note_.skip("sourceObserve"); }
  void sourceForget(std::string_view, std::optional<std::string>) override { note_.skip("sourceForget"); }
  void statusObserve(const LogFunc&, const contract::SessionView&) override { note_.skip("statusObserve"); }
  void statusForget(std::string_view) override { note_.skip("statusForget"); }
  void persistCaches(const std::string&) override { note_.skip("persistCaches"); }
  void saveCaches() override { note_.skip("saveCaches"); }
  void upgradeStatusline(const Context&) override { note_.skip("upgradeStatusline"); }
  bool BlockQuit() override {
    note_.skip("BlockQuit");
    return false;
  }
  void pruneNotifications(const Context&, Time) override { note_.skip("pruneNotifications"); }
  bool statuslineInstalled() override {
    note_.skip("statuslineInstalled");
    return false;
  }
  bool agyStatuslineInstalled() override {
    note_.skip("agyStatuslineInstalled");
    return false;
  }
  bool approvalsInstalledFor(std::string_view) override {
    note_.skip("approvalsInstalledFor");
    return false;
  }
  Error setApprovalsFor(std::string_view, bool) override {
    note_.skip("setApprovalsFor");
    return Error::New("settings: approval hooks are not available");
  }
  std::pair<std::string, std::string> names(const Context&, const contract::SessionView&) override {
    note_.skip("names");
    return {};
  }
  std::string pendingText(const contract::SessionView&) override {
    note_.skip("pendingText");
    return {};
  }
  std::string sessionLabel(std::string_view, std::string_view, const contract::SessionView& v) override {
    note_.skip("sessionLabel");
    return v.id;
  }
  Notification buildNotification(std::string_view, std::string_view, const contract::SessionView& v) override {
    note_.skip("buildNotification");
    return Notification{.ID = v.id, .SessionID = v.id};
  }

 protected:
  const UnbuiltNote& note() const { return note_; }

 private:
  UnbuiltNote note_;
};

}  // namespace keplo::core::ports
