// Batches of writes in one transaction, and the session cache's copies that
// writes keep (written through) instead of dropping them.
#include <gtest/gtest.h>

#include <thread>

#include "base/testing.h"
#include "store/store.h"
#include "store/teststore.h"

namespace keplo::store {
namespace {

SessionRecord batchRec(const std::string& native) {
  SessionRecord r;
  r.Agent = "claude";
  r.NativeID = native;
  r.Origin = "external";
  r.Status = "working";
  r.StartedAt = Time::Date(2025, 3, 1, 12, 0, 0, 5, 2 * 3600);
  return r;
}

// The zone offsets of a session's times (Time's == compares instants only).
std::vector<int> batchOffsets(const Session& s) {
  return {s.StartedAt.Offset(),     s.LastActivityAt.Offset(), s.EndedAt.Offset(),        s.LastEventAt.Offset(),
          s.SeenAt.Offset(),        s.DiffBaseAt.Offset(),     s.Controls.At.Offset(),    s.Instructions.At.Offset(),
          s.UpdatedAt.Offset(),     s.Live.At.Offset(),        s.SleptAt.Offset(),        s.AccountSince.Offset()};
}

Event batchEvent(const std::string& id) {
  return Event{.ID = id,
               .SessionID = "claude:a",
               .Signal = "working",
               .NativeEvent = "PreToolUse",
               .ObservedAt = Time::Date(2025, 3, 1),
               .Payload = "{}"};
}

class BatchTest : public testing::StoreFixture {
 protected:
  // What another thread sees now (committed rows only).
  template <class F>
  auto elsewhere(F f) {
    decltype(f()) out;
    std::thread t([&] { out = f(); });
    t.join();
    return out;
  }
  int64_t eventsElsewhere() {
    return elsewhere([&] { return st().Events.Count(ctx(), "").value_or(-1); });
  }
  // The session as a store of its own (no cache shared) reads it.
  Session fresh(const std::string& id) {
    auto other = Open(ctx(), db_.dir().Join("keplo.db"));
    EXPECT_OK(other);
    if (!other) return {};
    auto s = (*other)->Sessions.Get(ctx(), id);
    EXPECT_OK(s);
    return s.value_or(Session{});
  }
  // The session as this store's cache answers it, and whether that was a
  // hit: a raw write of the title behind the cache's back shows only on a
  // query (and is undone afterwards).
  Session cached(const std::string& id, bool* hit) {
    const std::string before = text("SELECT title FROM sessions WHERE id = ?", id);
    exec("UPDATE sessions SET title = 'raw' WHERE id = ?", id);
    auto s = st().Sessions.Get(ctx(), id);
    exec("UPDATE sessions SET title = ? WHERE id = ?",
         before == "<null>" ? std::optional<std::string>() : std::optional<std::string>(before), id);
    EXPECT_OK(s);
    *hit = s && s->Title != "raw";
    if (s && !*hit) {
      s->Title = before == "<null>" ? "" : before;
      st().cache().touch(id);  // the raw title it read is not kept
    }
    return s.value_or(Session{});
  }
};

TEST_F(BatchTest, WritesCommitTogetherAndReadsSeeThem) {
  int64_t inside_elsewhere = -1, inside_here = -1;
  std::string title;
  Error err = st().Batch(ctx(), [&] {
    for (const char* id : {"e1", "e2", "e3"}) EXPECT_OK(st().Events.InsertIfNew(ctx(), batchEvent(id)));
    SessionRecord r = batchRec("a");
    r.Title = "first";
    EXPECT_OK(st().Sessions.Upsert(ctx(), r));
    inside_here = st().Events.Count(ctx(), "").value_or(-1);
    inside_elsewhere = eventsElsewhere();
    title = st().Sessions.Get(ctx(), "claude:a").value_or(Session{}).Title;
    EXPECT_TRUE(Is(elsewhere([&] { return st().Sessions.Get(ctx(), "claude:a").error(); }), ErrNotFound));
  });
  ASSERT_OK(err);
  EXPECT_EQ(inside_here, 3);  // the batch reads its own writes
  EXPECT_EQ(inside_elsewhere, 0);  // nobody else does before the commit
  EXPECT_EQ(title, "first");
  EXPECT_EQ(eventsElsewhere(), 3);
  EXPECT_EQ(elsewhere([&] { return st().Sessions.Get(ctx(), "claude:a").value_or(Session{}).Title; }), "first");

  // Batches do not nest.
  Error nested;
  ASSERT_OK(st().Batch(ctx(), [&] { nested = st().Batch(ctx(), [] {}); }));
  EXPECT_TRUE(Is(nested, ErrNestedLease));
}

// A transaction inside that fails is undone alone, as outside a batch; a
// batch whose transaction the engine dropped commits nothing, not even the
// statements that came after.
TEST_F(BatchTest, ATransactionInsideFailsAlone) {
  ASSERT_OK(st().Events.InsertIfNew(ctx(), batchEvent("before")));
  const char* half =
      "INSERT INTO events (id, session_id, signal, native_event, observed_at, payload_json) "
      "VALUES ('half', 'claude:a', 'working', '', '2025-03-01T00:00:00.000000000Z', '{}')";
  Error err = st().Batch(ctx(), [&] {
    EXPECT_OK(st().Events.InsertIfNew(ctx(), batchEvent("e1")));
    Error tx = st().inOwnTx(ctx(), [&](Tx& t) -> Error {
      EXPECT_OK(t.Exec(ctx(), half));
      return ErrInvalid;
    });
    EXPECT_EQ(tx, ErrInvalid);
    EXPECT_OK(st().Events.InsertIfNew(ctx(), batchEvent("e2")));
  });
  ASSERT_OK(err);
  EXPECT_EQ(text("SELECT group_concat(id, ',') FROM (SELECT id FROM events ORDER BY id)"), "before,e1,e2");

  bool later_ran = false;
  err = st().Batch(ctx(), [&] {
    EXPECT_OK(st().Events.InsertIfNew(ctx(), batchEvent("e3")));
    // A transaction that ends the batch's own (as the engine does on an
    // I/O error or an interrupted write).
    Error tx = st().inOwnTx(ctx(), [&](Tx& t) -> Error {
      EXPECT_OK(t.Exec(ctx(), half));
      EXPECT_OK(t.Exec(ctx(), "ROLLBACK"));
      return {};
    });
    EXPECT_TRUE(static_cast<bool>(tx));
    EXPECT_TRUE(Is(st().Events.InsertIfNew(ctx(), batchEvent("e4")).error(), ErrBatchFailed));
    later_ran = true;
  });
  EXPECT_TRUE(Is(err, ErrBatchFailed));
  EXPECT_TRUE(later_ran);
  EXPECT_EQ(text("SELECT group_concat(id, ',') FROM (SELECT id FROM events ORDER BY id)"), "before,e1,e2");
  // The store is usable again at once, in a batch or not.
  ASSERT_OK(st().Batch(ctx(), [&] { EXPECT_OK(st().Events.InsertIfNew(ctx(), batchEvent("e3"))); }));
  ASSERT_OK(st().Events.InsertIfNew(ctx(), batchEvent("e4")));
  EXPECT_EQ(text("SELECT count(*) FROM events"), "5");
}

TEST_F(BatchTest, AFailedCommitLeavesNothingBehind) {
  ASSERT_OK(st().Sessions.Upsert(ctx(), batchRec("a")));
  ASSERT_OK(st().Sessions.Get(ctx(), "claude:a"));  // cached
  auto [c, cancel] = WithCancel(ctx());
  Error err = st().Batch(c, [&, cancel = cancel] {
    SessionRecord r = batchRec("a");
    r.Title = "never";
    EXPECT_OK(st().Sessions.Upsert(c, r));
    EXPECT_OK(st().Events.InsertIfNew(c, batchEvent("never")));
    EXPECT_EQ(st().Sessions.Get(c, "claude:a").value_or(Session{}).Title, "never");
    cancel();
  });
  EXPECT_TRUE(Is(err, ErrCanceled));
  EXPECT_EQ(text("SELECT count(*) FROM events"), "0");
  bool hit = true;
  EXPECT_EQ(cached("claude:a", &hit).Title, "");
  EXPECT_FALSE(hit);  // the batch's copy went with it
}

TEST_F(BatchTest, CommittedCopiesServeLaterReads) {
  ASSERT_OK(st().Sessions.Upsert(ctx(), batchRec("a")));
  ASSERT_OK(st().Sessions.Get(ctx(), "claude:a"));
  std::string seen_elsewhere;
  ASSERT_OK(st().Batch(ctx(), [&] {
    SessionRecord r = batchRec("a");
    r.Title = "batched";
    r.LastEventAt = Time::Date(2025, 3, 1, 13, 0, 0, 7, -5 * 3600);
    EXPECT_OK(st().Sessions.Upsert(ctx(), r));
    EXPECT_OK(st().Sessions.SetControls(ctx(), "claude:a", Controls{.PermissionMode = "acceptEdits",
                                                                     .Source = "hook",
                                                                     .At = Time::Date(2025, 3, 1, 13)}));
    seen_elsewhere = elsewhere([&] { return st().Sessions.Get(ctx(), "claude:a").value_or(Session{}).Title; });
  }));
  EXPECT_EQ(seen_elsewhere, "");  // the committed row until the commit
  bool hit = false;
  Session got = cached("claude:a", &hit);
  EXPECT_TRUE(hit);
  EXPECT_EQ(got, fresh("claude:a"));
  EXPECT_EQ(got.Title, "batched");
  EXPECT_EQ(got.Controls.PermissionMode, "acceptEdits");
}

// Each written-through copy is exactly the row as it reads back, times in
// other zones and outside the storable range, defaults and optional values
// included.
TEST_F(BatchTest, WrittenThroughCopiesEqualTheRow) {
  struct Case {
    const char* name;
    std::function<Error(Store&)> write;
  };
  const std::string id = "claude:a";
  const Time far = Time::Date(12000, 1, 1);
  Case cases[] = {
      {"upsert",
       [&](Store& s) {
         SessionRecord r = batchRec("a");
         r.Title = "t";
         r.ExitCode = 3;
         r.AgentPID = 42;
         r.LastActivityAt = Time::Date(2025, 3, 2, 1, 2, 3, 999'999'999, 9 * 3600);
         r.EndedAt = far;
         return s.Sessions.Upsert(ctx(), r);
       }},
      {"controls",
       [&](Store& s) {
         return s.Sessions.SetControls(
             ctx(), id, Controls{.Model = "m", .Ultracode = true, .RemoteControl = false, .At = far});
       }},
      {"usage", [&](Store& s) { return s.Sessions.UpdateUsage(ctx(), id, Usage{.Input = 7, .CostUSDMicros = 9}); }},
      {"seen", [&](Store& s) { return s.Sessions.SetSeen(ctx(), id, Time::Date(2025, 3, 3, 0, 0, 0, 0, 3600)); }},
      {"unseen", [&](Store& s) { return s.Sessions.SetSeen(ctx(), id, Time()); }},
  };
  ASSERT_OK(st().Sessions.Upsert(ctx(), batchRec("a")));
  for (bool batched : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (batched ? " in a batch" : ""));
      ASSERT_OK(st().Sessions.Get(ctx(), id));  // a current entry to start from
      if (batched) {
        Error err;
        ASSERT_OK(st().Batch(ctx(), [&] { err = c.write(st()); }));
        ASSERT_OK(err);
      } else {
        ASSERT_OK(c.write(st()));
      }
      bool hit = false;
      Session got = cached(id, &hit);
      EXPECT_TRUE(hit);
      Session want = fresh(id);
      EXPECT_EQ(got, want);
      EXPECT_EQ(batchOffsets(got), batchOffsets(want));
    }
  }
}

// A copy is kept only when nothing else wrote the session or its joined
// tables meanwhile.
TEST_F(BatchTest, CopiesGiveWayToOtherWrites) {
  addProject("p1", "/p1");
  ASSERT_OK(st().Sessions.Upsert(ctx(), batchRec("a")));
  ASSERT_OK(st().Sessions.Get(ctx(), "claude:a"));
  SessionRecord moved = batchRec("a");
  moved.ProjectID = "p1";  // the project's name and path are joined in
  ASSERT_OK(st().Sessions.Upsert(ctx(), moved));
  bool hit = true;
  Session got = cached("claude:a", &hit);
  EXPECT_FALSE(hit);
  EXPECT_EQ(got.ProjectPath, "/p1");

  // A membership written inside the batch: the batch reads it back, and no
  // copy is kept.
  std::string fenrow;
  ASSERT_OK(st().Batch(ctx(), [&] {
    EXPECT_OK(st().Sessions.SetSeen(ctx(), "claude:a", Time::Date(2025, 1, 1)));
    EXPECT_OK(st().Items.Assign(ctx(), "session", "claude:a", ""));
    fenrow = st().Sessions.Get(ctx(), "claude:a").value_or(Session{}).FenrowID;
  }));
  EXPECT_EQ(fenrow, std::string(kDefaultFenrowID));
  got = cached("claude:a", &hit);
  EXPECT_FALSE(hit);
  EXPECT_EQ(got, fresh("claude:a"));
}

}  // namespace
}  // namespace keplo::store
