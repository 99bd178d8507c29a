#include "ctxecon/tracker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"

namespace keplo::ctxecon {
namespace {

// A parser that records its lines; the facts count them and keep the last.
class trackerParser : public agents::ContextParser {
 public:
  agents::ContextFacts Facts() const override {
    agents::ContextFacts f;
    f.Used = static_cast<int64_t>(lines.size());
    if (!lines.empty()) f.LastReply = lines.back();
    return f;
  }
  void Line(int64_t pos, std::string_view line) override { lines.push_back(std::to_string(pos) + ":" + std::string(line)); }
  std::vector<std::string> lines;
};

// A source naming a fixed file list; it can keep parser state ("v1:" and the
// lines joined by '\n'; "v2:" decodes to a fresh parser, anything else fails).
class trackerSource : public agents::ContextSource, public agents::ContextParserKeeper {
 public:
  std::vector<agents::ContextFile> ContextFiles(const agents::KnownSession&) const override { return files; }
  std::unique_ptr<agents::ContextParser> NewContextParser(const agents::KnownSession&) const override {
    ++made;
    return std::make_unique<trackerParser>();
  }
  std::optional<std::string> ContextParserState(const agents::ContextParser& p) const override {
    const auto* tp = dynamic_cast<const trackerParser*>(&p);
    if (!tp) return std::nullopt;
    std::string s = "v1:";
    for (const auto& l : tp->lines) s += l + "\n";
    return s;
  }
  Result<std::unique_ptr<agents::ContextParser>> RestoreContextParser(const agents::KnownSession&,
                                                                      std::string_view state) const override {
    auto p = std::make_unique<trackerParser>();
    if (state.starts_with("v2:")) return std::unique_ptr<agents::ContextParser>(std::move(p));
    if (!state.starts_with("v1:")) return std::unexpected(Error::New("bad state"));
    state.remove_prefix(3);
    while (!state.empty()) {
      size_t nl = state.find('\n');
      p->lines.emplace_back(state.substr(0, nl));
      state.remove_prefix(nl + 1);
    }
    return std::unique_ptr<agents::ContextParser>(std::move(p));
  }
  std::vector<agents::ContextFile> files;
  mutable int made = 0;
};

class TrackerTest : public ::testing::Test {
 protected:
  void append(const std::string& name, std::string_view data) {
    std::ofstream(dir.Join(name), std::ios::app | std::ios::binary) << data;
  }
  void write(const std::string& name, std::string_view data) {
    std::ofstream(dir.Join(name), std::ios::trunc | std::ios::binary) << data;
  }
  // The lines the session's parser holds after a request.
  std::vector<std::string> lines(Tracker& t, const std::string& id = "s1") {
    std::vector<std::string> got;
    bool ran = t.With(id, src, {}, [&](const agents::ContextFacts& f) {
      got.assign(static_cast<size_t>(f.Used), "");
      if (f.Used > 0) got.back() = f.LastReply;
    });
    EXPECT_TRUE(ran);
    return got;
  }
  std::string last(Tracker& t, const std::string& id = "s1") {
    auto l = lines(t, id);
    return l.empty() ? "" : l.back();
  }
  size_t count(Tracker& t, const std::string& id = "s1") { return lines(t, id).size(); }

  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    src = std::make_shared<trackerSource>();
    src->files = {{dir.Join("main.jsonl"), false}};
  }

  ScopedTempDir dir;
  std::shared_ptr<trackerSource> src;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

TEST_F(TrackerTest, NoFilesRunsNothing) {
  Tracker t(clock);
  src->files.clear();
  bool ran = false;
  EXPECT_FALSE(t.With("s1", src, {}, [&](const agents::ContextFacts&) { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(t.size(), 0u);
}

TEST_F(TrackerTest, FeedsWholeLinesOnce) {
  Tracker t(clock);
  // A file that does not exist yet is waited for.
  EXPECT_EQ(count(t), 0u);
  append("main.jsonl", "one\n  \n\t\ntw");
  EXPECT_EQ(count(t), 1u);
  EXPECT_EQ(count(t), 1u);  // nothing new
  append("main.jsonl", "o  \nthree");
  auto l = lines(t);
  EXPECT_EQ(l.size(), 2u);
  EXPECT_EQ(l.back(), "0:two");
  append("main.jsonl", "\n");
  EXPECT_EQ(last(t), "0:three");
  EXPECT_EQ(src->made, 1);
}

TEST_F(TrackerTest, OversizedLineIsDroppedToItsNewline) {
  Tracker t(clock);
  std::string big(40 << 20, 'x');
  append("main.jsonl", "before\n" + big + "\nafter\n");
  auto l = lines(t);
  EXPECT_EQ(l.size(), 2u);
  EXPECT_EQ(l.back(), "0:after");
}

TEST_F(TrackerTest, WholeFilesUpToOneMiB) {
  src->files = {{dir.Join("whole.json"), true}};
  Tracker t(clock);
  write("whole.json", std::string(kWholeFileLimit, 'a'));
  EXPECT_EQ(count(t), 1u);
  write("whole.json", std::string(kWholeFileLimit + 1, 'b'));
  EXPECT_EQ(count(t), 1u);  // noted, not parsed
  EXPECT_EQ(last(t).size(), static_cast<size_t>(kWholeFileLimit) + 2);
  // Read again once it changes.
  write("whole.json", " small ");
  EXPECT_EQ(last(t), "0:small");
}

TEST_F(TrackerTest, StartsOverWhenAFileIsCutReplacedOrGone) {
  src->files = {{dir.Join("main.jsonl"), false}, {dir.Join("side.jsonl"), false}};
  append("main.jsonl", "a\nb\n");
  append("side.jsonl", "s\n");
  struct tc {
    const char* name;
    std::function<void()> change;
    size_t want;  // lines after the change: read again from the start
  };
  const std::vector<tc> cases = {
      {"cut below the offset", [&] { write("main.jsonl", "a\n"); }, 2},
      {"first bytes changed", [&] { write("main.jsonl", "X\nb\nc\n"); }, 4},
      {"consumed file deleted", [&] { ::unlink(dir.Join("main.jsonl").c_str()); }, 1},
  };
  for (const tc& c : cases) {
    Tracker t(clock);
    write("main.jsonl", "a\nb\n");
    EXPECT_EQ(count(t), 3u) << c.name;
    int made = src->made;
    c.change();
    EXPECT_EQ(count(t), c.want) << c.name;
    EXPECT_EQ(src->made, made + 1) << c.name;
  }
}

TEST_F(TrackerTest, EvictsTheLeastRecentlyUsed) {
  append("main.jsonl", "a\n");
  Tracker t(clock);
  for (int i = 0; i < 64; ++i) {
    clock->Advance(std::chrono::seconds(1));
    lines(t, "s" + std::to_string(i));
  }
  clock->Advance(std::chrono::seconds(1));
  lines(t, "s0");  // s1 is now the oldest
  EXPECT_EQ(t.size(), 64u);
  int made = src->made;
  // The 65th session is never the one evicted, even when the clock stands
  // still and its own use is the oldest tie.
  lines(t, "s64");
  EXPECT_EQ(t.size(), 64u);
  lines(t, "s0");
  lines(t, "s64");
  EXPECT_EQ(src->made, made + 1);
  lines(t, "s1");
  EXPECT_EQ(src->made, made + 2);  // s1 was evicted and starts afresh
}

class TrackerSnapshotTest : public TrackerTest {
 protected:
  void SetUp() override {
    TrackerTest::SetUp();
    agents::SetSnapshotDir(dir.Join("snap"));
    ASSERT_EQ(::mkdir(dir.Join("snap").c_str(), 0700), 0);
  }
  void TearDown() override { agents::SetSnapshotDir(""); }
};

TEST_F(TrackerSnapshotTest, ResumesAtTheSavedOffsets) {
  append("main.jsonl", "a\nb\npart");
  {
    agents::Snapshot snap(std::string(kSnapshotName), kSnapshotVersion);
    Tracker t(clock);
    t.PersistIn(&snap);
    EXPECT_EQ(count(t), 2u);
    Result<bool> saved = t.SaveSnapshot();
    ASSERT_TRUE(saved);
    EXPECT_TRUE(*saved);
    // No change since: nothing written.
    saved = t.SaveSnapshot();
    ASSERT_TRUE(saved);
    EXPECT_FALSE(*saved);
    struct stat st {};
    ASSERT_EQ(::stat(snap.file(dir.Join("snap")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  append("main.jsonl", "ial\nc\n");
  agents::Snapshot snap(std::string(kSnapshotName), kSnapshotVersion);
  Tracker t(clock);
  t.PersistIn(&snap);
  int made = src->made;
  auto l = lines(t);
  EXPECT_EQ(src->made, made);  // restored, not made afresh
  ASSERT_EQ(l.size(), 4u);     // a, b from the state, then "partial" whole and c
  EXPECT_EQ(l.back(), "0:c");
}

TEST_F(TrackerSnapshotTest, RecordsThatNoLongerFitAreDropped) {
  append("main.jsonl", "a\n");
  {
    agents::Snapshot snap(std::string(kSnapshotName), kSnapshotVersion);
    Tracker t(clock);
    t.PersistIn(&snap);
    for (int i = 0; i < 100; ++i) {
      clock->Advance(std::chrono::seconds(1));
      lines(t, "s" + std::to_string(i));
    }
    ASSERT_TRUE(t.SaveSnapshot());
  }
  // The newest 64 were saved (s36..s99); the file list changed for s99.
  agents::Snapshot snap(std::string(kSnapshotName), kSnapshotVersion);
  Tracker t(clock);
  t.PersistIn(&snap);
  int made = src->made;
  lines(t, "s50");
  EXPECT_EQ(src->made, made);
  lines(t, "s10");  // not in the snapshot
  EXPECT_EQ(src->made, made + 1);
  src->files.push_back({dir.Join("other.jsonl"), false});
  EXPECT_EQ(count(t, "s99"), 1u);
  EXPECT_EQ(src->made, made + 2);
}

TEST_F(TrackerSnapshotTest, DamagedStreamKeepsEarlierRecords) {
  append("main.jsonl", "a\n");
  agents::Snapshot first(std::string(kSnapshotName), kSnapshotVersion);
  {
    Tracker t(clock);
    t.PersistIn(&first);
    lines(t, "s1");
    clock->Advance(std::chrono::seconds(1));
    lines(t, "s2");
    ASSERT_TRUE(t.SaveSnapshot());
  }
  // Cut the file inside the last record (s1 is written last: oldest use).
  std::string path = first.file(dir.Join("snap"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_EQ(::truncate(path.c_str(), st.st_size - 5), 0);
  agents::Snapshot snap(std::string(kSnapshotName), kSnapshotVersion);
  Tracker t(clock);
  t.PersistIn(&snap);
  int made = src->made;
  lines(t, "s2");
  EXPECT_EQ(src->made, made);
  lines(t, "s1");
  EXPECT_EQ(src->made, made + 1);
}

TEST_F(TrackerSnapshotTest, FailedSaveKeepsTheChangedMark) {
  append("main.jsonl", "a\n");
  agents::Snapshot snap(std::string(kSnapshotName), kSnapshotVersion);
  Tracker t(clock);
  EXPECT_FALSE(*t.SaveSnapshot());  // none attached
  t.PersistIn(&snap);
  lines(t);
  // A folder that cannot be made: its parent is a file.
  write("blocker", "x");
  agents::SetSnapshotDir(dir.Join("blocker/snap"));
  Result<bool> saved = t.SaveSnapshot();
  EXPECT_FALSE(saved && *saved);
  EXPECT_TRUE(snap.dirty());
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos);
  }
}

}  // namespace
}  // namespace keplo::ctxecon
