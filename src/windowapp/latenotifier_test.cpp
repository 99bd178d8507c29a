// The late-bound notifier before and after the service is stored.
#include "windowapp/latenotifier.h"

#include <gtest/gtest.h>

namespace keplo::windowapp {
namespace {

class LateBackend final : public nativenotify::Backend {
 public:
  std::vector<std::string> sent, removed;
  Result<std::string> Authorization() override { return std::string(nativenotify::kAuthorized); }
  bool CanOpenSettings() override { return false; }
  Error Initialize() override { return {}; }
  void OnResponse(ResponseFunc) override {}
  Error OpenSettings() override { return {}; }
  Error RegisterCategory(std::string_view, const std::vector<nativenotify::Action>&) override { return {}; }
  void Remove(std::string_view id) override { removed.emplace_back(id); }
  Result<bool> RequestAuthorization() override { return true; }
  Error Send(bool, const nativenotify::Notification& n) override {
    sent.push_back(n.ID + " " + n.Title + " " + n.Kind);
    return {};
  }
};

TEST(LateNotifier, BeforeAndAfterTheWindow) {
  lateNotifier late;
  EXPECT_EQ(late.Notify(core::Notification{.ID = "kp-a-done"}), Error());
  late.Remove("kp-a-done");
  core::NotificationPermissionStatus st = late.NotificationStatus();
  EXPECT_EQ(st.Auth, "not_determined");
  EXPECT_EQ(st.Error, "");
  EXPECT_TRUE(st.CanOpenSettings);
  EXPECT_EQ(late.RequestNotifications().Auth, "not_determined");
  EXPECT_EQ(late.OpenNotificationSettings().message(), "notifications are not started yet");

  LateBackend b;
  auto svc = std::make_shared<nativenotify::Service>(b, LogFunc{});
  svc->Start({});
  late.set(svc);
  EXPECT_EQ(late.Notify(core::Notification{.ID = "kp-a-done", .Title = "T", .Kind = "done"}), Error());
  late.Remove("kp-a-done");
  EXPECT_EQ(b.sent, std::vector<std::string>{"kp-a-done T done"});
  EXPECT_EQ(b.removed, std::vector<std::string>{"kp-a-done"});
  st = late.NotificationStatus();
  EXPECT_EQ(st.Auth, "authorized");
  EXPECT_FALSE(st.CanOpenSettings);
  EXPECT_EQ(late.OpenNotificationSettings().message(), "this system has no notification settings Keplo can open");
  core::NotificationResponse r = hubResponse({.Action = "approve", .SessionID = "s", .PendingID = "p", .Kind = "k"});
  EXPECT_EQ(r.Action, "approve");
  EXPECT_EQ(r.PendingID, "p");
}

}  // namespace
}  // namespace keplo::windowapp
