// The hub's hold on the window and the desktop: the collaborators that the
// window application (or the development server) fills and hands to the hub
// through its Options. Each has a Null implementation for hosts without a
// window, which notes every call once at debug level.
//
// Thread-safety: implementations must accept calls from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "core/ports/unbuilt.h"

namespace keplo::menu {
struct Menu;  // the menu-bar description (built by the menu-bar contents)
}

namespace keplo::core {

// The window: quit, repaint, reload and show it.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual void Quit() = 0;
  virtual void Recomposite() = 0;
  virtual void ReloadWindow() = 0;
  virtual void ShowWindow() = 0;
};

// One native notification.
struct Notification {
  std::string ID;
  std::string Title;
  std::string Subtitle;
  std::string Body;
  std::string Category;
  std::string SessionID;
  std::string PendingID;
  std::string Kind;  // NotificationKind
};

// Native notifications.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Error Notify(const Notification& n) = 0;
  virtual void Remove(std::string_view id) = 0;
};

// The optional capability of a Notifier that can tell and ask for the
// system's notification permission; the hub looks it up at every call.
struct NotificationPermissionStatus {
  std::string Auth;  // "not_determined", "denied", "authorized" or "error"
  std::string Error;
  bool CanOpenSettings = false;
};
class NotificationPermission {
 public:
  virtual ~NotificationPermission() = default;
  virtual NotificationPermissionStatus NotificationStatus() = 0;
  virtual keplo::Error OpenNotificationSettings() = 0;
  virtual NotificationPermissionStatus RequestNotifications() = 0;
};

// The user's answer to a native notification: an action id ("view",
// "approve") or "DEFAULT_ACTION" for a click, and the notification's data.
struct NotificationResponse {
  std::string Action;
  std::string SessionID;
  std::string PendingID;
  std::string Kind;
};

// Opens paths and addresses in the system's applications.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual Error OpenPath(std::string_view path, bool reveal) = 0;
  virtual Error OpenURL(std::string_view url) = 0;
};

// The window's file dialogs; an empty path means the user cancelled.
class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  virtual Result<std::string> OpenFile(std::string_view title) = 0;
  virtual Result<std::string> SaveFile(std::string_view title, std::string_view proposed_name) = 0;
};

// A window's dialog that picks a program (an executable file); an empty
// path means the user cancelled. File dialogs that can do it implement it too.
class BinaryDialog {
 public:
  virtual ~BinaryDialog() = default;
  virtual Result<std::string> OpenBinary(std::string_view title) = 0;
};

// The menu-bar item.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual void Set(const menu::Menu& m) = 0;
};

// Where the context economy posts its notices: raise and withdraw a
// session's notification of a kind, or of one threshold of it.
class ContextNotifier {
 public:
  virtual ~ContextNotifier() = default;
  virtual void Emit(std::string_view kind, std::string_view session_id, std::string_view fenrow_id,
                    std::string_view title, std::string_view detail) = 0;
  virtual void EmitAt(std::string_view kind, std::string_view session_id, std::string_view fenrow_id,
                      std::string_view title, std::string_view detail, int64_t threshold) = 0;
  virtual void Resolve(std::string_view kind, std::string_view session_id) = 0;
  virtual void ResolveAt(std::string_view kind, std::string_view session_id, int64_t threshold) = 0;
};

// ---- For hosts without a window (the development server, tests): every
// call is noted once at debug level and answers "nothing was shown".

class NullDesktop final : public Desktop {
 public:
  explicit NullDesktop(LogFunc debug = {}) : note_("window", std::move(debug)) {}
  void Quit() override { note_.skip("Quit"); }
  void Recomposite() override { note_.skip("Recomposite"); }
  void ReloadWindow() override { note_.skip("ReloadWindow"); }
  void ShowWindow() override { note_.skip("ShowWindow"); }

 private:
  ports::UnbuiltNote note_;
};

class NullNotifier final : public Notifier {
 public:
  explicit NullNotifier(LogFunc debug = {}) : note_("native notifications", std::move(debug)) {}
  Error Notify(const Notification&) override {
    note_.skip("Notify");
    return Error::New("notifications: no window to show them");
  }
  void Remove(std::string_view) override { note_.skip("Remove"); }

 private:
  ports::UnbuiltNote note_;
};

class NullOpener final : public Opener {
 public:
  explicit NullOpener(LogFunc debug = {}) : note_("opener", std::move(debug)) {}
  Error OpenPath(std::string_view, bool) override {
    note_.skip("OpenPath");
    return Error::New("open: no window to open it from");
  }
  Error OpenURL(std::string_view) override {
    note_.skip("OpenURL");
    return Error::New("open: no window to open it from");
  }

 private:
  ports::UnbuiltNote note_;
};

// An empty path: as if the user cancelled.
class NullFileDialogs final : public FileDialogs {
 public:
  explicit NullFileDialogs(LogFunc debug = {}) : note_("file dialogs", std::move(debug)) {}
  Result<std::string> OpenFile(std::string_view) override {
    note_.skip("OpenFile");
    return std::string();
  }
  Result<std::string> SaveFile(std::string_view, std::string_view) override {
    note_.skip("SaveFile");
    return std::string();
  }

 private:
  ports::UnbuiltNote note_;
};

class NullTray final : public Tray {
 public:
  explicit NullTray(LogFunc debug = {}) : note_("menu-bar item", std::move(debug)) {}
  void Set(const menu::Menu&) override { note_.skip("Set"); }

 private:
  ports::UnbuiltNote note_;
};

// noContextNotifier: the context economy's notifier until one is set.
class NullContextNotifier final : public ContextNotifier {
 public:
  explicit NullContextNotifier(LogFunc debug = {}) : note_("context notices", std::move(debug)) {}
  void Emit(std::string_view, std::string_view, std::string_view, std::string_view, std::string_view) override {
    note_.skip("Emit");
  }
  void EmitAt(std::string_view, std::string_view, std::string_view, std::string_view, std::string_view,
              int64_t) override {
    note_.skip("EmitAt");
  }
  void Resolve(std::string_view, std::string_view) override { note_.skip("Resolve"); }
  void ResolveAt(std::string_view, std::string_view, int64_t) override { note_.skip("ResolveAt"); }

 private:
  ports::UnbuiltNote note_;
};

}  // namespace keplo::core
