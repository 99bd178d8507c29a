// The context economy service over a real store file: transcript facts from
// a stand-in source and from Claude Code transcripts, the rate limit and
// queue, the record's storing and re-emitting, and the compaction events.
#include "core/contexteconomy/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "agents/claude/adapter.h"
#include "agents/fake_adapter.h"
#include "base/files.h"
#include "base/testing.h"
#include "fakes/transcript_writer.h"
#include "json/codec.h"
#include "store/teststore.h"

namespace keplo::core::contexteconomy {
namespace {

// A parser whose facts the test sets.
class ctxServiceParser : public agents::ContextParser {
 public:
  explicit ctxServiceParser(std::shared_ptr<agents::ContextFacts> f) : f_(std::move(f)) {}
  agents::ContextFacts Facts() const override { return *f_; }
  void Line(int64_t, std::string_view) override {}

 private:
  std::shared_ptr<agents::ContextFacts> f_;
};

// An adapter whose context source names one existing file and hands out the
// test's facts.
class ctxServiceAdapter : public agents::testing::FakeAdapter, public agents::ContextSource {
 public:
  ctxServiceAdapter() : FakeAdapter("claude") {}
  std::vector<agents::ContextFile> ContextFiles(const agents::KnownSession&) const override {
    ++asked;
    return {{file, false}};
  }
  std::unique_ptr<agents::ContextParser> NewContextParser(const agents::KnownSession&) const override {
    return std::make_unique<ctxServiceParser>(facts);
  }
  std::string file;
  std::shared_ptr<agents::ContextFacts> facts = std::make_shared<agents::ContextFacts>();
  mutable std::atomic<int> asked{0};
};

class ContextServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.ok());
    adapter_ = std::make_shared<ctxServiceAdapter>();
    adapter_->file = db_.dir().Join("facts.jsonl");
    ASSERT_OK(WriteFileAtomic(adapter_->file, "x\n", 0600));
  }

  Neighbours neighbours() {
    return Neighbours{
        .store = db_.get(),
        .log = [this](std::string_view line) {
          std::lock_guard lock(mu_);
          log_.emplace_back(line);
        },
        .clock = clock_,
        .adapter = [this](std::string_view) -> agents::AdapterPtr { return adapter_; },
        .known = [](const Context&, const store::Session& s) {
          return agents::KnownSession{.Agent = s.Agent, .NativeID = s.NativeID, .Cwd = s.Cwd,
                                      .TranscriptPath = s.TranscriptPath};
        },
        .settings = [this](const Context&) {
          ++batches_;
          return contract::ContextSettings{};
        },
        .emitView = [this](const Context&, std::string_view id) {
          ++emits_;
          if (svc_) {
            // As the session state service does: the view is built with the
            // record read back, and the bus hands it to observe.
            (void)svc_->view(id, false);
            svc_->observe(contract::SessionView{.id = std::string(id), .status = "working"});
          }
        },
        .price = {},
    };
  }
  void make() { svc_ = std::make_unique<Service>(neighbours()); }

  void addSession(const std::string& id, const std::string& status = "working") {
    store::SessionRecord r;
    r.ID = id;
    r.Agent = "claude";
    r.NativeID = id.substr(id.find(':') + 1);
    r.Origin = "managed";
    r.Status = status;
    ASSERT_OK(db_->Sessions.Upsert(Context(), r));
  }
  std::optional<contract::SessionContext> record(const std::string& id) {
    std::optional<json::RawJson> raw = svc_->view(id, true);
    if (!raw) return std::nullopt;
    Result<contract::SessionContext> c = json::FromJson<contract::SessionContext>(raw->text());
    EXPECT_TRUE(c.has_value());
    return c ? std::optional(*c) : std::nullopt;
  }
  std::vector<store::ContextEvent> events(const std::string& id) {
    Result<std::vector<store::ContextEvent>> e = db_->ContextEconomy.Events(Context(), id);
    EXPECT_TRUE(e.has_value());
    return e ? *e : std::vector<store::ContextEvent>{};
  }
  std::vector<std::string> logLines() {
    std::lock_guard lock(mu_);
    return log_;
  }

  store::testing::TestStore db_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Time::Date(2026, 3, 1, 10, 0, 0));
  std::shared_ptr<ctxServiceAdapter> adapter_;
  std::unique_ptr<Service> svc_;
  std::atomic<int> emits_{0};
  std::atomic<int> batches_{0};
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(ContextServiceTest, StoresAChangedRecordAndEmitsOnce) {
  make();
  addSession("claude:s1");
  adapter_->facts->Used = 84'600;
  adapter_->facts->UsedAt = clock_->Now();
  svc_->refresh(Context(), "claude:s1", {});
  EXPECT_EQ(emits_, 1);
  std::optional<contract::SessionContext> c = record("claude:s1");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->usedTokens, 84'600);
  EXPECT_DOUBLE_EQ(c->usedPct, 42.3);
  EXPECT_EQ(c->level, "ok");
  // The same figures again: no change, no emit.
  svc_->takeQueued();
  clock_->Advance(std::chrono::seconds(2));
  svc_->refresh(Context(), "claude:s1", {});
  EXPECT_EQ(emits_, 1);
  // A session that knows nothing has no record, and the old one goes.
  adapter_->facts->Used = 0;
  svc_->refresh(Context(), "claude:s1", {});
  EXPECT_EQ(emits_, 2);
  EXPECT_FALSE(record("claude:s1"));
  // A missing session changes nothing.
  svc_->refresh(Context(), "claude:gone", {});
  EXPECT_EQ(emits_, 2);
}

TEST_F(ContextServiceTest, QueueAndRateLimit) {
  make();
  // Two schedules before the loop takes them: one entry.
  svc_->schedule("a");
  svc_->schedule("a");
  EXPECT_EQ(svc_->takeQueued(), std::vector<std::string>{"a"});
  Time t0 = clock_->Now();
  EXPECT_EQ(svc_->due({"a"}, t0), std::vector<std::string>{"a"});
  // 300 ms later: held back, and requests meanwhile are absorbed.
  clock_->Advance(std::chrono::milliseconds(300));
  svc_->schedule("a");
  EXPECT_EQ(svc_->takeQueued(), std::vector<std::string>{"a"});
  EXPECT_TRUE(svc_->due({"a"}, clock_->Now()).empty());
  svc_->schedule("a");
  svc_->schedule("a");
  clock_->Advance(std::chrono::milliseconds(699));
  EXPECT_TRUE(svc_->takeQueued().empty());
  clock_->Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(svc_->takeQueued(), std::vector<std::string>{"a"});
  EXPECT_EQ(svc_->due({"a"}, clock_->Now()), std::vector<std::string>{"a"});

  // A full queue drops the request and clears its mark.
  for (int i = 0; i < static_cast<int>(kQueueSize); ++i) svc_->schedule("s" + std::to_string(i));
  svc_->schedule("late");
  EXPECT_EQ(svc_->takeQueued().size(), kQueueSize);
  svc_->schedule("late");
  EXPECT_EQ(svc_->takeQueued(), std::vector<std::string>{"late"});
}

TEST_F(ContextServiceTest, ClosedSessionsAreRefreshedOnce) {
  make();
  auto closed = contract::SessionView{.id = "a", .status = "closed"};
  auto settle = [&] { return svc_->due(svc_->takeQueued(), clock_->Now().Add(std::chrono::hours(1))); };
  svc_->observe(closed);
  EXPECT_EQ(settle(), std::vector<std::string>{"a"});
  svc_->observe(closed);
  EXPECT_TRUE(settle().empty());
  // view of a closed session never schedules; an open one without a record does.
  EXPECT_FALSE(svc_->view("a", true));
  EXPECT_TRUE(settle().empty());
  svc_->observe(contract::SessionView{.id = "a", .status = "working"});
  clock_->Advance(std::chrono::hours(2));
  EXPECT_EQ(settle(), std::vector<std::string>{"a"});
  EXPECT_FALSE(svc_->view("b", false));
  EXPECT_EQ(svc_->takeQueued(), std::vector<std::string>{"b"});
}

TEST_F(ContextServiceTest, CompactionsAreStoredOnce) {
  make();
  addSession("claude:c1");
  adapter_->facts->Used = 1000;
  adapter_->facts->UsedAt = clock_->Now();
  adapter_->facts->Compactions.push_back({.At = clock_->Now().Add(-std::chrono::minutes(5)), .Kind = "auto", .PreTokens = 150'000, .PostTokens = 20'000});
  adapter_->facts->Compactions.push_back({.At = clock_->Now().Add(-std::chrono::minutes(1)), .Kind = "manual"});
  for (int i = 0; i < 3; ++i) svc_->refresh(Context(), "claude:c1", {});
  std::vector<store::ContextEvent> e = events("claude:c1");
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(*e[0].PreTokens, 150'000);
  EXPECT_FALSE(e[1].PreTokens);
  EXPECT_EQ(record("claude:c1")->compactions, 2);

  // A count without details, with one event stored: two "auto" events at
  // now and now + 1 ms.
  make();
  addSession("claude:c2");
  ASSERT_OK(db_->ContextEconomy.AddEvents(
      Context(), std::vector<store::ContextEvent>{{.SessionID = "claude:c2", .At = Time::Date(2026, 2, 1), .Kind = "manual"}}));
  adapter_->facts->Compactions.clear();
  adapter_->facts->CompactionCount = 3;
  svc_->refresh(Context(), "claude:c2", {});
  e = events("claude:c2");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[1].Kind, "auto");
  EXPECT_EQ(e[1].At, clock_->Now());
  EXPECT_EQ(e[2].At, clock_->Now().Add(std::chrono::milliseconds(1)));
}

TEST_F(ContextServiceTest, AFailedStoreIsRetried) {
  make();
  addSession("claude:c3");
  adapter_->facts->Used = 1000;
  adapter_->facts->UsedAt = clock_->Now();
  // A kind the store refuses: nothing is stored and the known count stays.
  adapter_->facts->Compactions.push_back({.At = clock_->Now(), .Kind = "bogus"});
  svc_->refresh(Context(), "claude:c3", {});
  EXPECT_TRUE(events("claude:c3").empty());
  std::vector<std::string> lines = logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("core: context events claude:c3: ")) << lines.back();
  adapter_->facts->Compactions.mutable_items()[0].Kind = "auto";
  svc_->refresh(Context(), "claude:c3", {});
  EXPECT_EQ(events("claude:c3").size(), 1u);
}

TEST_F(ContextServiceTest, LiveTokensAndProvisionalIds) {
  make();
  addSession("claude:l1");
  Time at = clock_->Now();
  ASSERT_OK(db_->Sessions.SetLive(Context(), "claude:l1",
                                  store::Live{.ContextPct = 10.0, .ContextSize = 200'000, .At = at}));
  svc_->observeLiveTokens("claude:l1", 50'000, at.Add(-std::chrono::milliseconds(1500)));
  svc_->refresh(Context(), "claude:l1", {});
  EXPECT_EQ(record("claude:l1")->usedTokens, 20'000);  // from the percentage
  svc_->observeLiveTokens("claude:l1", 50'000, at.Add(-std::chrono::milliseconds(500)));
  svc_->refresh(Context(), "claude:l1", {});
  EXPECT_EQ(record("claude:l1")->usedTokens, 50'000);
  EXPECT_EQ(record("claude:l1")->source, "statusline");

  addSession("claude:tile-7");
  int asked = adapter_->asked;
  svc_->refresh(Context(), "claude:tile-7", {});
  EXPECT_EQ(adapter_->asked, asked);
  EXPECT_FALSE(record("claude:tile-7"));
}

TEST_F(ContextServiceTest, AHandoffLinkAloneGivesTheMinimalRecord) {
  addSession("claude:h1");
  addSession("claude:h2");
  ASSERT_OK(db_->ContextEconomy.AddHandoff(Context(), {.From = "claude:h1", .To = "claude:h2", .At = clock_->Now()}));
  make();
  svc_->load(Context());
  adapter_->facts->Used = 0;
  svc_->refresh(Context(), "claude:h1", {});
  std::optional<contract::SessionContext> c = record("claude:h1");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->level, "ok");
  EXPECT_EQ(*c->handedOffTo, "claude:h2");
  EXPECT_FALSE(c->handedOffFrom);
  EXPECT_EQ(c->at, "2026-03-01T10:00:00.000Z");
  EXPECT_EQ(emits_, 1);
  // Later refreshes stamp a later time from the clock: still no change.
  clock_->Advance(std::chrono::seconds(5));
  svc_->refresh(Context(), "claude:h1", {});
  EXPECT_EQ(emits_, 1);
  svc_->refresh(Context(), "claude:h2", {});
  ASSERT_TRUE(record("claude:h2"));
  EXPECT_EQ(*record("claude:h2")->handedOffFrom, "claude:h1");
}

// The loop over a Claude Code transcript: the first refresh stores and
// emits; the re-emitted view schedules one more refresh, which finds the
// same record and ends the cycle.
TEST_F(ContextServiceTest, TheLoopEndsItsOwnCycle) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  std::string transcript = dir.Join("s1.jsonl");
  keplo::fakes::TranscriptWriter w("s1", dir.path());
  w.Prompt("hello");
  w.AssistantText("hi", {.input_tokens = 1000, .cache_read = 40'000, .output_tokens = 10});
  ASSERT_OK(w.WriteTo(transcript));
  auto claude = std::make_shared<agents::claude::Adapter>();
  claude->Root = dir.Join("root");
  Neighbours n = neighbours();
  n.adapter = [claude](std::string_view) -> agents::AdapterPtr { return claude; };
  svc_ = std::make_unique<Service>(std::move(n));
  store::SessionRecord r{.ID = "claude:s1", .Agent = "claude", .NativeID = "s1", .Origin = "managed",
                         .Status = "working", .TranscriptPath = transcript};
  ASSERT_OK(db_->Sessions.Upsert(Context(), r));

  auto [ctx, cancel] = WithCancel(Context());
  std::thread loop([&] { svc_->run(ctx); });
  svc_->schedule("claude:s1");
  // Simulated time moves in 50 ms steps; the checks wait for what the loop
  // did, never for a time.
  auto advanceUntil = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 20'000 && !done(); ++i) {
      clock_->Advance(std::chrono::milliseconds(50));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  };
  ASSERT_TRUE(advanceUntil([&] { return batches_ >= 2; }));
  for (int i = 0; i < 100; ++i) {
    clock_->Advance(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  cancel();
  loop.join();
  EXPECT_EQ(emits_, 1);
  EXPECT_EQ(batches_, 2);
  std::optional<contract::SessionContext> c = record("claude:s1");
  ASSERT_TRUE(c);
  EXPECT_GT(c->usedTokens, 40'000);
  EXPECT_EQ(c->model, "claude-opus-4-5");
  EXPECT_EQ(c->windowTokens, 200'000);
}

}  // namespace
}  // namespace keplo::core::contexteconomy
