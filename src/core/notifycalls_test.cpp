// The notifications page calls and the answers to native notifications
// through the whole hub (real store, faked ports).
#include <gtest/gtest.h>

#include "core/hubtest.h"

namespace keplo::core {
namespace {

class NotifyCallsTest : public testing::HubFixture {};

TEST_F(NotifyCallsTest, InboxAndPermissionCalls) {
  Start();
  struct Case {
    const char* method;
    std::string params, want;
  };
  std::vector<Case> cases = {
      {"ListNotifications", R"([{"limit":-1}])", "error: invalid_argument: limit must be 0..200"},
      {"ListNotifications", R"([{"limit":201}])", "error: invalid_argument: limit must be 0..200"},
      {"ListNotifications", R"([{"kinds":["done","loud"]}])", "error: invalid_argument: notification kind \"loud\""},
      {"ListNotifications", R"([{"limit":200}])",
       R"({"items":[],"total":0,"unread":0,"unreadPending":0,"nextBefore":null})"},
      {"ListNotifications", "[null]", R"({"items":[],"total":0,"unread":0,"unreadPending":0,"nextBefore":null})"},
      {"MarkAllNotificationsRead", "[]", "null"},
      {"ClearReadNotifications", "[]", "null"},
      {"GetNotificationStatus", "[]", R"({"auth":"unsupported","error":"","canOpenSettings":false})"},
      {"RequestNotifications", "[]", R"({"auth":"unsupported","error":"","canOpenSettings":false})"},
      {"OpenNotificationSettings", "[]", "error: unsupported: notification settings need the desktop app"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(c.method, c.params), c.want) << c.method << " " << c.params;
  std::string ids = "[";
  for (int i = 0; i < 501; ++i) ids += (i ? "," : "") + std::to_string(i + 1);
  EXPECT_EQ(Call("MarkNotifications", "[" + ids + "],true]"), "error: invalid_argument: at most 500 ids");
  EXPECT_EQ(Call("MarkNotifications", "[[1,2],true]"), "null");
}

TEST_F(NotifyCallsTest, AnswersShowTheSessionOrTheUsage) {
  Start();
  struct Case {
    NotificationResponse r;
    std::string event;  // "" when nothing is emitted
  };
  std::vector<Case> cases = {
      {{"view", "s1", "p1", "approval"}, R"(ui:focus-session {"sessionId":"s1","open":"pending"})"},
      {{"DEFAULT_ACTION", "s1", "", "plan"}, R"(ui:focus-session {"sessionId":"s1","open":"pending"})"},
      {{"view", "s1", "", "question"}, R"(ui:focus-session {"sessionId":"s1","open":"pending"})"},
      {{"view", "s1", "", "done"}, R"(ui:focus-session {"sessionId":"s1","open":"session"})"},
      {{"view", "s1", "", "review"}, R"(ui:focus-session {"sessionId":"s1","open":"review"})"},
      {{"DEFAULT_ACTION", "s1", "", "context"}, R"(ui:focus-session {"sessionId":"s1","open":"context"})"},
      {{"view", "", "", "limit"}, R"(ui:navigate {"target":"usage"})"},
      {{"view", "", "", "task"}, ""},
      {{"snooze", "s1", "", "done"}, ""},
  };
  for (const Case& c : cases) {
    em_->Clear();
    core_->HandleNotificationResponse(c.r);
    std::string got;
    for (const auto& [name, json] : em_->Events()) {
      if (name.starts_with("ui:")) got = name + " " + json;
    }
    EXPECT_EQ(got, c.event) << c.r.Action << " " << c.r.Kind;
  }
}

}  // namespace
}  // namespace keplo::core
