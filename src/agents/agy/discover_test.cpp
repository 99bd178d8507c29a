#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agents/agy/adapter.h"
#include "agents/agy/store.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"
#include "agents/agy/store_testing.h"

namespace keplo::agents::agy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::SummaryDB;
using testing::Uris;

struct Fixture {
  ScopedTempDir dir;
  std::string root = dir.Join("agy");
  std::string tmp = dir.Join("scratch");
  Adapter a;
  Fixture() {
    EXPECT_OK(MkdirAll(tmp, 0700));
    a.Root = root;
    a.TmpDir = tmp;
  }
};

std::vector<std::string> Ids(const std::vector<DiscoveredSession>& ss) {
  std::vector<std::string> out;
  for (const auto& s : ss) out.push_back(s.NativeID);
  return out;
}

std::vector<std::string> Reasons(const std::vector<ParseWarning>& ws) {
  std::vector<std::string> out;
  for (const auto& w : ws) out.push_back(w.String());
  return out;
}

// Top-level conversations are discovered from rows that exist only in the
// write-ahead log; subagents, unusable rows and one-shot folders are not.
TEST(Discover, TopLevelRowsFromTheWriteAheadLog) {
  Fixture f;
  SummaryDB db(f.root);
  const std::string dbp = path::Join(f.root, kSummaryDB);
  db.Add({.id = "B-top", .title = "Fix the cart", .modified = "2026-03-01T10:00:00Z",
          .input = "2026-03-01T09:00:00Z", .uris = Uris("file:///work/app%20one")});
  db.Add({.id = "A-tie", .modified = "2026-03-01T10:00:00Z", .uris = Uris("file:///C:/src/app")});
  db.Add({.id = "sub1", .modified = "2026-03-01T11:00:00Z", .parent = "B-top"});
  db.Add({.id = "sub2", .modified = "2026-03-01T11:00:00Z", .depth = 2});
  db.Add({.id = "", .modified = "2026-03-01T11:00:00Z"});
  db.Add({.id = "bad-time", .modified = "yesterday"});
  db.Add({.id = "zero-time", .modified = "0001-01-01 00:00:00+00:00", .input = "2026-03-01T08:00:00Z"});
  db.Add({.id = "no-time", .modified = ""});
  db.Add({.id = "remote", .title = std::nullopt, .modified = "2026-03-01T07:00:00Z",
          .uris = Uris("vscode-remote://ssh/x")});
  db.Add({.id = "oneshot", .modified = "2026-03-01T07:00:00Z", .uris = Uris("file:///data/tmp/assistant-1")});
  db.Add({.id = "bad-json", .modified = "2026-03-01T06:00:00Z", .uris = "[1"});
  // The zero-time row's step log: written after its last input, so it is
  // the last activity.
  const std::string log = path::Join(logsDir(f.root, "zero-time"), kPlainLog);
  ASSERT_OK(MkdirAll(path::Dir(log), 0755));
  ASSERT_OK(WriteFileAtomic(log, R"({"created_at":"2026-03-01T07:30:00Z","step_index":1})" "\n", 0644));
  timespec ts[2] = {{1772355600, 0}, {1772355600, 0}};  // 2026-03-01T09:00:00Z
  ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), ts, 0), 0);
  ASSERT_OK(Stat(dbp + "-wal"));

  Result<DiscoverResult> r = f.a.Discover(Context(), Time());
  ASSERT_OK(r);
  EXPECT_FALSE(r->Err);
  EXPECT_THAT(Ids(r->Sessions), ElementsAre("A-tie", "B-top", "zero-time", "remote", "bad-json"));
  const DiscoveredSession& top = r->Sessions[1];
  EXPECT_EQ(top.Agent, "agy");
  EXPECT_EQ(top.Title, "Fix the cart");
  EXPECT_EQ(top.Cwd, "/work/app one");
  EXPECT_EQ(top.StartedAt, Time::FromUnix(1772355600));
  EXPECT_EQ(r->Sessions[0].Cwd, "C:/src/app");
  // Last activity from the step log (09:00), start from its first step (07:30).
  EXPECT_EQ(r->Sessions[2].LastActivityAt, Time::FromUnix(1772355600));
  EXPECT_EQ(r->Sessions[2].StartedAt, Time::FromUnix(1772350200));
  EXPECT_EQ(r->Sessions[3].Cwd, "");
  EXPECT_THAT(Reasons(r->Warnings),
              ElementsAre(dbp + " (conversation \"\"): empty conversation_id",
                          dbp + " (conversation \"bad-time\"): unparsable last_modified_time",
                          dbp + " (conversation \"remote\"): workspace_uris: unexpected scheme \"vscode-remote\"",
                          HasSubstr(dbp + " (conversation \"bad-json\"): workspace_uris: ")));
  // Nothing is left in the scratch folder.
  Result<std::vector<DirEntry>> left = ReadDir(f.tmp);
  ASSERT_OK(left);
  EXPECT_TRUE(left->empty());

  // A since-time keeps only sessions active since.
  Result<DiscoverResult> recent = f.a.Discover(Context(), Time::FromUnix(1772355600));
  ASSERT_OK(recent);
  EXPECT_THAT(Ids(recent->Sessions), ElementsAre("A-tie", "B-top", "zero-time"));
}

// A database and log older than the since-time are not opened at all; no
// database is no sessions and no warnings; a cancelled scan says so.
TEST(Discover, SkipsUnchangedFilesAndStopsWhenCancelled) {
  Fixture f;
  Result<DiscoverResult> none = f.a.Discover(Context(), Time());
  ASSERT_OK(none);
  EXPECT_TRUE(none->Sessions.empty());
  EXPECT_TRUE(none->Warnings.empty());
  {
    SummaryDB db(f.root);
    db.Add({.id = "x", .modified = "2026-03-01T10:00:00Z"});
  }
  // A scratch folder that cannot be made would give a warning if the
  // database were opened.
  f.a.TmpDir = f.dir.Join("missing/parent/scratch");
  Result<DiscoverResult> later = f.a.Discover(Context(), Time::FromUnix(4'000'000'000));
  ASSERT_OK(later);
  EXPECT_TRUE(later->Sessions.empty());
  EXPECT_TRUE(later->Warnings.empty());
  EXPECT_FALSE(Stat(f.dir.Join("missing")));
  f.a.TmpDir = f.tmp;
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  Result<DiscoverResult> stopped = f.a.Discover(ctx, Time());
  EXPECT_TRUE(!stopped || stopped->Err);
}

// summaries: every row, NULL texts read as empty, an old schema without
// status and killed, and a cache that holds while the files are unchanged.
TEST(Summaries, EveryRowCachedBySignature) {
  Fixture f;
  SummaryDB db(f.root);
  db.Add({.id = "Top", .title = std::nullopt, .modified = "2026-03-01T10:00:00Z", .uris = std::nullopt,
          .agent = std::nullopt, .status = std::string(kIdleStatus), .killed = 1});
  db.Add({.id = "sub", .modified = "2026-03-01T11:00:00Z", .uris = Uris("file:///w"), .parent = "Top"});
  std::vector<SummaryRow> rows = summaries(Context(), f.root, f.tmp);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "Top");
  EXPECT_EQ(rows[0].title, "");
  EXPECT_TRUE(rows[0].killed);
  EXPECT_FALSE(rows[1].killed);
  EXPECT_EQ(rows[1].cwd, "/w");
  EXPECT_EQ(rows[1].parent, "Top");
  // Unchanged files: the cache answers, even without a scratch folder.
  EXPECT_EQ(summaries(Context(), f.root, "").size(), 2u);
  db.Add({.id = "third", .modified = "2026-03-01T12:00:00Z"});
  EXPECT_EQ(summaries(Context(), f.root, "").size(), 0u);
  EXPECT_EQ(summaries(Context(), f.root, f.tmp).size(), 3u);

  std::optional<SummaryRow> row = f.a.summaryRowOf("TOP");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->id, "Top");
  EXPECT_TRUE(row->idleAfter(Time::FromUnix(1772359200)));
  EXPECT_FALSE(row->idleAfter(Time::FromUnix(1772359201)));
  EXPECT_FALSE(row->idleAfter(Time()));

  Fixture old;
  SummaryDB odb(old.root, /*old_schema=*/true);
  odb.Add({.id = "o", .modified = "2026-03-01T10:00:00Z"});
  std::vector<SummaryRow> orows = summaries(Context(), old.root, old.tmp);
  ASSERT_EQ(orows.size(), 1u);
  EXPECT_EQ(orows[0].status, "");
  EXPECT_FALSE(orows[0].killed);
  EXPECT_TRUE(summaries(Context(), old.dir.Join("nowhere"), old.tmp).empty());
}

// The signature and the workspace folder, exactly.
TEST(Summaries, SignatureAndWorkspaceFolder) {
  ScopedTempDir dir;
  const std::string db = dir.Join("s.db");
  EXPECT_EQ(fileSig(db), ";;");
  ASSERT_OK(WriteFileAtomic(db, "abc", 0644));
  timespec ts[2] = {{1700000000, 5}, {1700000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, db.c_str(), ts, 0), 0);
  EXPECT_EQ(fileSig(db), "1700000000000000005:3;;");

  const std::vector<std::pair<std::string, std::string>> good = {
      {"", ""}, {"  ", ""}, {"[]", ""}, {Uris("file:///Users/dev/app"), "/Users/dev/app"},
      {Uris("file:///C:/src/app"), "C:/src/app"}, {Uris("file://host/srv/a%23b"), "/srv/a#b"},
      {R"(["file:///a","file:///b"])", "/a"},
  };
  for (const auto& [in, want] : good) {
    Result<std::string> got = firstWorkspace(in);
    ASSERT_OK(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  for (std::string_view bad : {"{}", "[1]", "nope", R"(["file:///a%zz"])", R"(["http://x/y"])", R"([":x"])"}) {
    EXPECT_FALSE(firstWorkspace(bad)) << bad;
  }
  EXPECT_EQ(firstWorkspace(R"(["http://x/y"])").error().message(), "unexpected scheme \"http\"");
  EXPECT_TRUE(noTime("0001-01-01 00:00:00+00:00"));
  EXPECT_TRUE(noTime("0001-01-01Tgarbage"));
  EXPECT_TRUE(noTime(" "));
  EXPECT_FALSE(noTime("soon"));
}

}  // namespace
}  // namespace keplo::agents::agy
