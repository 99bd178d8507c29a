// Diffs callers wait for: shared flights, asked batches per folder, the
// latest diff and its failure memo, scope changes, commit diffs; the
// debounced refresh and baselines; lean diffs of ended sessions.
#include <thread>

#include "sessions/difftest.h"
#include "store/errors.h"

namespace keplo::sessions {
namespace {

// Polls pred until it holds; false only after a long bound (a broken test).
template <class Pred>
bool waitUntil(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

class DiffReqTest : public DiffTest {
 protected:
  void SetUp() override {
    main_ = repo("main");
    sh(main_, "echo x > other.txt");
  }
  // Waits until n callers wait on the session's flight.
  bool joined(const std::string& id, int n) {
    return waitUntil([&] {
      std::shared_ptr<diffFlight> f;
      {
        std::lock_guard lock(peer().diffMu());
        if (auto it = peer().diffFlights().find(id); it != peer().diffFlights().end()) f = it->second;
      }
      return f && f->done.Waiters() >= n;
    });
  }
  std::string main_;
};

TEST_F(DiffReqTest, ConcurrentCallersShareOneFlight) {
  const std::string id = session("copilot", "s1", main_);
  Service& s = MakeDiff();
  engine_->gate.Arm();
  Result<contract::SessionDiff> a, b;
  std::thread ta([&] { a = s.diffNow(Context(), id, false); });
  ASSERT_TRUE(engine_->gate.WaitEntered());
  // The joiner asks for emission on a flight started without it.
  std::thread tb([&] { b = s.diffNow(Context(), id, true); });
  ASSERT_TRUE(joined(id, 1));
  engine_->gate.Open();
  ta.join();
  tb.join();
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(engine_->computes.load(), 1);
  EXPECT_EQ(json::ToJson(*a), json::ToJson(*b));
  EXPECT_EQ(em_->diffs(id).size(), 1u);  // once, by the joiner
}

TEST_F(DiffReqTest, EmittingFlightIsNotEmittedAgainByAJoiner) {
  const std::string id = session("copilot", "s1", main_);
  Service& s = MakeDiff();
  engine_->gate.Arm();
  std::thread ta([&] { (void)s.diffNow(Context(), id, true); });
  ASSERT_TRUE(engine_->gate.WaitEntered());
  std::thread tb([&] { (void)s.diffNow(Context(), id, true); });
  ASSERT_TRUE(joined(id, 1));
  engine_->gate.Open();
  ta.join();
  tb.join();
  EXPECT_EQ(em_->diffs(id).size(), 1u);
}

TEST_F(DiffReqTest, NotFoundFlightIsNotSharedAndAJoinerMayLeave) {
  const std::string id = session("copilot", "s1", main_);
  Service& s = MakeDiff();
  engine_->gate.Arm();
  engine_->failWith = Errorf("vanished: %w", store::ErrNotFound);
  Result<contract::SessionDiff> a, b, c;
  std::thread ta([&] { a = s.diffNow(Context(), id, false); });
  ASSERT_TRUE(engine_->gate.WaitEntered());
  std::thread tb([&] { b = s.diffNow(Context(), id, false); });
  auto [ctx, cancel] = WithCancel(Background());
  std::thread tc([&, ctx = ctx] { c = s.diffNow(ctx, id, false); });
  ASSERT_TRUE(joined(id, 2));
  cancel();
  tc.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrCanceled));
  engine_->gate.Open();
  ta.join();
  tb.join();
  ASSERT_FALSE(a);
  EXPECT_TRUE(Is(a.error(), store::ErrNotFound));
  ASSERT_OK(b);  // computed again for itself
  EXPECT_EQ(engine_->computes.load(), 2);
}

TEST_F(DiffReqTest, OneBatchServesTheCallersAndPendingSessionsOfAFolder) {
  const std::string s1 = session("copilot", "s1", main_);
  const std::string s2 = session("copilot", "s2", main_);
  const std::string s3 = session("copilot", "s3", main_);
  Service& s = MakeDiff();
  ServicePeer p = peer();
  // Both slots busy: the callers gather in one batch.
  {
    std::lock_guard lock(p.diffMu());
    for (const std::string& id : {s1, s2, s3}) p.diffScope()[id] = "uncommitted";
  }
  ASSERT_TRUE(p.slots().Acquire(Context(), false));
  ASSERT_TRUE(p.slots().Acquire(Context(), false));
  p.scheduleDiff(s3, main_);  // pending, its debounced run not yet due
  Result<contract::SessionDiff> a, b, b2;
  std::thread ta([&] { a = s.GetDiff(Context(), s1); });
  std::thread tb([&] { b = s.GetDiff(Context(), s2); });
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(p.diffMu());
    auto it = p.diffAsks().find(main_);
    return it != p.diffAsks().end() && it->second->ids.size() == 2 && p.slots().Waiting() == 1 &&
           it->second->done.Waiters() == 1;
  }));
  p.slots().Release();
  ta.join();
  tb.join();
  p.slots().Release();
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(a->sessionId, s1);
  EXPECT_EQ(b->sessionId, s2);
  EXPECT_EQ(real_->Snapshots(), 1);  // one snapshot for the batch
  // The pending session was computed with emission; the callers' were not.
  EXPECT_EQ(em_->diffs(s3).size(), 1u);
  EXPECT_TRUE(em_->diffs(s1).empty());
  // Its debounced run finds nothing to do.
  const int computes = engine_->computes.load();
  clock_->Advance(kMinute);
  p.deb()->WaitIdle();
  EXPECT_EQ(engine_->computes.load(), computes);
  EXPECT_EQ(em_->diffs(s3).size(), 1u);
}

TEST_F(DiffReqTest, CloseWhileABatchWaitsForASlot) {
  const std::string id = session("copilot", "s1", main_);
  Service& s = MakeDiff();
  ServicePeer p = peer();
  ASSERT_TRUE(p.slots().Acquire(Context(), false));
  ASSERT_TRUE(p.slots().Acquire(Context(), false));
  Result<contract::SessionDiff> a;
  std::thread ta([&] { a = s.GetDiff(Context(), id); });
  ASSERT_TRUE(waitUntil([&] { return p.slots().Waiting() == 1; }));
  s.Close();
  ta.join();
  ASSERT_FALSE(a);
  EXPECT_TRUE(Is(a.error(), ErrCanceled));
  p.slots().Release();
  p.slots().Release();
}

TEST_F(DiffReqTest, LatestDiffRemembersAFailureFor60Seconds) {
  const std::string id = session("copilot", "s1", main_);
  touches("s1", {FileTouch(main_ + "/other.txt", T(kMinute))});
  Service& s = MakeDiff();
  engine_->failWith = Error::New("git broke");
  Result<contract::SessionDiff> d = s.LatestDiff(Context(), id);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "git broke");
  const int computes = engine_->computes.load();
  d = s.LatestDiff(Context(), id);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "git broke");
  EXPECT_EQ(engine_->computes.load(), computes);  // no git run

  // A pending refresh ends the memo.
  peer().scheduleDiff(id, main_);
  ASSERT_OK(s.LatestDiff(Context(), id));
  // A kept diff is served even when the repository changed.
  sh(main_, "echo y >> other.txt");
  const int after = engine_->computes.load();
  d = s.LatestDiff(Context(), id);
  ASSERT_OK(d);
  EXPECT_EQ(engine_->computes.load(), after);
  ASSERT_EQ(paths(d->files), std::vector<std::string>{"other.txt"});
  EXPECT_EQ(d->files[0].added, 1);

  // Another scope, or 60 s later, and the failure no longer counts.
  s.ForgetDiff(id);
  engine_->failWith = Error::New("git broke");
  ASSERT_FALSE(s.GetDiff(Context(), id));
  ASSERT_FALSE(s.LatestDiff(Context(), id));
  clock_->Advance(61 * kSecond);
  ASSERT_OK(s.LatestDiff(Context(), id));
  s.ForgetDiff(id);
  engine_->failWith = Error::New("git broke");
  ASSERT_FALSE(s.GetDiff(Context(), id));
  {
    std::lock_guard lock(peer().diffMu());
    peer().diffScope()[id] = "uncommitted";
  }
  ASSERT_OK(s.LatestDiff(Context(), id));
}

TEST_F(DiffReqTest, SetDiffScopeValidatesAndKeepsTheScopeAcrossForget) {
  const std::string id = session("copilot", "s1", main_);
  Service& s = MakeDiff();
  for (std::string_view bad : {"Session", "", "all"}) {
    Result<contract::SessionDiff> d = s.SetDiffScope(Context(), id, bad);
    ASSERT_FALSE(d);
    EXPECT_TRUE(Is(d.error(), store::ErrInvalid)) << bad;
  }
  EXPECT_TRUE(peer().diffScope().empty());
  Result<contract::SessionDiff> d = s.SetDiffScope(Context(), "copilot:nobody", "baseline");
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), store::ErrNotFound));
  ASSERT_OK(s.SetDiffScope(Context(), id, "uncommitted"));
  s.ForgetDiff(id);
  d = s.GetDiff(Context(), id);
  ASSERT_OK(d);
  EXPECT_EQ(d->scope, "uncommitted");
}

TEST_F(DiffReqTest, CommitDiffChecksAndBudget) {
  const std::string id = session("copilot", "s1", main_);
  std::string head = sh(main_, "git rev-parse HEAD");
  head.pop_back();
  Service& s = MakeDiff();
  struct Case {
    std::string root, commit;
  } bad[] = {{main_, "abc"}, {main_, std::string(65, 'a')}, {main_, "ABCDEF12"}, {"/elsewhere", head}, {"", head}};
  for (const Case& c : bad) {
    Result<contract::CommitDiff> r = s.CommitDiff(Context(), id, c.root, c.commit);
    ASSERT_FALSE(r) << c.root << " " << c.commit;
    EXPECT_TRUE(Is(r.error(), store::ErrInvalid)) << c.commit;
  }
  Result<contract::CommitDiff> r = s.CommitDiff(Context(), id, main_, head);
  ASSERT_OK(r);
  EXPECT_TRUE(r->available);
  EXPECT_EQ(r->label, "main");
  EXPECT_EQ(r->commit.sha, head);
  EXPECT_EQ(r->commit.at, "2024-01-02T03:04:05Z");
  EXPECT_EQ(paths(r->files), std::vector<std::string>{"f.txt"});

  r = s.CommitDiff(Context(), id, main_, std::string(40, 'b'));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), diff::ErrNoSuchCommit));

  for (std::string commit : {std::string("abcdef0123"), std::string("abcd")}) {
    engine_->commitDiffErr = Errorf("git show: %w", ErrDeadlineExceeded);
    r = s.CommitDiff(Context(), id, main_, commit);
    ASSERT_OK(r);
    EXPECT_FALSE(r->available);
    EXPECT_EQ(r->reason, "too_large");
    EXPECT_EQ(r->commit.sha, commit);
    EXPECT_EQ(r->commit.short_, commit.substr(0, 7));
  }
}

TEST(RefreshesDiffTest, Table) {
  struct Case {
    std::string event;
    std::optional<std::string> tool;
    bool want;
  } cases[] = {
      {"PostToolUse", "Read", false}, {"PostToolUse", "Edit", true}, {"Stop", "Read", true},
      {"postToolUse", "read", true},  {"PostToolUseFailure", "Grep", false}, {"UserPromptSubmit", std::nullopt, false},
  };
  for (const Case& c : cases) EXPECT_EQ(refreshesDiff(c.event, c.tool), c.want) << c.event;
}

TEST_F(DiffReqTest, DebouncedRefreshRunsOnceForABurst) {
  const std::string id = session("copilot", "s1", main_);
  MakeDiff();
  ServicePeer p = peer();
  for (int i = 0; i < 10; i++) {
    p.scheduleDiff(id, main_);
    clock_->Advance(50 * kMillisecond);
  }
  EXPECT_TRUE(em_->diffs(id).empty());
  clock_->Advance(kSecond);
  p.deb()->WaitIdle();
  EXPECT_EQ(p.deb()->Runs(), 1u);
  EXPECT_EQ(em_->diffs(id).size(), 1u);
}

TEST_F(DiffReqTest, VisibleSessionsRefreshInTheForeground) {
  const std::string shown = session("copilot", "s1", main_);
  const std::string hidden = session("copilot", "s2", main_);
  Service& s = MakeDiff();
  ServicePeer p = peer();
  // Before the page's first report every refresh is a background one.
  EXPECT_FALSE(p.scheduleDiff(shown, main_));
  s.SetVisible({shown});
  // The hidden session's folder still has the shown one pending.
  EXPECT_TRUE(p.scheduleDiff(hidden, main_));
  clock_->Advance(kSecond);
  p.deb()->WaitIdle();
  EXPECT_EQ(em_->diffs(shown).size(), 1u);
  EXPECT_EQ(em_->diffs(hidden).size(), 1u);
  EXPECT_FALSE(p.scheduleDiff(hidden, main_));
  s.SetVisible({});
  EXPECT_FALSE(p.scheduleDiff(shown, main_));
}

TEST_F(DiffReqTest, BaselinesAndRefresh) {
  const std::string id = session("copilot", "s1", main_);
  sh(tmp_.path(), "mkdir -p plain");
  const std::string plain = session("copilot", "s2", tmp_.path() + "/plain");
  Service& s = MakeDiff();
  ServicePeer p = peer();
  p.startBaseline(id, main_, "first_seen");
  p.startBaseline(id, main_, "first_seen");  // ignored while the first runs
  p.startBaseline(plain, tmp_.path() + "/plain", "first_seen");
  p.waitBackground();
  EXPECT_EQ(engine_->baselines.load(), 2);
  EXPECT_EQ(Row(id).DiffBaseKind, "first_seen");
  EXPECT_EQ(Row(id).DiffBaseAt, T());
  EXPECT_TRUE(Row(plain).DiffBaseTree.empty());
  EXPECT_TRUE(Logged("baseline").empty());

  Error err = s.RefreshDiff(Context(), "copilot:nobody");
  EXPECT_TRUE(Is(err, store::ErrNotFound));
  ASSERT_OK(s.RefreshDiff(Context(), id));
  ASSERT_TRUE(em_->WaitFor([&](const std::vector<RecordingEmitter::Record>& records) {
    for (const RecordingEmitter::Record& r : records) {
      if (r.diff && r.diff->sessionId == id) return true;
    }
    return false;
  }));
}

TEST_F(DiffReqTest, LeanDiffOfAClosedSessionSurvivesARestart) {
  const std::string id = session("copilot", "s1", main_);
  sh(main_, "printf 'one\\n2\\nthree\\n' > f.txt");
  touches("s1", {FileTouch(main_ + "/f.txt", T(kMinute))});
  {
    Service& s = MakeDiff();
    Result<contract::SessionDiff> full = s.GetDiff(Context(), id);
    ASSERT_OK(full);
    ASSERT_FALSE(full->files[0].hunks.empty());
    // The session ends: its kept diff is stored lean.
    store::Session row = Row(id);
    store::SessionRecord rec = row;
    rec.Status = "closed";
    rec.EndedAt = T(kHour);
    ASSERT_OK(st_->Sessions.Upsert(Context(), rec));
    s.EmitView(Context(), id);
    EXPECT_TRUE(peer().lastDiff().empty());
  }
  // A new service over the same store, with a git that cannot run.
  svc_.reset();
  Options o;
  o.Diff = std::make_shared<WrapEngine>(diff::New("/nonexistent/git", tmp_.path() + "/data/tmp"));
  Service& s = MakeDiff(std::move(o));
  Result<contract::SessionDiff> lean = s.LatestLeanDiff(Context(), id);
  ASSERT_OK(lean);
  EXPECT_TRUE(lean->available);
  ASSERT_EQ(lean->files.size(), 1u);
  EXPECT_TRUE(lean->files[0].hunks.empty());
  EXPECT_TRUE(lean->files[0].hunks.filled());
  EXPECT_EQ(lean->files[0].added, 1);
  EXPECT_EQ(lean->repos.size(), 1u);

  // A new event changes the stamp: the stored row no longer counts.
  store::SessionRecord rec = Row(id);
  rec.LastEventAt = T(2 * kHour);
  ASSERT_OK(st_->Sessions.Upsert(Context(), rec));
  lean = s.LatestLeanDiff(Context(), id);
  ASSERT_OK(lean);
  EXPECT_FALSE(lean->available);  // computed now, with git unusable
}

TEST_F(DiffReqTest, StoredLeanDiffNeedsAClosedSessionAndItsScope) {
  const std::string id = session("copilot", "s1", main_);
  MakeDiff();
  store::Session row = Row(id);
  contract::SessionDiff d{.sessionId = id, .scope = "branch", .available = true};
  d.files.reset();
  ASSERT_OK(st_->Sessions.SetDiffSummary(Context(), id,
                                         store::DiffSummary{.Stamp = diffStamp(row), .JSON = json::ToJson(d)}));
  // Open session: never the stored row.
  Result<contract::SessionDiff> got = svc().LatestLeanDiff(Context(), id);
  ASSERT_OK(got);
  EXPECT_EQ(got->scope, "session");
  // Closed, but stored in another scope than the current one.
  store::SessionRecord rec = row;
  rec.Status = "closed";
  ASSERT_OK(st_->Sessions.Upsert(Context(), rec));
  svc().ForgetDiff(id);
  ASSERT_OK(st_->Sessions.SetDiffSummary(Context(), id,
                                         store::DiffSummary{.Stamp = diffStamp(Row(id)), .JSON = json::ToJson(d)}));
  got = svc().LatestLeanDiff(Context(), id);
  ASSERT_OK(got);
  EXPECT_EQ(got->scope, "session");
  // In the matching scope the stored row is used, files null staying null.
  d.scope = "session";
  ASSERT_OK(st_->Sessions.SetDiffSummary(Context(), id,
                                         store::DiffSummary{.Stamp = diffStamp(Row(id)), .JSON = json::ToJson(d)}));
  svc().ForgetDiff(id);
  got = svc().LatestLeanDiff(Context(), id);
  ASSERT_OK(got);
  EXPECT_TRUE(got->available);
  EXPECT_FALSE(got->files.filled());
}

TEST(DiffStampTest, ZeroTimesAreYearOne) {
  store::Session row;
  row.LastEventAt = Time::FromUnixMilli(1700000000123);
  EXPECT_EQ(diffStamp(row), "1700000000123|-62135596800000|-62135596800000");
}

}  // namespace
}  // namespace keplo::sessions
