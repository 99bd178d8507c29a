#include "windowapp/latenotifier.h"

namespace keplo::windowapp {

namespace {

core::NotificationPermissionStatus lateStatus(const nativenotify::Status& s) {
  return core::NotificationPermissionStatus{.Auth = s.Auth, .Error = s.Error, .CanOpenSettings = s.CanOpenSettings};
}

core::NotificationPermissionStatus lateNotStarted() {
  return core::NotificationPermissionStatus{.Auth = std::string(nativenotify::kNotDetermined),
                                            .CanOpenSettings = true};
}

}  // namespace

Error lateNotifier::Notify(const core::Notification& n) {
  std::shared_ptr<nativenotify::Service> s = svc_.load();
  if (!s) return {};
  return s->Notify(nativenotify::Notification{.ID = n.ID,
                                              .Title = n.Title,
                                              .Subtitle = n.Subtitle,
                                              .Body = n.Body,
                                              .Category = n.Category,
                                              .SessionID = n.SessionID,
                                              .PendingID = n.PendingID,
                                              .Kind = n.Kind});
}

void lateNotifier::Remove(std::string_view id) {
  if (std::shared_ptr<nativenotify::Service> s = svc_.load()) s->Remove(id);
}

core::NotificationPermissionStatus lateNotifier::NotificationStatus() {
  std::shared_ptr<nativenotify::Service> s = svc_.load();
  return s ? lateStatus(s->NotificationStatus()) : lateNotStarted();
}

core::NotificationPermissionStatus lateNotifier::RequestNotifications() {
  std::shared_ptr<nativenotify::Service> s = svc_.load();
  return s ? lateStatus(s->RequestNotifications()) : lateNotStarted();
}

Error lateNotifier::OpenNotificationSettings() {
  std::shared_ptr<nativenotify::Service> s = svc_.load();
  if (!s) return Error::New("notifications are not started yet");
  return s->OpenNotificationSettings();
}

core::NotificationResponse hubResponse(const nativenotify::Response& r) {
  return core::NotificationResponse{.Action = r.Action, .SessionID = r.SessionID, .PendingID = r.PendingID,
                                    .Kind = r.Kind};
}

}  // namespace keplo::windowapp
