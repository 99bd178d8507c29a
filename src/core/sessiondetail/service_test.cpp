// The session detail service over a real store file, with an adapter whose
// transcripts are real files in a small line format.
#include "core/sessiondetail/service.h"

#include <gtest/gtest.h>

#include <fstream>

#include "agents/fake_adapter.h"
#include "base/files.h"
#include "base/testing.h"
#include "base/text.h"
#include "core/contract/errors.h"
#include "core/pageerr/errors.h"
#include "json/codec.h"
#include "store/store.h"

namespace keplo::core::sessiondetail {
namespace {

using agents::PreviewEntry;

// Audit lines: "C id name unix-seconds command..." a call (a Write call's
// command is the path it writes), "R id error" a failed result.
void detailAuditLine(std::string_view line, agents::AuditRecorder& rec) {
  std::vector<std::string_view> f = Fields(line);
  if (f.size() >= 4 && f[0] == "C") {
    agents::AuditCall c{.ID = std::string(f[1]),
                        .Name = std::string(f[2]),
                        .At = f[3] == "0" ? Time() : Time::FromUnix(std::stoll(std::string(f[3])))};
    std::string rest;
    for (size_t i = 4; i < f.size(); ++i) rest += std::string(i > 4 ? " " : "") + std::string(f[i]);
    if (c.Name == "Write") {
      for (size_t i = 4; i < f.size(); ++i) c.Paths.push_back({.Path = std::string(f[i]), .Write = true});
    } else {
      c.Command = rest;
    }
    rec.Call(c);
  } else if (f.size() == 3 && f[0] == "R") {
    rec.Result(agents::AuditResult{.ID = std::string(f[1]), .IsError = f[2] == "error"});
  }
}

// Preview lines: "U text" one user entry, "M a|b" one entry per part.
agents::PreviewLineParser detailPreviewParser() {
  return [](std::string_view line, agents::PreviewLog& log) {
    if (line.size() < 2) return;
    std::string_view rest = line.substr(2);
    if (line[0] == 'U') log.Add("user", rest, Time());
    if (line[0] == 'M') {
      size_t from = 0;
      for (;;) {
        size_t bar = rest.find('|', from);
        log.Add("assistant", rest.substr(from, bar == std::string_view::npos ? bar : bar - from), Time());
        if (bar == std::string_view::npos) break;
        from = bar + 1;
      }
    }
  };
}

class DetailAdapter : public agents::testing::FakeAdapter,
                      public agents::AuditSourcer,
                      public agents::PreviewRanger,
                      public agents::TUIReader,
                      public agents::TurnErrorReader,
                      public agents::ScreenScroller {
 public:
  DetailAdapter(std::string transcript) : FakeAdapter("claude"), transcript_(std::move(transcript)) {}
  agents::AuditSourceRef AuditSource(const agents::KnownSession&) const override {
    return {.Files = {{.Path = transcript_}}, .Reader = detailAuditLine};
  }
  std::optional<agents::PreviewRangeRef> PreviewRange(const agents::KnownSession&,
                                                      std::string_view subagent) const override {
    if (!subagent.empty()) return std::nullopt;
    return agents::PreviewRangeRef{.Path = transcript_, .NewParser = detailPreviewParser};
  }
  std::optional<agents::Dialog> ScreenDialog(const agents::ScreenRows&) const override { return std::nullopt; }
  std::string ScreenMode(const agents::ScreenRows&) const override { return ""; }
  std::vector<agents::TurnError> ScreenTurnErrors(const agents::ScreenRows& rows) const override {
    std::vector<agents::TurnError> out;
    for (const std::string& r : rows) {
      if (r.starts_with("Error: ")) out.push_back({.Text = r.substr(7), .Quota = r.find("quota") != std::string::npos});
    }
    return out;
  }
  bool ScreenScrolled(const agents::ScreenRows& rows) const override {
    return !rows.empty() && rows.back() == "[scrolled]";
  }
  std::string ScrollToBottom() const override { return ""; }

 private:
  std::string transcript_;
};

class SessionDetailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(dir_);
    Result<std::unique_ptr<store::Store>> st = store::Open(ctx_, dir_.Join("keplo.db"));
    ASSERT_OK(st);
    st_ = std::move(*st);
    // The written paths are only text: they lie outside the temporary
    // folders, which the audit ignores.
    home_ = "/home/detail-user";
    project_ = "/home/detail-user/proj";
    transcript_ = dir_.Join("t.jsonl");
    ad_ = std::make_shared<DetailAdapter>(transcript_);
    Result<store::Project> p = st_->Projects.Upsert(ctx_, {.Path = project_, .Source = "manual"});
    ASSERT_OK(p);
    ASSERT_OK(st_->Sessions.Upsert(
        ctx_, {.Agent = "claude", .NativeID = "s1", .ProjectID = p->ID, .Origin = "external", .Status = "closed"}));
    ASSERT_OK(st_->Sessions.Upsert(
        ctx_, {.Agent = "codex", .NativeID = "s2", .ProjectID = p->ID, .Origin = "external", .Status = "closed"}));
    svc_ = std::make_unique<Service>(neighbours());
  }
  Neighbours neighbours() {
    return Neighbours{
        .store = st_.get(),
        .dataDir = "/var/lib/detail-keplo",
        .log = [this](std::string_view l) { log_.emplace_back(l); },
        .clock = clock_,
        .adapter = [this](std::string_view agent) -> agents::AdapterPtr {
          return agent == "claude" ? ad_ : nullptr;
        },
        .known = [this](const Context&, const store::Session& s) {
          return agents::KnownSession{.Agent = s.Agent, .NativeID = s.NativeID, .Cwd = project_};
        },
        .home = [this] { return home_; },
        .getenv = [this](std::string_view) -> std::optional<std::string> { return tmpdir_; },
        .primaryRoots = [this](std::string_view) { return primary_; },
        .blockedDbOps = [this](const Context&, std::string_view) { return blocked_; },
        .preview = [this](const Context&, std::string_view, int n) -> Result<Entries> {
          asked_ = n;
          return live_;
        },
        .subagentPreview = nullptr,
        .slashActions = nullptr,
        .artifacts = [](const Context&, std::string_view) -> Result<int64_t> { return 7; },
        .memoryWrites = [](const Context&, std::string_view) -> Result<int64_t> {
          return Fail(Errorf("memory: not available"));
        },
        .tileOf = [](std::string_view tile) { return tile == "t1" ? std::string("claude:s1") : std::string(); },
        .emit = [this](std::string_view name, const contract::Payload& p) {
          events_.push_back(std::string(name) + " " + p.Json());
        },
        .pageError = [](const Error& e) { return mapErr(e); },
    };
  }
  void writeTranscript(const std::string& body) {
    std::ofstream out(transcript_, std::ios::binary | std::ios::trunc);
    out << body;
  }

  Context ctx_;
  ScopedTempDir dir_{"keplo-detail-"};
  std::unique_ptr<store::Store> st_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Time::Date(2026, 5, 1, 12, 0, 0, 250'000'000));
  std::string home_, project_, transcript_;
  std::optional<std::string> tmpdir_;
  std::vector<std::string> primary_;
  std::vector<agents::audit::RiskOp> blocked_;
  Entries live_;
  int asked_ = 0;
  std::shared_ptr<DetailAdapter> ad_;
  std::unique_ptr<Service> svc_;
  std::vector<std::string> log_, events_;
};

// ---- Tool audit

TEST_F(SessionDetailTest, UnsupportedAgentAnswersEmptyListsAndZeros) {
  Result<SessionTools> got = svc_->ListSessionTools(ctx_, "codex:s2");
  ASSERT_OK(got);
  EXPECT_EQ(json::ToJson(*got),
            R"({"sessionId":"codex:s2","agent":"codex","supported":false,"tools":[],"totalCalls":0,"risky":[],)"
            R"("riskyTotal":0,"counts":{"high":0,"medium":0,"low":0},"scannedAt":"2026-05-01T12:00:00.25Z",)"
            R"("distinctTools":0,"failedCalls":0})");
  Result<SessionTools> missing = svc_->ListSessionTools(ctx_, "claude:nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(errCode(missing.error()), "not_found");
}

TEST_F(SessionDetailTest, CapsListsButCountsEverything) {
  std::string body;
  for (int i = 0; i < 250; ++i) {
    body += Sprintf("C t%d tool%d %d true\n", i, i, 1000 + i);
    if (i % 2 == 0) body += Sprintf("R t%d error\n", i);
  }
  for (int i = 0; i < 300; ++i) body += Sprintf("C h%03d Bash %d rm -rf build%d\n", i, 5000 + i, i);
  for (int i = 0; i < 10; ++i) body += Sprintf("C l%d Bash %d git push\n", i, 9000 + i);
  writeTranscript(body);
  blocked_.push_back(agents::audit::RiskOp{.CallID = "db1", .RuleID = "db.write", .Tool = "query",
                                           .Severity = agents::risk::RiskSeverity("high"),
                                           .At = Time::FromUnix(1)});
  Result<SessionTools> got = svc_->ListSessionTools(ctx_, "claude:s1");
  ASSERT_OK(got);
  EXPECT_TRUE(got->supported);
  EXPECT_EQ(got->tools.size(), 200u);
  EXPECT_EQ(got->distinctTools, 251);  // and Bash
  EXPECT_EQ(got->failedCalls, 125);
  EXPECT_EQ(got->counts.high, 301);
  EXPECT_EQ(got->counts.low, 10);
  EXPECT_EQ(got->riskyTotal, 311);
  int high = 0, low = 0;
  for (const RiskyOperation& r : got->risky) (r.severity == "high" ? high : low)++;
  EXPECT_EQ(high, 200);
  EXPECT_EQ(low, 10);
  // Newest first: the low ones are the newest calls; the oldest shown high
  // call is h100, the refused database call (the oldest) is left out.
  EXPECT_EQ(got->risky.items()[0].id, "l9:git.push");
  EXPECT_EQ(got->risky.items().back().id, "h100:fs.rm_recursive");
}

TEST_F(SessionDetailTest, EqualTimesOrderByCallAndRuleAndOccurrencesShareTimes) {
  std::string body;
  // 25 identical findings (same target) at distinct times, two at one time.
  for (int i = 0; i < 25; ++i) body += Sprintf("C k%02d Bash %d git push\n", i, 100 + i);
  body += "C zz Bash 500 git push\nC aa Bash 500 git push\nC notime Bash 0 git push\n";
  writeTranscript(body);
  Result<SessionTools> got = svc_->ListSessionTools(ctx_, "claude:s1");
  ASSERT_OK(got);
  ASSERT_GE(got->risky.size(), 3u);
  EXPECT_EQ(got->risky.items()[0].id, "aa:git.push");
  EXPECT_EQ(got->risky.items()[1].id, "zz:git.push");
  const RiskyOperation& last = got->risky.items().back();
  EXPECT_EQ(last.id, "notime:git.push");
  EXPECT_FALSE(last.at.has_value());
  for (const RiskyOperation& r : got->risky) {
    ASSERT_EQ(r.occurrences.size(), 20u) << r.id;
    EXPECT_EQ(r.occurrences.items()[0], "1970-01-01T00:08:20Z");
    EXPECT_EQ(r.occurrences.items()[19], "1970-01-01T00:01:47Z");  // 500, 500, 124 ... 107
  }
}

TEST_F(SessionDetailTest, OutsideWritesSkipProjectScratchAndPlans) {
  std::string repo = "/srv/detail-repo";
  primary_ = {repo + "/"};
  tmpdir_ = "/scratch/detail-tmp/";
  std::string longName(130 - 2, 'x');  // "~/" + 128 characters
  std::string body = Sprintf(
      "C w1 Write 10 %s/a.go\n"
      "C w2 Write 11 %s/b.go\n"
      "C w3 Write 12 %s/c\n"
      "C w4 Write 13 /tmp/d\n"
      "C w5 Write 14 %s/attachments/e\n"
      "C w6 Write 15 %s/.claude/plans/p.md\n"
      "C w7 Write 16 %s/notes.txt %s/second.txt\n"
      "C w8 Write 17 %s/%s\n",
      project_, repo, *tmpdir_, "/var/lib/detail-keplo", home_, home_, home_, home_, longName);
  writeTranscript(body);
  Result<SessionTools> got = svc_->ListSessionTools(ctx_, "claude:s1");
  ASSERT_OK(got);
  std::vector<std::string> ids;
  for (const RiskyOperation& r : got->risky) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"w8:fs.outside_write", "w7:fs.outside_write"}));
  const RiskyOperation& w7 = got->risky.items()[1];
  EXPECT_EQ(w7.target, "~/notes.txt");
  EXPECT_EQ(w7.summary, "Write ~/notes.txt");
  EXPECT_EQ(w7.severity, "medium");
  EXPECT_EQ(w7.label, "Write outside the project");
  const RiskyOperation& w8 = got->risky.items()[0];
  EXPECT_EQ(RuneCount(w8.target), 120u);
  EXPECT_TRUE(w8.target.ends_with("x…"));
  EXPECT_EQ(got->counts.medium, 2);
  EXPECT_EQ(got->riskyTotal, 2);

  // The summary is cut at 160 code points, counting characters, not bytes.
  std::string wide(170, 'y');
  std::string uni;
  for (int i = 0; i < 100; ++i) uni += "é";
  writeTranscript(Sprintf("C u1 Write 10 %s/%s\nC u2 Write 9 %s/%s\n", home_, wide, home_, uni));
  got = svc_->ListSessionTools(ctx_, "claude:s1");
  ASSERT_OK(got);
  ASSERT_EQ(got->risky.size(), 2u);
  EXPECT_EQ(RuneCount(got->risky.items()[0].summary), 160u);
  EXPECT_TRUE(got->risky.items()[0].summary.ends_with("…"));
  EXPECT_EQ(got->risky.items()[1].target, "~/" + uni);

  // Without a working folder or a primary repository nothing is outside.
  primary_.clear();
  project_.clear();
  got = svc_->ListSessionTools(ctx_, "claude:s1");
  ASSERT_OK(got);
  EXPECT_TRUE(got->risky.empty());
}

// ---- Transcript pages

PreviewEntry detailEntry(std::string text, int64_t pos, Time at = Time()) {
  PreviewEntry e;
  e.Role = agents::PreviewRole("assistant");
  e.Text = std::move(text);
  e.Pos = pos;
  e.At = at;
  return e;
}

TEST_F(SessionDetailTest, TranscriptPageChecksItsArguments) {
  struct Case {
    int64_t before, max;
    std::string want;
  } cases[] = {
      {-1, 0, "invalid_argument: maxEntries must be 1..500"},
      {-1, 501, "invalid_argument: maxEntries must be 1..500"},
      {-2, 10, "invalid_argument: before must be -1 or a byte offset"},
      {-1, 500, ""},
  };
  for (const Case& c : cases) {
    Result<TranscriptPageView> got = svc_->TranscriptPage(ctx_, "claude:s1", "", c.before, c.max);
    if (c.want.empty()) {
      EXPECT_OK(got);
      EXPECT_EQ(asked_, 564);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST_F(SessionDetailTest, NewestPageKeepsLinesWhole) {
  // Lines at offsets 0, 10 (three entries), 30.
  live_ = {detailEntry("a", 1), detailEntry("b1", 11), detailEntry("b2", 11), detailEntry("b3", 11),
           detailEntry("c", 31)};
  Result<TranscriptPageView> got = svc_->TranscriptPage(ctx_, "claude:s1", "", -1, 2);
  ASSERT_OK(got);
  EXPECT_EQ(got->offsets.items(), (std::vector<int64_t>{10, 10, 10, 30}));
  EXPECT_EQ(got->before, 10);
  EXPECT_FALSE(got->start);

  // A short transcript: everything, before = its first offset.
  got = svc_->TranscriptPage(ctx_, "claude:s1", "", -1, 50);
  ASSERT_OK(got);
  EXPECT_EQ(got->entries.size(), 5u);
  EXPECT_EQ(got->before, 0);
  EXPECT_FALSE(got->start);

  // No positions: nothing older to fetch.
  live_ = {detailEntry("x", 0), detailEntry("y", 0)};
  got = svc_->TranscriptPage(ctx_, "claude:s1", "", -1, 5);
  ASSERT_OK(got);
  EXPECT_EQ(got->offsets.items(), (std::vector<int64_t>{-1, -1}));
  EXPECT_EQ(got->before, 0);
  EXPECT_TRUE(got->start);
}

TEST_F(SessionDetailTest, NewestEntriesDropsACutFirstLineOfAFullWindow) {
  Entries full;
  full.push_back(detailEntry("cut", 5));
  full.push_back(detailEntry("cut2", 5));
  for (int i = 0; i < 65; ++i) full.push_back(detailEntry("e", 100 + i));
  // n = 1: the read window (1 + 64) is full and the cut falls inside: only
  // the last line.
  EXPECT_EQ(newestEntries(full, 1).size(), 1u);
  // n = 3: 67 entries >= 3 + 64 but the cut keeps 3: no drop.
  EXPECT_EQ(newestEntries(full, 3).size(), 3u);
  // All of one line: kept.
  Entries one = {detailEntry("a", 7), detailEntry("b", 7)};
  EXPECT_EQ(newestEntries(one, 0).size(), 2u);
}

TEST_F(SessionDetailTest, OlderPagesReadBackThroughTheFile) {
  std::string body = "U one\nM two|three\nU four\nU five\n";
  writeTranscript(body);
  const int64_t size = static_cast<int64_t>(body.size());
  Result<TranscriptPageView> got = svc_->TranscriptPage(ctx_, "claude:s1", "", size, 2);
  ASSERT_OK(got);
  std::vector<std::string> texts;
  for (const PreviewEntryView& e : got->entries) texts.push_back(e.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"four", "five"}));
  EXPECT_FALSE(got->start);
  // The page before "four": the two entries of one line, then the file's start.
  got = svc_->TranscriptPage(ctx_, "claude:s1", "", got->before, 1);
  ASSERT_OK(got);
  EXPECT_EQ(got->entries.size(), 2u);
  EXPECT_EQ(got->offsets.items(), (std::vector<int64_t>{6, 6}));
  got = svc_->TranscriptPage(ctx_, "claude:s1", "", got->before, 5);
  ASSERT_OK(got);
  EXPECT_EQ(got->entries.size(), 1u);
  EXPECT_TRUE(got->start);

  got = svc_->TranscriptPage(ctx_, "claude:s1", "", size + 1, 5);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "invalid_argument: before is past the end of the transcript");
  got = svc_->TranscriptPage(ctx_, "claude:s1", "w9", 3, 5);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "not_found: subagent \"w9\" of claude:s1");
  // An agent that cannot page back: an empty page at the start.
  got = svc_->TranscriptPage(ctx_, "codex:s2", "", 3, 5);
  ASSERT_OK(got);
  EXPECT_TRUE(got->entries.empty());
  EXPECT_TRUE(got->start);
  got = svc_->TranscriptPage(ctx_, "claude:zz", "", 3, 5);
  ASSERT_FALSE(got);
  EXPECT_EQ(errCode(got.error()), "not_found");
}

TEST_F(SessionDetailTest, TabCountsKeepOtherCountsWhenOneFails) {
  writeTranscript("C a Bash 10 rm -rf x\nC b Bash 11 rm -rf y\n");
  Result<TabCounts> got = svc_->SessionTabCounts(ctx_, "claude:s1");
  ASSERT_OK(got);
  EXPECT_EQ(json::ToJson(*got),
            R"({"sessionId":"claude:s1","riskSupported":true,"riskyHigh":2,"artifacts":7,"memoryWrites":0})");
  Result<TabCounts> missing = svc_->SessionTabCounts(ctx_, "claude:none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(errCode(missing.error()), "not_found");
}

// ---- Turn errors

TEST_F(SessionDetailTest, NewTurnErrorAfterWorkIsNotedOnce) {
  int count = 0;
  std::atomic<bool> ran{false};
  agents::ScreenRows one = {"Error: rate limited"};
  agents::ScreenRows two = {"Error: rate limited", "Error: quota exceeded"};
  svc_->observeTurnErrors(ad_.get(), "t1", one, count, ran);  // not worked: only the count
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(events_.empty());
  ran = true;
  svc_->observeTurnErrors(ad_.get(), "t1", {"[scrolled]", "Error: a", "Error: b", "Error: c", "[scrolled]"}, count,
                          ran);
  EXPECT_EQ(count, 1);  // scrolled back: ignored entirely
  svc_->observeTurnErrors(ad_.get(), "t1", two, count, ran);
  EXPECT_EQ(count, 2);
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(events_, (std::vector<std::string>{R"(session:activity {"id":"claude:s1","at":"2026-05-01T12:00:00.250Z"})"}));
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_TRUE(log_[0].starts_with("turn error: session=")) << log_[0];
  EXPECT_TRUE(log_[0].ends_with(" quota=true")) << log_[0];
  svc_->observeTurnErrors(ad_.get(), "t1", two, count, ran);  // same screen again
  EXPECT_EQ(events_.size(), 1u);

  // The live preview shows it after the older entries.
  Time t0 = clock_->Now();
  live_ = {detailEntry("before", 1, t0.Add(-(kMinute))), detailEntry("after", 2, t0.Add(kMinute))};
  Result<Entries> entries = svc_->liveEntries(ctx_, "claude:s1", 10);
  ASSERT_OK(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[1].Role, "error");
  EXPECT_EQ((*entries)[1].Text, "quota exceeded");
  EXPECT_EQ((*entries)[1].Pos, 0);
  svc_->turnErrors().forget("claude:s1");
  entries = svc_->liveEntries(ctx_, "claude:s1", 10);
  ASSERT_OK(entries);
  EXPECT_EQ(entries->size(), 2u);
}

TEST_F(SessionDetailTest, DecorateInsertsWhereTheErrorBelongs) {
  const Time at = Time::Date(2026, 1, 1, 10, 0);
  TurnErrorWatch w;
  w.note("s", "boom", at);
  auto texts = [](const Entries& es) {
    std::vector<std::string> out;
    for (const PreviewEntry& e : es) out.push_back(e.Text);
    return out;
  };
  PreviewEntry same = detailEntry("boom", 0);
  same.Role = agents::PreviewRole("error");
  struct Case {
    std::string name;
    Entries in;
    std::vector<std::string> want;
  } cases[] = {
      {"empty", {}, {"boom"}},
      {"already there", {detailEntry("x", 1), same}, {"x", "boom"}},
      {"older than all", {detailEntry("x", 1, at.Add(kSecond))}, {"x"}},
      {"newer than all", {detailEntry("x", 1, at.Add(-(kSecond))), detailEntry("y", 2)}, {"x", "y", "boom"}},
      {"between", {detailEntry("x", 1, at.Add(-(kSecond))), detailEntry("y", 2, at.Add(kSecond))}, {"x", "boom", "y"}},
  };
  for (const Case& c : cases) {
    Entries in = c.in;
    EXPECT_EQ(texts(w.decorate("s", in)), c.want) << c.name;
    EXPECT_EQ(texts(in), texts(c.in)) << c.name;  // the caller's list is untouched
  }
  EXPECT_EQ(w.decorate("other", {detailEntry("x", 1)}).size(), 1u);
}

}  // namespace
}  // namespace keplo::core::sessiondetail
