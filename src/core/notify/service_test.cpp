// The notifications feature over a real store: the source's notes, the
// limit notes, the inbox calls' checks, native delivery of stored notes and
// the permission calls.
#include "core/notify/service.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/testing.h"
#include "core/contract/errors.h"
#include "store/store.h"

namespace keplo::core::notify {
namespace {

class ServiceRecorder final : public Notifier {
 public:
  std::mutex mu;
  std::vector<Notification> sent;
  Error Notify(const Notification& n) override {
    std::lock_guard<std::mutex> l(mu);
    sent.push_back(n);
    return {};
  }
  void Remove(std::string_view) override {}
};

class ServicePermissionRecorder final : public Notifier, public NotificationPermission {
 public:
  Error Notify(const Notification&) override { return {}; }
  void Remove(std::string_view) override {}
  NotificationPermissionStatus NotificationStatus() override { return {.Auth = "authorized", .CanOpenSettings = true}; }
  Error OpenNotificationSettings() override { return Error::New("no settings command"); }
  NotificationPermissionStatus RequestNotifications() override { return {.Auth = "denied"}; }
};

class NotifyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<store::Store>> st = store::Open(ctx_, dir_.Join("keplo.db"));
    ASSERT_OK(st);
    st_ = std::move(*st);
    settings_.notifications = contract::NotificationSettings{.pending = "in_app", .context = "in_app",
                                                             .conflict = "in_app", .error = "system",
                                                             .done = "in_app", .limit = "system",
                                                             .workflow = "in_app", .task = "in_app",
                                                             .review = "in_app", .asleep = "in_app",
                                                             .team = "in_app"};
    make(rec_);
  }
  void make(std::shared_ptr<Notifier> notifier) {
    svc_.reset();
    svc_ = std::make_unique<Service>(Neighbours{
        .store = st_.get(),
        .ctx = ctx_,
        .log = [](std::string_view) {},
        .clock = clock_,
        .notifier = std::move(notifier),
        .settings = [this] { return settings_; },
        .noteText = [this](std::string_view t) { return lang_ == "cs" ? "cs:" + std::string(t) : std::string(t); },
        .ownsTile = [](std::string_view tile) { return tile == "task-tile"; },
        .session = [](const Context&, std::string_view id) -> Result<contract::SessionView> {
          if (id != "s1") return Fail(Error::New("no such session"));
          contract::SessionView v;
          v.id = "s1";
          v.agent = "codex";
          v.title = "Fix it";
          v.fenrowId = "ungrouped";
          return v;
        },
        .emit = [this](std::string_view name, const contract::Payload&) { events_.emplace_back(name); },
        .trayChanged = [this] { ++trayChanges_; },
        .detach = [](std::function<void()> fn) { fn(); },
    });
  }
  static contract::SessionView view(std::string badge, std::string pending = "", bool seen = false) {
    contract::SessionView v;
    v.id = "s1";
    v.agent = "codex";
    v.fenrowId = "ungrouped";
    v.badge.kind = std::move(badge);
    v.seen = seen;
    if (!pending.empty()) {
      v.pending = contract::PendingRequest{};
      v.pending->id = pending == "-" ? "" : pending;
      v.pending->kind = "approval";
      v.pending->toolName = "Bash";
    }
    return v;
  }
  // Every row as "kind title [open|resolved] [read|unread]", oldest first.
  std::vector<std::string> rows() {
    Result<contract::NotificationPage> p = svc_->ListNotifications({.limit = 200});
    EXPECT_OK(p);
    std::vector<std::string> out;
    if (!p) return out;
    for (auto it = p->items.items().rbegin(); it != p->items.items().rend(); ++it) {
      out.push_back(it->kind + " " + it->title + (it->resolvedAt ? " resolved" : " open") +
                    (it->readAt ? " read" : " unread"));
    }
    return out;
  }

  Context ctx_ = Background();
  ScopedTempDir dir_{"keplo-notify-service-"};
  std::unique_ptr<store::Store> st_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Time::Date(2026, 3, 1, 12, 0, 0));
  std::shared_ptr<ServiceRecorder> rec_ = std::make_shared<ServiceRecorder>();
  contract::Settings settings_;
  std::string lang_ = "en";
  std::vector<std::string> events_;
  int trayChanges_ = 0;
  std::unique_ptr<Service> svc_;
};

TEST_F(NotifyServiceTest, SourceSequence) {
  svc_->sourceObserve(view("error"));  // a first view posts no error or done note
  svc_->sourceObserve(view("waiting", "A"));
  svc_->sourceObserve(view("waiting", "B"));
  svc_->sourceObserve(view("waiting", "-"));  // no request id: "p:waiting"
  svc_->sourceObserve(view("done"));
  svc_->sourceObserve(view("done", "", true));  // seen while done: marked read
  svc_->sourceObserve(view("running"));
  svc_->sourceObserve(view("done", "", true));  // done while seen: no note
  svc_->sourceObserve(view("error"));
  // A, B and "p:waiting" each resolved and read as the next replaced it
  // (the last when the session left waiting); the done note read when seen
  // and resolved when the session left "done".
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "pending Wants to run a command resolved read",
                        "pending Wants to run a command resolved read",
                        "pending Wants to run a command resolved read",
                        "done Finished its turn resolved read",
                        "error Ended with an error open unread",
                    }));
  Result<contract::NotificationPage> p = svc_->ListNotifications({.limit = 1});
  ASSERT_OK(p);
  EXPECT_EQ(p->items[0].subject, "Fix it") << "the centre fills the session's label";
  EXPECT_EQ(p->items[0].detail, "Codex");
}

TEST_F(NotifyServiceTest, WorkflowAndTaskTilesGetNoDoneNote) {
  contract::SessionView v = view("running");
  v.tileId = "task-tile";
  svc_->sourceObserve(v);
  v.badge.kind = "done";
  svc_->sourceObserve(v);
  EXPECT_TRUE(rows().empty());
}

TEST_F(NotifyServiceTest, SeedAndForget) {
  svc_->sourceObserve(view("waiting", "A"));
  contract::SessionView other = view("waiting", "X");
  other.id = "gone";
  svc_->sourceObserve(other);
  svc_->inbox().Sync();
  // A new run: s1 still waits on A, "gone" is no longer stored.
  make(rec_);
  svc_->sourceSeed({view("waiting", "A")});
  EXPECT_EQ(rows(), (std::vector<std::string>{"pending Wants to run a command open unread",
                                              "pending Wants to run a command resolved read"}));
  // Replaced: the notes move to the new id and stay as they are.
  svc_->sourceForget("s1", "s2");
  svc_->inbox().Sync();
  Result<contract::NotificationPage> p = svc_->ListNotifications({.limit = 200});
  ASSERT_OK(p);
  EXPECT_EQ(p->items.items().back().sessionId, "s2");
  EXPECT_FALSE(p->items.items().back().resolvedAt);
  // The replacement carries the old state: the same request posts nothing.
  contract::SessionView moved = view("waiting", "A");
  moved.id = "s2";
  svc_->sourceObserve(moved);
  EXPECT_EQ(rows().size(), 2u);
  // Without a replacement every note of the session is resolved.
  svc_->sourceForget("s2", std::nullopt);
  EXPECT_EQ(rows(), (std::vector<std::string>{"pending Wants to run a command resolved read",
                                              "pending Wants to run a command resolved read"}));
}

TEST_F(NotifyServiceTest, LimitNotes) {
  auto report = [&](double pct) {
    svc_->observeUsage({RateLimitRow{.agent = "claude", .account = "me", .window = "5h", .usedPercent = pct,
                                     .resetsAt = clock_->Now().Add(std::chrono::seconds(90)).FormatRFC3339Nano()}});
  };
  report(89.9);
  report(90.0);
  report(95);
  report(std::nan(""));  // not a number: not over, resolves
  report(91.7);
  EXPECT_EQ(rows(), (std::vector<std::string>{"limit 5-hour session limit at 90 % resolved unread",
                                              "limit 5-hour session limit at 91 % open unread"}));
  Result<contract::NotificationPage> p = svc_->ListNotifications({.limit = 1});
  ASSERT_OK(p);
  EXPECT_EQ(p->items[0].detail, "Resets in 2 min");
  EXPECT_EQ(p->items[0].subject, "Claude Code");
  EXPECT_EQ(p->items[0].level, 90);
  EXPECT_EQ(p->items[0].sessionId, "");
}

TEST_F(NotifyServiceTest, InboxCallsCheckTheirArguments) {
  struct Case {
    contract::NotificationFilter f;
    std::string err;
  };
  std::vector<Case> cases = {
      {{.limit = -1}, "invalid_argument: limit must be 0..200"},
      {{.limit = 201}, "invalid_argument: limit must be 0..200"},
      {{.limit = 200}, ""},
      {{.kinds = json::List<std::string>({"pending", "bogus"})}, "invalid_argument: notification kind \"bogus\""},
      {{.kinds = json::List<std::string>({"limit", "team"})}, ""},
  };
  for (const Case& c : cases) {
    Result<contract::NotificationPage> p = svc_->ListNotifications(c.f);
    EXPECT_EQ(p ? "" : p.error().message(), c.err);
  }
  EXPECT_EQ(svc_->MarkNotifications(std::vector<int64_t>(501, 1), true).message(), "invalid_argument: at most 500 ids");
  EXPECT_OK(svc_->MarkNotifications(std::vector<int64_t>(500, 1), true));
  // The page event is out before the call returns.
  svc_->sourceObserve(view("waiting", "A"));
  svc_->inbox().Sync();
  events_.clear();
  trayChanges_ = 0;
  EXPECT_OK(svc_->MarkAllNotificationsRead());
  EXPECT_EQ(events_, std::vector<std::string>{"notifications:changed"});
  EXPECT_EQ(trayChanges_, 1);
  EXPECT_OK(svc_->ClearReadNotifications());
  EXPECT_TRUE(rows().empty());
}

TEST_F(NotifyServiceTest, StoredNotesGoNative) {
  // Unfocused: a limit note (no session) and a session's error note go out.
  svc_->notifier().setFocused(false);
  svc_->observeUsage({RateLimitRow{.agent = "codex", .account = "a", .window = "7d", .usedPercent = 93}});
  svc_->sourceObserve(view("running"));
  svc_->sourceObserve(view("error"));
  svc_->inbox().Sync();
  {
    std::lock_guard<std::mutex> l(rec_->mu);
    ASSERT_EQ(rec_->sent.size(), 2u);
    EXPECT_EQ(rec_->sent[0].Title, "Codex");
    EXPECT_EQ(rec_->sent[0].Subtitle, "Plan limit");
    EXPECT_EQ(rec_->sent[0].Body, "Weekly limit at 93 %");
    EXPECT_EQ(rec_->sent[0].Category, "kp-view");
    EXPECT_EQ(rec_->sent[0].Kind, "limit");
    EXPECT_TRUE(rec_->sent[0].ID.starts_with("kp-note-"));
    EXPECT_EQ(rec_->sent[1].Title, "Fix it");
    EXPECT_EQ(rec_->sent[1].Body, "Ended with an error \u00b7 Codex");
    EXPECT_EQ(rec_->sent[1].SessionID, "s1");
    rec_->sent.clear();
  }
  // Focused with s1 on screen: the note stays in the inbox only; the limit
  // note (no session) counts as on screen while focused.
  svc_->notifier().setFocused(true);
  svc_->notifier().setVisible({"s1"});
  svc_->sourceObserve(view("running"));
  svc_->sourceObserve(view("error"));
  svc_->observeUsage({RateLimitRow{.agent = "codex", .account = "a", .window = "7d", .usedPercent = 10}});
  svc_->observeUsage({RateLimitRow{.agent = "codex", .account = "a", .window = "7d", .usedPercent = 99}});
  svc_->inbox().Sync();
  {
    std::lock_guard<std::mutex> l(rec_->mu);
    EXPECT_TRUE(rec_->sent.empty());
  }
  // In Czech the body and subtitle are translated, the subject is not; a
  // note without a subject is titled "Keplo".
  lang_ = "cs";
  svc_->notifier().setFocused(false);
  svc_->nativeNote(contract::NotificationView{.id = 7, .kind = "task", .title = "Task done", .detail = "d"});
  svc_->nativeNote(contract::NotificationView{.id = 8, .kind = "pending", .title = "x"});
  svc_->nativeNote(contract::NotificationView{.id = 9, .kind = "done", .title = "x"});
  std::lock_guard<std::mutex> l(rec_->mu);
  ASSERT_EQ(rec_->sent.size(), 1u);
  EXPECT_EQ(rec_->sent[0].ID, "kp-note-7");
  EXPECT_EQ(rec_->sent[0].Title, "Keplo");
  EXPECT_EQ(rec_->sent[0].Subtitle, "cs:Task");
  EXPECT_EQ(rec_->sent[0].Body, "cs:Task done \u00b7 cs:d");
}

TEST_F(NotifyServiceTest, PermissionCalls) {
  EXPECT_EQ(svc_->GetNotificationStatus().auth, "unsupported");
  EXPECT_EQ(svc_->RequestNotifications().auth, "unsupported");
  EXPECT_FALSE(svc_->GetNotificationStatus().canOpenSettings);
  EXPECT_EQ(svc_->OpenNotificationSettings().message(), "unsupported: notification settings need the desktop app");
  make(std::make_shared<ServicePermissionRecorder>());
  EXPECT_EQ(svc_->GetNotificationStatus().auth, "authorized");
  EXPECT_TRUE(svc_->GetNotificationStatus().canOpenSettings);
  EXPECT_EQ(svc_->RequestNotifications().auth, "denied");
  EXPECT_EQ(svc_->OpenNotificationSettings().message(), "unsupported: no settings command");
}

TEST_F(NotifyServiceTest, PruneFollowsTheRetentionSetting) {
  svc_->observeUsage({RateLimitRow{.agent = "codex", .account = "a", .window = "7d", .usedPercent = 93}});
  svc_->inbox().Sync();
  settings_.notificationRetentionDays = 0;
  svc_->pruneNotifications(clock_->Now().Add(std::chrono::hours(24 * 400)));
  EXPECT_EQ(rows().size(), 1u);
  settings_.notificationRetentionDays = 30;
  svc_->pruneNotifications(clock_->Now().Add(std::chrono::hours(24 * 400)));
  EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace keplo::core::notify
