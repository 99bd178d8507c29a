// lateNotifier: the Notifier the hub is built with. The hub exists before
// the window, while the native notification service starts only once the
// window is up; until the service is stored here, notifications are dropped
// without error, removals do nothing, the permission reads "not_determined"
// (settings can be opened) and opening the settings fails with
// "notifications are not started yet".
//
// Thread-safety: the service reference is swapped atomically; every method
// may be called from any thread, before and after the service exists.
#pragma once

#include <atomic>
#include <memory>

#include "core/ports/shell.h"
#include "nativenotify/freedesktop.h"
#include "nativenotify/service.h"

namespace keplo::windowapp {

class lateNotifier final : public core::Notifier, public core::NotificationPermission {
 public:
  void set(std::shared_ptr<nativenotify::Service> s) { svc_.store(std::move(s)); }

  Error Notify(const core::Notification& n) override;
  void Remove(std::string_view id) override;
  core::NotificationPermissionStatus NotificationStatus() override;
  Error OpenNotificationSettings() override;
  core::NotificationPermissionStatus RequestNotifications() override;

 private:
  std::atomic<std::shared_ptr<nativenotify::Service>> svc_;
};

// The window application's notification service over the desktop's
// notification server on the session bus.
struct nativeNotifications {
  explicit nativeNotifications(LogFunc log)
      : backend(nativenotify::FreedesktopBackend::Options{}), service(backend, std::move(log)) {}
  nativenotify::FreedesktopBackend backend;
  nativenotify::Service service;
};

// The user's answer as the hub takes it.
core::NotificationResponse hubResponse(const nativenotify::Response& r);

}  // namespace keplo::windowapp
