// Usage of found sessions over a real store file: per-reply rows written
// only when new or changed, token totals, rate limits of the current
// account, and the resumable list.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "agents/fake_adapter.h"
#include "base/files.h"
#include "base/testing.h"
#include "core/discovery/service.h"
#include "json/codec.h"
#include "store/store.h"

namespace keplo::core::discovery {
namespace {

struct usageScript {
  std::mutex mu;
  std::vector<agents::DiscoveredSession> sessions;
  Result<agents::UsageReport> report = agents::UsageReport{};
  int usageCalls = 0;
};

class usageScriptAdapter final : public agents::testing::FakeAdapter {
 public:
  usageScriptAdapter(std::string id, std::string kind, bool resume, std::shared_ptr<usageScript> s)
      : FakeAdapter(std::move(id)), kind_(std::move(kind)), resume_(resume), s_(std::move(s)) {}
  agents::Capabilities Capabilities() const override {
    agents::Capabilities c;
    c.Usage = agents::UsageKind(kind_);
    c.ResumeByID = resume_;
    return c;
  }
  Result<agents::DiscoverResult> Discover(const Context&, Time) const override {
    std::lock_guard lock(s_->mu);
    std::vector<agents::DiscoveredSession> mine;
    for (const agents::DiscoveredSession& d : s_->sessions) {
      if (d.Agent == id_) mine.push_back(d);
    }
    return agents::DiscoverResult{.Sessions = mine, .Warnings = {}, .Err = {}};
  }
  Result<agents::UsageReport> Usage(const Context&, const agents::KnownSession&) const override {
    std::lock_guard lock(s_->mu);
    ++s_->usageCalls;
    return s_->report;
  }
  std::shared_ptr<const Adapter> WithConfigRoot(std::string) const override {
    return std::make_shared<usageScriptAdapter>(id_, kind_, resume_, s_);
  }

 private:
  std::string kind_;
  bool resume_;
  std::shared_ptr<usageScript> s_;
};

struct usageLimitCall {
  std::string agent, account;
  Time at;
  size_t n = 0;
};

class DiscoveryUsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(dir_);
    Result<std::unique_ptr<store::Store>> st = store::Open(ctx_, dir_.Join("keplo.db"));
    ASSERT_OK(st);
    st_ = std::move(*st);
    proj_ = dir_.Join("shop");
    for (const std::string& d : {proj_, dir_.Join("c/projects"), dir_.Join("x/sessions")}) ASSERT_OK(MkdirAll(d, 0755));
    make();
  }
  void make() {
    Neighbours n;
    n.store = st_.get();
    n.adapters = {std::make_shared<usageScriptAdapter>("claude", "exact", true, script_),
                  std::make_shared<usageScriptAdapter>("codex", "none", false, script_)};
    n.clock = clock_;
    n.log = [this](std::string_view line) { logs_.emplace_back(line); };
    n.autoProject = store::FolderRule([](std::string_view) { return true; });
    n.replaceRateLimits = [this](const Context&, std::string_view agent, std::string_view account, Time at,
                                 const std::vector<agents::RateLimit>& l) {
      limits_.push_back({std::string(agent), std::string(account), at, l.size()});
      return Error();
    };
    n.persistPlan = [this](const Context&, std::string_view, std::string_view, std::string_view plan, Time) {
      plans_.emplace_back(plan);
      return Error();
    };
    Options o;
    o.Roots = {{"claude", dir_.Join("c")}, {"codex", dir_.Join("x")}};
    svc_ = std::make_unique<Service>(std::move(n), std::move(o));
  }
  void found(std::string agent, std::string native, Time last) {
    std::lock_guard lock(script_->mu);
    script_->sessions.push_back(agents::DiscoveredSession{
        .Agent = std::move(agent), .NativeID = std::move(native), .Cwd = proj_, .Title = "t", .LastActivityAt = last});
  }
  void report(agents::UsageReport r) {
    std::lock_guard lock(script_->mu);
    script_->report = std::move(r);
  }
  // Scans and answers how many replies the store was handed.
  int64_t scan() {
    const int64_t before = st_->UsageMessages.UpsertedRows();
    auto [rep, err] = svc_->Scan(ctx_);
    EXPECT_OK(err);
    scanErrors_ = rep.Errors;
    return st_->UsageMessages.UpsertedRows() - before;
  }
  store::Session row(const std::string& id) {
    Result<store::Session> r = st_->Sessions.Get(ctx_, id);
    EXPECT_OK(r);
    return r ? *r : store::Session{};
  }
  static agents::UsageMessage reply(std::string id, Time at, int64_t in, std::string model = "m") {
    return agents::UsageMessage{.ID = std::move(id), .At = at, .Input = in, .Output = 1, .Model = std::move(model)};
  }

  Context ctx_;
  ScopedTempDir dir_{"keplo-usage-"};
  std::unique_ptr<store::Store> st_;
  std::string proj_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Time::Date(2026, 6, 1, 12, 0));
  std::shared_ptr<usageScript> script_ = std::make_shared<usageScript>();
  std::unique_ptr<Service> svc_;
  std::vector<std::string> logs_;
  std::vector<usageLimitCall> limits_;
  std::vector<std::string> plans_;
  int64_t scanErrors_ = 0;
};

TEST(ReplySignatureTest, GoldenValues) {
  EXPECT_EQ(replySignature(100, 20, 3000, 400, "claude-sonnet-4"), 17703714661701460951ULL);
  EXPECT_EQ(replySignature(7, 0, 0, 0, ""), 16361631929181692604ULL);
  EXPECT_EQ(replySignature(-1, 5, 0, 0, ""), 15582851045531191078ULL);
}

TEST(UsageStoreErrorTest, WrapsItsCauseAndIsFoundThroughWraps) {
  Error cause = Errorf("disk full");
  Error e = usageStoreError(cause);
  EXPECT_EQ(e.message(), "store: disk full");
  EXPECT_TRUE(Is(e, cause));
  EXPECT_TRUE(isUsageStoreError(Errorf("apply: %w", e)));
  EXPECT_FALSE(isUsageStoreError(Errorf("store: disk full")));
}

TEST_F(DiscoveryUsageTest, RepliesAreWrittenOnlyWhenNewOrChanged) {
  const Time now = clock_->Now();
  found("claude", "s1", now.Add(-(kMinute)));
  agents::UsageReport r{.Kind = agents::UsageKind("exact")};
  r.Messages = {reply("a", now.Add(-(2 * kMinute)), 10, ""), reply("b", now.Add(-(kMinute)), 20),
                reply("old", now.Add(-(100 * 24 * std::chrono::hours(1))), 1000)};
  report(r);
  EXPECT_EQ(scan(), 2);  // the old reply is summed, not written
  store::Session s = row("claude:s1");
  EXPECT_EQ(s.Usage.Kind, "exact");
  EXPECT_EQ(s.Usage.Input, 1030);
  EXPECT_EQ(s.Usage.Output, 3);

  // The fingerprint skips an unchanged session; a later activity applies it
  // again, and the same replies write nothing.
  auto again = [&](Time last) {
    std::lock_guard lock(script_->mu);
    script_->sessions.back().LastActivityAt = last;
  };
  again(now.Add(-(30 * kSecond)));
  EXPECT_EQ(scan(), 0);

  // A model filled in later rewrites that reply.
  r.Messages[0].Model = "m2";
  report(r);
  again(now.Add(-(20 * kSecond)));
  EXPECT_EQ(scan(), 1);
  Result<int64_t> unmodelled = st_->UsageMessages.Unmodelled(ctx_, "claude:s1");
  ASSERT_OK(unmodelled);
  EXPECT_EQ(*unmodelled, 0);

  // A reply gone from the agent's files leaves the table; its row stays.
  r.Messages.erase(r.Messages.begin());
  report(r);
  again(now.Add(-(10 * kSecond)));
  EXPECT_EQ(scan(), 0);
  Result<store::SessionUsageStats> stats = st_->UsageMessages.SessionStats(ctx_, "claude:s1");
  ASSERT_OK(stats);
  EXPECT_EQ(stats->Replies, 2);
}

TEST_F(DiscoveryUsageTest, FirstPassAfterRestartRewritesOnlyForMissingModels) {
  const Time now = clock_->Now();
  found("claude", "s1", now.Add(-(kMinute)));
  agents::UsageReport r{.Kind = agents::UsageKind("exact")};
  r.Messages = {reply("a", now.Add(-(2 * kMinute)), 10, ""), reply("b", now.Add(-(kMinute)), 20)};
  report(r);
  EXPECT_EQ(scan(), 2);

  make();  // a restart: the in-memory table is empty
  EXPECT_EQ(scan(), 0);

  make();
  r.Messages[0].Model = "m2";  // fewer unmodelled replies than stored
  report(r);
  EXPECT_EQ(scan(), 2);
}

TEST_F(DiscoveryUsageTest, RateLimitsBelongToTheCurrentAccount) {
  const Time now = clock_->Now();
  agents::UsageReport r{.Kind = agents::UsageKind("none"), .RateLimits = {{.Window = "5h"}}, .Plan = "max"};
  found("claude", "s1", now.Add(-(kMinute)));
  report(r);
  scan();
  ASSERT_EQ(limits_.size(), 1u);  // no AccountSince: stored, at the last activity
  EXPECT_EQ(limits_[0].at, now.Add(-(kMinute)));
  EXPECT_EQ(limits_[0].account, "");
  EXPECT_EQ(plans_, (std::vector<std::string>{"max"}));

  // Observed before the session moved to its account: not stored.
  ASSERT_OK(st_->Sessions.DecideAccount(ctx_, "claude:s1", "", now.Add(-(30 * kSecond))));
  r.RateLimitsAt = now.Add(-(40 * kSecond));
  report(r);
  {
    std::lock_guard lock(script_->mu);
    script_->sessions.back().LastActivityAt = now.Add(-(20 * kSecond));
  }
  scan();
  EXPECT_EQ(limits_.size(), 1u);
  r.RateLimitsAt = now.Add(-(10 * kSecond));
  report(r);
  {
    std::lock_guard lock(script_->mu);
    script_->sessions.back().LastActivityAt = now.Add(-(5 * kSecond));
  }
  scan();
  ASSERT_EQ(limits_.size(), 2u);
  EXPECT_EQ(limits_[1].at, now.Add(-(5 * kSecond)));  // stored at the last activity, not the observation

  // No activity time at all: the clock's now.
  found("claude", "s2", Time());
  scan();
  ASSERT_EQ(limits_.size(), 3u);
  EXPECT_EQ(limits_[2].at, now);
}

TEST_F(DiscoveryUsageTest, QuietAndLoudAdapterFailures) {
  const Time now = clock_->Now();
  found("codex", "x1", now.Add(-(kMinute)));  // usage kind "none"
  found("claude", "s1", now.Add(-(kMinute)));
  {
    std::lock_guard lock(script_->mu);
    script_->report = Fail(Errorf("read: %w", agents::ErrSessionFilesNotFound));
  }
  scan();
  EXPECT_EQ(script_->usageCalls, 1);  // the claude session only
  EXPECT_EQ(scanErrors_, 0);
  for (const std::string& l : logs_) EXPECT_EQ(l.find("discovery: usage"), std::string::npos) << l;

  {
    std::lock_guard lock(script_->mu);
    script_->report = Fail(Errorf("parse exploded"));
    script_->sessions.back().LastActivityAt = now;
  }
  scan();
  EXPECT_EQ(scanErrors_, 0);  // logged, not counted
  EXPECT_TRUE(std::any_of(logs_.begin(), logs_.end(),
                          [](const std::string& l) { return l == "discovery: usage claude:s1: parse exploded"; }));
}

TEST_F(DiscoveryUsageTest, ResumableListFiltersAndShapes) {
  const Time now = clock_->Now();
  found("claude", "s1", now.Add(-(kMinute)));
  found("codex", "x1", now.Add(-(kSecond)));  // codex cannot resume by id
  report(agents::UsageReport{});
  scan();
  // An agent discovery does not know stays; a session without a project is never listed.
  ASSERT_OK(st_->Sessions.Upsert(ctx_, {.Agent = "grok", .NativeID = "g1", .ProjectID = row("claude:s1").ProjectID,
                                        .Origin = "external", .Status = "closed"}));
  ASSERT_OK(st_->Sessions.Upsert(ctx_, {.Agent = "claude", .NativeID = "np", .Origin = "external", .Status = "closed",
                                        .Title = "t", .LastActivityAt = now}));
  Result<std::vector<ResumeCandidate>> got = svc_->ListResumable(ctx_, "", "", "");
  ASSERT_OK(got);
  std::vector<std::string> ids;
  for (const ResumeCandidate& c : *got) ids.push_back(c.sessionId);
  EXPECT_EQ(ids, (std::vector<std::string>{"grok:g1", "claude:s1"}));
  const ResumeCandidate& c = got->back();
  std::string j = json::ToJson(c);
  EXPECT_NE(j.find(R"("lastActivityAt":"2026-06-01T11:59:00.000Z")"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("title":"t")"), std::string::npos) << j;
  EXPECT_NE(json::ToJson(got->front()).find(R"("title":null)"), std::string::npos) << json::ToJson(got->front());
}

}  // namespace
}  // namespace keplo::core::discovery
