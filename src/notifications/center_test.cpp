#include "notifications/center.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/testing.h"
#include "store/teststore.h"

namespace keplo::notifications {
namespace {

using contract::NotificationView;

// A centre over a real store file, with every callback recorded.
class CenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.ok());
    db_->now = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
  }

  std::unique_ptr<Center> make(const Context& ctx = Background()) {
    Options o;
    o.Store = &db_->Notifications;
    o.Delivery = [this](std::string_view kind) {
      std::lock_guard lock(mu_);
      auto it = delivery_.find(std::string(kind));
      return it == delivery_.end() ? std::string("in_app") : it->second;
    };
    o.Native = [this](const NotificationView& v) {
      std::lock_guard lock(mu_);
      native_.push_back(v);
    };
    o.Phone = [this](const NotificationView& v) {
      std::lock_guard lock(mu_);
      phone_.push_back(v);
    };
    o.Changed = [this](const contract::NotificationsChanged& c) {
      std::lock_guard lock(mu_);
      changes_.push_back(c);
    };
    o.Subject = [](std::string_view sid) { return "label of " + std::string(sid); };
    o.Logf = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    };
    return std::make_unique<Center>(ctx, std::move(o));
  }

  void setDelivery(std::string kind, std::string d) {
    std::lock_guard lock(mu_);
    delivery_[std::move(kind)] = std::move(d);
  }
  std::vector<store::Notification> rows() {
    auto p = db_->Notifications.List(Background(), store::NotificationFilter{.Limit = 200});
    EXPECT_OK(p);
    return p ? p->items : std::vector<store::Notification>{};
  }
  store::Notification row(int64_t id) {
    auto n = db_->Notifications.Get(Background(), id);
    EXPECT_OK(n);
    return n.value_or(store::Notification{});
  }
  // Recorded values, read after a Sync (the runner has finished with them).
  size_t changes() {
    std::lock_guard lock(mu_);
    return changes_.size();
  }
  std::vector<NotificationView> native() {
    std::lock_guard lock(mu_);
    return native_;
  }
  std::vector<NotificationView> phone() {
    std::lock_guard lock(mu_);
    return phone_;
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  void insertAt(Time created, std::string session) {
    ASSERT_OK(db_->Notifications.Insert(
        Background(), store::Notification{.Kind = "error", .SessionID = std::move(session), .Title = "old",
                                          .DedupKey = std::to_string(created.Unix()), .CreatedAt = created}));
  }

  store::testing::TestStore db_;
  std::mutex mu_;  // guards everything below (written by the runner)
  Time now_ = Time::Date(2026, 3, 1, 9, 5, 7, 250'000'000);
  std::map<std::string, std::string> delivery_;
  std::vector<NotificationView> native_, phone_;
  std::vector<contract::NotificationsChanged> changes_;
  std::vector<std::string> logs_;
};

TEST_F(CenterTest, PostingRules) {
  auto c = make();
  setDelivery("done", "off");
  c->Post(Note{.Kind = "done", .SessionID = "s", .Title = "Finished its turn"});
  c->Post(Note{.Kind = "error", .SessionID = "s", .Title = ""});
  c->Post(Note{.Kind = "pending", .SessionID = "s", .Title = "Needs your approval", .Key = "r1"});
  c->Post(Note{.Kind = "pending", .SessionID = "s", .Title = "Needs your approval again", .Key = "r1"});
  c->Sync();
  // Off and untitled leave nothing; the second pending post is absorbed.
  std::vector<store::Notification> got = rows();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Title, "Needs your approval");
  EXPECT_EQ(got[0].Subject, "label of s");
  EXPECT_EQ(changes(), 1u);
  ASSERT_EQ(phone().size(), 1u);
  EXPECT_EQ(phone()[0].title, "Needs your approval");
  EXPECT_TRUE(native().empty());  // in_app

  // Another key is a second row while the first stays open; after a resolve
  // the same post makes a new row.
  c->Post(Note{.Kind = "pending", .SessionID = "s", .Title = "Has a question for you", .Key = "r2"});
  c->ResolveKey("pending", "s", "r1");
  c->Post(Note{.Kind = "pending", .SessionID = "s", .Title = "Needs your approval", .Key = "r1"});
  c->Sync();
  EXPECT_EQ(rows().size(), 3u);
  EXPECT_EQ(phone().size(), 3u);

  // Phone only for "pending", whatever the delivery.
  setDelivery("error", "system");
  c->Post(Note{.Kind = "error", .SessionID = "s", .Title = "Ended with an error"});
  c->Sync();
  EXPECT_EQ(phone().size(), 3u);
  ASSERT_EQ(native().size(), 1u);
  EXPECT_EQ(native()[0].kind, "error");
}

TEST_F(CenterTest, CriticalDelivery) {
  struct Case {
    const char* kind;
    int64_t level;
    bool native;
  };
  const Case cases[] = {
      {"context", 94, false}, {"context", 95, true}, {"task", 0, false},
      {"task", 100, true},    {"workflow", 100, true}, {"limit", 100, false},
  };
  auto c = make();
  for (const Case& k : cases) setDelivery(k.kind, "critical");
  for (const Case& k : cases) {
    c->EmitAt(k.kind, "s", "", std::string(k.kind) + " note", "", k.level);
  }
  c->Sync();
  EXPECT_EQ(rows().size(), std::size(cases));  // every note stored
  std::vector<std::string> want, got;
  for (const Case& k : cases) {
    if (k.native) want.push_back(std::string(k.kind) + "/" + std::to_string(k.level));
  }
  for (const NotificationView& v : native()) got.push_back(v.kind + "/" + std::to_string(v.level));
  EXPECT_EQ(got, want);
}

TEST_F(CenterTest, ResolveMarksPendingRead) {
  auto c = make();
  c->Post(Note{.Kind = "pending", .SessionID = "a", .Title = "Needs your approval", .Key = "r"});
  c->Post(Note{.Kind = "pending", .SessionID = "b", .Title = "Needs your approval", .Key = "r"});
  c->Post(Note{.Kind = "error", .SessionID = "a", .Title = "Ended with an error"});
  c->Sync();
  c->Resolve("pending", "a");
  c->ResolveKey("pending", "b", "r");
  c->Resolve("error", "a");
  c->Sync();
  for (const store::Notification& n : rows()) {
    SCOPED_TRACE(n.Kind + "/" + n.SessionID);
    EXPECT_FALSE(n.ResolvedAt.IsZero());
    // Only the resolve of a "pending" note marks it read.
    EXPECT_EQ(!n.ReadAt.IsZero(), n.Kind == "pending" && n.SessionID == "a");
  }
  auto s = c->Summary(Background());
  ASSERT_OK(s);
  EXPECT_EQ(s->unread, 2);
  EXPECT_EQ(s->unreadPending, 0);  // b is unread but resolved
}

TEST_F(CenterTest, ResolveMissingStopsAtTheFirstFailure) {
  auto c = make();
  for (const char* s : {"s1", "s2", "s3", "live"}) {
    c->Post(Note{.Kind = "pending", .SessionID = s, .Title = "Needs your approval", .Key = "r"});
  }
  c->Sync();
  const size_t before = changes();
  db_.exec(
      "CREATE TRIGGER fail_s2 BEFORE UPDATE ON notifications WHEN OLD.session_id = 's2' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  c->ResolveMissing("pending", {"live"});
  c->Sync();
  std::map<std::string, bool> resolved;
  for (const store::Notification& n : rows()) resolved[n.SessionID] = !n.ResolvedAt.IsZero();
  EXPECT_EQ(resolved, (std::map<std::string, bool>{{"s1", true}, {"s2", false}, {"s3", false}, {"live", false}}));
  EXPECT_EQ(changes(), before);  // nothing announced
  ASSERT_FALSE(logs().empty());
  EXPECT_TRUE(logs().back().starts_with("notifications: resolve: ")) << logs().back();

  db_.exec("DROP TRIGGER fail_s2");
  c->ResolveMissing("pending", {"live"});
  c->Sync();
  EXPECT_EQ(changes(), before + 1);
}

TEST_F(CenterTest, PruneRekeyAndDetail) {
  auto c = make();
  insertAt(now_.Add(-25 * kHour), "old");
  insertAt(now_.Add(-23 * kHour), "young");
  c->Prune(now_, 0);
  c->Sync();
  EXPECT_EQ(rows().size(), 2u);
  c->Prune(now_, 1);  // unread and open, but older than a day
  c->Sync();
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].SessionID, "young");
  EXPECT_EQ(logs().back(), "notifications: deleted 1 older than 1 days");

  for (auto [from, to] : {std::pair{"", "x"}, std::pair{"young", ""}}) {
    c->Rekey(from, to);
  }
  c->Sync();
  EXPECT_EQ(rows()[0].SessionID, "young");
  c->Rekey("young", "renamed");
  c->SetDetail("error", "renamed", rows()[0].DedupKey, "new detail");
  c->Sync();
  EXPECT_EQ(rows()[0].SessionID, "renamed");
  EXPECT_EQ(rows()[0].Detail, "new detail");
}

TEST_F(CenterTest, MarkWaitsAndAnnounces) {
  auto c = make();
  c->Emit("error", "s", "", "Ended with an error", "");
  c->Emit("error", "t", "", "Ended with an error", "");
  c->Sync();
  const size_t before = changes();
  ASSERT_OK(c->Mark({}, true));
  EXPECT_EQ(changes(), before);  // nothing changed, nothing announced
  const int64_t id = rows()[0].ID;
  ASSERT_OK(c->Mark({id, 9999}, true));
  EXPECT_EQ(changes(), before + 1);  // Changed ran before Mark returned
  EXPECT_FALSE(row(id).ReadAt.IsZero());
  ASSERT_OK(c->Mark({id}, false));
  EXPECT_TRUE(row(id).ReadAt.IsZero());
  ASSERT_OK(c->MarkAllRead());
  auto s = c->Summary(Background());
  ASSERT_OK(s);
  EXPECT_EQ(s->unread, 0);

  // A read row that is still open is cleared; the same post then makes a new row.
  ASSERT_OK(c->ClearRead());
  EXPECT_TRUE(rows().empty());
  c->Emit("error", "s", "", "Ended with an error", "");
  c->Sync();
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(CenterTest, QueueOrder) {
  auto c = make();
  c->Emit("error", "s", "", "Ended with an error", "");
  c->Sync();
  // A resolve queued before a post runs first, so the post makes a new row.
  c->Resolve("error", "s");
  c->Emit("error", "s", "", "Ended with an error", "");
  c->Sync();
  std::vector<store::Notification> got = rows();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].ResolvedAt.IsZero());   // newest: open
  EXPECT_FALSE(got[1].ResolvedAt.IsZero());  // oldest: resolved
}

TEST_F(CenterTest, AfterTheContextEnds) {
  auto [ctx, cancel] = WithCancel(Background());
  auto c = make(ctx);
  c->Emit("error", "s", "", "Ended with an error", "");
  c->Sync();
  cancel();
  c->Sync();  // returns at once
  EXPECT_TRUE(Is(c->Mark({rows()[0].ID}, true), ErrCanceled));
  EXPECT_TRUE(Is(c->MarkAllRead(), ErrCanceled));
  c->Emit("error", "t", "", "Ended with an error", "");  // dropped
  c.reset();  // joins the runner
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(rows()[0].ReadAt.IsZero());
}

TEST_F(CenterTest, ListPaging) {
  auto c = make();
  for (int i = 0; i < 200; ++i) {
    ASSERT_OK(db_->Notifications.Insert(
        Background(), store::Notification{.Kind = i % 2 ? "error" : "pending", .SessionID = "s",
                                          .Title = "t", .DedupKey = std::to_string(i)}));
  }
  struct Case {
    const char* name;
    store::NotificationFilter f;
    size_t items;
    int64_t total;
    bool next;
  };
  const Case cases[] = {
      {"limit 0 gives 50", {.Limit = 0}, 50, 200, true},
      {"limit 500 gives 200, exactly all: no next", {.Limit = 500}, 200, 200, false},
      {"one kind", {.Kinds = {"error"}, .Limit = 60}, 60, 100, true},
      {"before does not narrow the total", {.Before = 101, .Limit = 10}, 10, 200, true},
      {"the last rows: no next", {.Before = 11, .Limit = 10}, 10, 200, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Result<ListPage> p = c->List(Background(), k.f);
    ASSERT_OK(p);
    EXPECT_EQ(p->items.size(), k.items);
    EXPECT_EQ(p->total, k.total);
    EXPECT_EQ(p->unread, 200);  // the whole table
    EXPECT_EQ(p->unreadPending, 100);
    EXPECT_EQ(p->nextBefore.has_value(), k.next);
    if (k.next) {
      EXPECT_EQ(*p->nextBefore, p->items.back().id);
    }
  }
  ASSERT_OK(db_->Notifications.Insert(Background(), store::Notification{.Kind = "error", .Title = "one more"}));
  Result<ListPage> p = c->List(Background(), store::NotificationFilter{.Limit = 500});
  ASSERT_OK(p);
  EXPECT_EQ(p->items.size(), 200u);
  EXPECT_TRUE(p->nextBefore.has_value());
}

TEST(CenterView, Times) {
  store::Notification n{.ID = 7,
                        .Kind = "pending",
                        .Title = "t",
                        .CreatedAt = Time::Date(2026, 3, 1, 10, 5, 7, 250'000'000, 3600),
                        .ReadAt = Time::Date(2026, 3, 1, 9, 6, 0)};
  NotificationView v = Center::View(n);
  EXPECT_EQ(v.createdAt, "2026-03-01T09:05:07.250Z");
  EXPECT_EQ(v.readAt, "2026-03-01T09:06:00.000Z");
  EXPECT_FALSE(v.resolvedAt.has_value());
}

}  // namespace
}  // namespace keplo::notifications
