// The notification service's state machine over a scripted backend.
#include "nativenotify/service.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/uuid.h"

namespace keplo::nativenotify {
namespace {

// A backend whose answers the test sets and whose calls it records.
class ServiceScriptBackend final : public Backend {
 public:
  std::deque<Result<std::string>> auths;  // answers of Authorization in turn; the last one repeats
  Result<bool> granted = true;
  Error initErr;
  std::set<std::string> failCategories;
  bool canOpen = true;

  std::vector<std::string> registered;
  std::vector<std::pair<bool, Notification>> sends;
  std::vector<std::string> removed;
  ResponseFunc respond;
  int requests = 0;

  Result<std::string> Authorization() override {
    Result<std::string> r = auths.front();
    if (auths.size() > 1) auths.pop_front();
    return r;
  }
  bool CanOpenSettings() override { return canOpen; }
  Error Initialize() override { return initErr; }
  void OnResponse(ResponseFunc fn) override { respond = std::move(fn); }
  Error OpenSettings() override { return {}; }
  Error RegisterCategory(std::string_view id, const std::vector<Action>&) override {
    registered.emplace_back(id);
    if (failCategories.contains(std::string(id))) return Error::New("Error: no buttons here");
    return {};
  }
  void Remove(std::string_view id) override { removed.emplace_back(id); }
  Result<bool> RequestAuthorization() override {
    ++requests;
    return granted;
  }
  Error Send(bool with_actions, const Notification& n) override {
    sends.emplace_back(with_actions, n);
    return {};
  }
};

struct ServiceLog {
  std::vector<std::string> lines;
  LogFunc func() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

TEST(NativeService, AuthorizedAtStartRegistersOnceAndSendsWithButtons) {
  ServiceScriptBackend b;
  b.auths = {std::string(kAuthorized)};
  ServiceLog log;
  Service s(b, log.func());
  s.Start([](const Response&) {});
  EXPECT_EQ(b.registered.size(), Categories().size());
  ASSERT_EQ(s.Notify(Notification{.ID = "kp-1-done", .Title = "t"}), Error());
  (void)s.NotificationStatus();
  s.Start([](const Response&) {});
  EXPECT_EQ(b.registered.size(), Categories().size()) << "categories are registered once";
  ASSERT_EQ(b.sends.size(), 1u);
  EXPECT_TRUE(b.sends[0].first);
  EXPECT_EQ(b.sends[0].second.ID, "kp-1-done");
  // The repeated "permission authorized" line is written once.
  EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), "notifications: permission authorized"), 1);
}

TEST(NativeService, CategoryFailureSendsWithoutButtons) {
  ServiceScriptBackend b;
  b.auths = {std::string(kAuthorized)};
  b.failCategories = {"kp-plan"};
  ServiceLog log;
  Service s(b, log.func());
  s.Start({});
  EXPECT_EQ(b.registered.size(), Categories().size()) << "the others are still registered";
  ASSERT_EQ(s.Notify(Notification{.ID = "x"}), Error());
  ASSERT_EQ(b.sends.size(), 1u);
  EXPECT_FALSE(b.sends[0].first);
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "notifications: category kp-plan: no buttons here"),
            log.lines.end());
}

TEST(NativeService, DeniedThenGrantedIsNoticedByTheNextNotify) {
  ServiceScriptBackend b;
  b.auths = {std::string(kDenied)};
  Service s(b, {});
  s.Start({});
  EXPECT_EQ(s.Notify(Notification{.ID = "a"}), Error());
  EXPECT_TRUE(b.sends.empty()) << "dropped while denied";
  EXPECT_TRUE(b.registered.empty());
  b.auths = {std::string(kAuthorized)};
  EXPECT_EQ(s.Notify(Notification{.ID = "b"}), Error());
  EXPECT_EQ(b.registered.size(), Categories().size());
  ASSERT_EQ(b.sends.size(), 1u);
  EXPECT_EQ(b.sends[0].second.ID, "b");
  s.Remove("b");
  EXPECT_EQ(b.removed, std::vector<std::string>{"b"});
}

TEST(NativeService, ErrorIsNotReplacedByNotDetermined) {
  ServiceScriptBackend b;
  b.auths = {Fail(Error::New("Error: no notification service on the session bus"))};
  ServiceLog log;
  Service s(b, log.func());
  s.Start({});
  Status st = s.NotificationStatus();
  EXPECT_EQ(st.Auth, kError);
  EXPECT_EQ(st.Error, "no notification service on the session bus");
  EXPECT_EQ(log.lines,
            std::vector<std::string>{"notifications: status failed: no notification service on the session bus"});
  b.auths = {std::string(kNotDetermined)};
  EXPECT_EQ(s.NotificationStatus().Auth, kError);
  b.auths = {std::string(kAuthorized)};
  st = s.NotificationStatus();
  EXPECT_EQ(st.Auth, kAuthorized);
  EXPECT_EQ(st.Error, "");
}

TEST(NativeService, UndecidedAtStartAsksAndTakesTheAnswer) {
  struct Case {
    const char* name;
    std::deque<Result<std::string>> auths;  // before and after the request
    Result<bool> granted;
    std::string want;
  };
  std::vector<Case> cases = {
      {"granted", {std::string(kNotDetermined), std::string(kAuthorized)}, true, "authorized"},
      {"refused by the system", {std::string(kNotDetermined), std::string(kDenied)}, Fail(Error::New("no")),
       "denied"},
      {"request failed", {std::string(kNotDetermined), std::string(kNotDetermined)}, Fail(Error::New("boom")),
       "error"},
      {"still undecided", {std::string(kNotDetermined), std::string(kNotDetermined)}, true, "error"},
      {"reading after failed, granted", {std::string(kNotDetermined), Fail(Error::New("x"))}, true, "authorized"},
      {"reading after failed, refused", {std::string(kNotDetermined), Fail(Error::New("x"))}, false, "denied"},
  };
  for (Case& c : cases) {
    ServiceScriptBackend b;
    b.auths = c.auths;
    b.granted = c.granted;
    Service s(b, {});
    s.Start({});
    EXPECT_EQ(b.requests, 1) << c.name;
    EXPECT_EQ(s.NotificationStatus().Auth == kError ? "error" : s.NotificationStatus().Auth, c.want) << c.name;
  }
}

TEST(NativeService, InitializeFailureEndsStartAndRequestTriesAgain) {
  ServiceScriptBackend b;
  b.auths = {std::string(kAuthorized)};
  b.initErr = Error::New("no bus");
  ServiceLog log;
  Service s(b, log.func());
  s.Start({});
  EXPECT_EQ(s.NotificationStatus().Auth, kError);
  EXPECT_EQ(log.lines.back(), "notifications: initialize failed: no bus");
  b.initErr = Error();
  EXPECT_EQ(s.RequestNotifications().Auth, kAuthorized);
}

TEST(NativeService, EmptyIdIsSentUnderARandomUuid) {
  ServiceScriptBackend b;
  b.auths = {std::string(kAuthorized)};
  Service s(b, {});
  s.Start({});
  ASSERT_EQ(s.Notify(Notification{.Title = "t"}), Error());
  ASSERT_EQ(b.sends.size(), 1u);
  EXPECT_TRUE(Uuid::Valid(b.sends[0].second.ID)) << b.sends[0].second.ID;
}

TEST(NativeService, ResponsesReachTheHubWithTheUserInfo) {
  ServiceScriptBackend b;
  b.auths = {std::string(kAuthorized)};
  ServiceLog log;
  Service s(b, log.func());
  std::vector<Response> got;
  s.Start([&](const Response& r) { got.push_back(r); });
  ASSERT_TRUE(b.respond);
  Notification n{.SessionID = "s1", .PendingID = "p1", .Kind = "approval"};
  b.respond("approve", n.UserInfo(), Error());
  b.respond("view", {{"kind", "done"}}, Error());
  b.respond("", {}, Error::New("Error: gone"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Action, "approve");
  EXPECT_EQ(got[0].SessionID, "s1");
  EXPECT_EQ(got[0].PendingID, "p1");
  EXPECT_EQ(got[0].Kind, "approval");
  EXPECT_EQ(got[1].SessionID, "");
  EXPECT_EQ(got[1].Kind, "done");
  EXPECT_EQ(log.lines.back(), "notifications: response: gone");
}

TEST(NativeService, OsTextAndSettings) {
  EXPECT_EQ(OsText(Error::New("Error: x")), "x");
  EXPECT_EQ(OsText(Error::New("Error: ")), "");
  EXPECT_EQ(OsText(Error::New("Error:")), "Error:");
  EXPECT_EQ(OsText(Error::New("plain")), "plain");
  ServiceScriptBackend b;
  b.auths = {std::string(kAuthorized)};
  b.canOpen = false;
  Service s(b, {});
  EXPECT_EQ(s.OpenNotificationSettings().message(), "this system has no notification settings Keplo can open");
  EXPECT_FALSE(s.NotificationStatus().CanOpenSettings);
}

TEST(NativeService, LogDropsOnlyAnImmediateRepeat) {
  ServiceScriptBackend b;
  b.auths = {std::string(kDenied)};
  ServiceLog log;
  Service s(b, log.func());
  s.Start({});
  (void)s.RequestNotifications();  // granted by the request, but the system still says denied
  b.auths = {std::string(kAuthorized)};
  (void)s.NotificationStatus();
  b.auths = {std::string(kDenied)};
  (void)s.NotificationStatus();
  EXPECT_EQ(log.lines, (std::vector<std::string>{"notifications: permission denied",
                                                 "notifications: permission authorized",
                                                 "notifications: permission denied"}));
}

}  // namespace
}  // namespace keplo::nativenotify
