// The session notifier with a fake clock and a recording notifier.
#include "core/notify/notifier.h"

#include <gtest/gtest.h>

#include <mutex>

namespace keplo::core::notify {
namespace {

using std::chrono::milliseconds;

// Records Notify and Remove; Notify may run a hook (a change during the send).
class NotifierRecorder final : public Notifier {
 public:
  std::vector<std::string> calls;
  std::function<void()> duringNotify;
  Error fail;
  Error Notify(const Notification& n) override {
    calls.push_back("notify " + n.ID + " " + n.Body);
    if (duringNotify) std::exchange(duringNotify, {})();
    return fail;
  }
  void Remove(std::string_view id) override { calls.push_back("remove " + std::string(id)); }
};

class SessionNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.notifications.pending = "system";
    settings_.notifications.done = "system";
    n_ = std::make_unique<SessionNotifier>(NotifierDeps{
        .clock = clock_,
        .notifier = rec_,
        .settings = [this] { return settings_; },
        .ownsTile = [](std::string_view tile) { return tile == "flow-tile"; },
        .content = [](const contract::SessionView& v) { return buildNotification("", "", "", v); },
        .noteText = [](std::string_view t) { return "<" + std::string(t) + ">"; },
        .log = [this](std::string_view l) { logs_.emplace_back(l); },
        .detach = [](std::function<void()> fn) { fn(); },
    });
  }
  static contract::SessionView view(std::string id, std::string badge, std::string pending = "") {
    contract::SessionView v;
    v.id = std::move(id);
    v.agent = "claude";
    v.fenrowId = "ungrouped";
    v.badge.kind = std::move(badge);
    if (!pending.empty()) {
      v.pending = contract::PendingRequest{};
      v.pending->id = std::move(pending);
      v.pending->kind = "approval";
    }
    return v;
  }
  std::vector<std::string> calls() { return std::exchange(rec_->calls, {}); }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<NotifierRecorder> rec_ = std::make_shared<NotifierRecorder>();
  contract::Settings settings_;
  std::vector<std::string> logs_;
  std::unique_ptr<SessionNotifier> n_;
};

TEST_F(SessionNotifierTest, NothingBeforeTheWindowReportsWhatItShows) {
  n_->observe(view("A", "waiting", "p1"));
  clock_->Advance(milliseconds(1000));
  EXPECT_TRUE(calls().empty());
  // A key held back is not announced later, even once the user looks away.
  n_->setFocused(false);
  clock_->Advance(milliseconds(1000));
  EXPECT_TRUE(calls().empty());
}

TEST_F(SessionNotifierTest, FocusedAnnouncesOnlyWhatIsNotShown) {
  n_->setVisible({"A"});
  n_->observe(view("A", "waiting", "p1"));
  n_->observe(view("B", "waiting", "p1"));
  clock_->Advance(milliseconds(299));
  EXPECT_TRUE(calls().empty());
  clock_->Advance(milliseconds(1));
  EXPECT_EQ(calls(), std::vector<std::string>{"notify kp-B-p1 <Needs your approval>"});
  EXPECT_FALSE(n_->onScreen("B"));
  EXPECT_TRUE(n_->onScreen("A"));
  EXPECT_TRUE(n_->onScreen(""));
}

TEST_F(SessionNotifierTest, UnfocusedAnnouncesEverythingAndWithdrawsOnChange) {
  n_->setFocused(false);
  n_->observe(view("A", "waiting", "p1"));
  n_->observe(view("B", "done"));
  clock_->Advance(milliseconds(300));
  EXPECT_EQ(calls(), (std::vector<std::string>{"notify kp-A-p1 <Needs your approval>", "notify kp-B-done <Finished>"}));
  EXPECT_FALSE(n_->onScreen(""));
  // A new request: the old one is withdrawn at once, the new one sent later.
  n_->observe(view("A", "waiting", "p2"));
  EXPECT_EQ(calls(), std::vector<std::string>{"remove kp-A-p1"});
  clock_->Advance(milliseconds(300));
  EXPECT_EQ(calls(), std::vector<std::string>{"notify kp-A-p2 <Needs your approval>"});
  // The same key again changes nothing; forgetting withdraws what was sent.
  n_->observe(view("A", "waiting", "p2"));
  n_->forget("A");
  n_->forget("A");
  EXPECT_EQ(calls(), std::vector<std::string>{"remove kp-A-p2"});
}

TEST_F(SessionNotifierTest, ChangesBeforeTheSendCancelIt) {
  n_->setFocused(false);
  n_->observe(view("A", "waiting", "p1"));
  clock_->Advance(milliseconds(100));
  n_->observe(view("A", "running"));  // stopped waiting within 300 ms
  n_->observe(view("B", "waiting", "p1"));
  n_->forget("B");  // removed with a send pending
  clock_->Advance(milliseconds(1000));
  EXPECT_TRUE(calls().empty());
}

TEST_F(SessionNotifierTest, ChangeDuringNotifyWithdrawsTheStaleNotification) {
  n_->setFocused(false);
  n_->observe(view("A", "waiting", "p1"));
  rec_->duringNotify = [&] { n_->observe(view("A", "running")); };
  clock_->Advance(milliseconds(300));
  EXPECT_EQ(calls(), (std::vector<std::string>{"notify kp-A-p1 <Needs your approval>", "remove kp-A-p1"}));
}

TEST_F(SessionNotifierTest, SeededSessionsAreNotAnnounced) {
  n_->setFocused(false);
  n_->seed({view("A", "waiting", "p1"), view("B", "done")});
  n_->observe(view("A", "waiting", "p1"));
  n_->observe(view("B", "done"));
  clock_->Advance(milliseconds(300));
  EXPECT_TRUE(calls().empty());
  n_->forget("B");  // nothing was sent by this run: nothing is withdrawn
  EXPECT_TRUE(calls().empty());
}

TEST_F(SessionNotifierTest, FireFilters) {
  struct Case {
    const char* name;
    std::function<void(contract::SessionView&, contract::Settings&)> edit;
    std::string badge;
    bool sent;
  };
  std::vector<Case> cases = {
      {"pending in app", [](auto&, auto& s) { s.notifications.pending = "in_app"; }, "waiting", false},
      {"pending critical", [](auto&, auto& s) { s.notifications.pending = "critical"; }, "waiting", false},
      {"done in app", [](auto&, auto& s) { s.notifications.done = "in_app"; }, "done", false},
      {"done on a workflow's tile", [](auto& v, auto&) { v.tileId = "flow-tile"; }, "done", false},
      {"waiting on a workflow's tile", [](auto& v, auto&) { v.tileId = "flow-tile"; }, "waiting", true},
      {"launched by a session, its fenrow", [](auto& v, auto&) {
         v.launchedBy = "parent";
         v.fenrowId = "f1";
       }, "done", false},
      {"launched by a session, ungrouped", [](auto& v, auto&) { v.launchedBy = "parent"; }, "done", true},
      {"plain", [](auto&, auto&) {}, "done", true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SetUp();
    n_->setFocused(false);
    contract::SessionView v = view("S" + std::to_string(i++), c.badge, c.badge == "waiting" ? "p" : "");
    c.edit(v, settings_);
    n_->observe(v);
    clock_->Advance(milliseconds(300));
    EXPECT_EQ(calls().size(), c.sent ? 1u : 0u) << c.name;
  }
}

TEST_F(SessionNotifierTest, FailedSendIsLoggedAndNotRetried) {
  n_->setFocused(false);
  rec_->fail = Error::New("no server");
  n_->observe(view("A", "done"));
  clock_->Advance(milliseconds(300));
  EXPECT_EQ(logs_, std::vector<std::string>{"core: notification: no server"});
  rec_->fail = Error();
  n_->observe(view("A", "done"));
  n_->forget("A");
  clock_->Advance(milliseconds(300));
  EXPECT_EQ(calls(), std::vector<std::string>{"notify kp-A-done <Finished>"}) << "nothing withdrawn: none was sent";
}

}  // namespace
}  // namespace keplo::core::notify
