// The Linux backend of the notification service: the freedesktop
// Notifications interface (org.freedesktop.Notifications on the session bus)
// over GDBus.
//
// There is no per-application permission on Linux: the permission reads
// "authorized" when a notification server answers GetServerInformation, and
// fails with "no notification service on the session bus" when none does.
// Categories are a local table of buttons, refused when the server does not
// offer "actions". Notification ids are uint32 values chosen by the server;
// the backend maps each string id to the server's id and the user info, so
// a second send under the same string id replaces the first and an answer is
// handed back with its user info. The subtitle becomes the body's first
// line; with "body-markup" the body is escaped.
//
// The bus connection and the signal subscriptions live on a GMainLoop thread
// of the backend's own, so the answers arrive there and on no caller's or
// GTK's thread; every synchronous call has a 5 s time-out.
//
// Thread-safety: every method may be called from any thread; mu_ guards the
// id map, the category table and the server's capabilities.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nativenotify/service.h"

using GDBusConnection = struct _GDBusConnection;
using GMainContext = struct _GMainContext;
using GMainLoop = struct _GMainLoop;

namespace keplo::nativenotify {

class FreedesktopBackend final : public Backend {
 public:
  struct Options {
    // The bus address; empty: the session bus of the environment.
    std::string Address;
    // The desktop-entry hint: the application id of the desktop file.
    std::string AppID = "keplo";
    // The command that opens the desktop's notification settings, one of
    // kSettingsCommands found on PATH; empty: looked up at construction.
    std::vector<std::string> SettingsCommand;
  };

  explicit FreedesktopBackend(Options o);
  ~FreedesktopBackend() override;
  FreedesktopBackend(const FreedesktopBackend&) = delete;
  FreedesktopBackend& operator=(const FreedesktopBackend&) = delete;

  Result<std::string> Authorization() override;
  bool CanOpenSettings() override;
  Error Initialize() override;
  void OnResponse(ResponseFunc fn) override;
  Error OpenSettings() override;
  Error RegisterCategory(std::string_view id, const std::vector<Action>& actions) override;
  void Remove(std::string_view id) override;
  Result<bool> RequestAuthorization() override;
  Error Send(bool with_actions, const Notification& n) override;

  // The settings commands tried, in order, when Options gives none.
  static std::vector<std::vector<std::string>> SettingsCommands();

  // Escapes &, < and > for a server that reads markup in bodies.
  static std::string EscapeMarkup(std::string_view text);

 private:
  struct Sent {
    uint32_t id = 0;
    std::map<std::string, std::string> info;
  };
  // Answers GetServerInformation and reads the capabilities.
  Error probe();
  void onSignal(std::string_view name, void* params);

  Options o_;
  GDBusConnection* conn_ = nullptr;
  GMainContext* loopCtx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread loopThread_;
  unsigned subscription_ = 0;

  std::mutex mu_;
  ResponseFunc respond_;
  std::map<std::string, Sent, std::less<>> sent_;
  std::map<std::string, std::vector<Action>, std::less<>> categories_;
  bool hasActions_ = false;
  bool bodyMarkup_ = false;

  friend struct FreedesktopSignalThunk;
};

}  // namespace keplo::nativenotify
