#include "agents/audit/artifacts.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/testing.h"

namespace keplo::agents::audit {
namespace {

std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> f;
  size_t start = 0;
  while (true) {
    size_t bar = line.find('|', start);
    f.emplace_back(line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) return f;
    start = bar + 1;
  }
}

// A transcript line of these tests: "call|id|kind|tool|path|seconds" or
// "result|id|error|path|url|title|writekind". Results of calls that no
// longer wait are not decoded, as a real parser would skip them.
int decoded = 0;
void Parse(std::string_view line, ArtifactRecorder& rec) {
  std::vector<std::string> f = fields(line);
  if (f[0] == "call" && f.size() == 6) {
    rec.Call({.CallID = f[1], .Kind = f[2], .Tool = f[3], .Path = f[4], .At = Time::FromUnix(std::stoll(f[5]))});
  } else if (f[0] == "result" && f.size() == 7 && rec.Waiting(f[1])) {
    decoded++;
    rec.Result({.CallID = f[1], .IsError = f[2] == "error", .WriteKind = f[6], .URL = f[4], .Title = f[5],
                .Path = f[3]});
  }
}

class ArtifactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(tmp_.error());
    SetSnapshotDir("");
    decoded = 0;
  }
  void TearDown() override { SetSnapshotDir(""); }

  std::string File(std::string_view name) { return tmp_.Join(name); }
  void Append(std::string_view name, std::string_view text) {
    auto fd = OpenFile(File(name), O_WRONLY | O_APPEND | O_CREAT, 0600);
    ASSERT_OK(fd);
    ASSERT_OK(WriteAll(fd->get(), text));
  }
  std::vector<ArtifactHit> Read(ArtifactCache& c, std::vector<ArtifactFileRef> refs = {}) {
    if (refs.empty()) refs = {{File("t.jsonl"), ""}};
    return c.Read(refs, Parse);
  }
  // "id:path" of each hit, in order.
  static std::vector<std::string> Ids(const std::vector<ArtifactHit>& hits) {
    std::vector<std::string> out;
    for (const ArtifactHit& h : hits) out.push_back(h.CallID + ":" + h.Path + (h.Failed ? "!" : ""));
    return out;
  }

  ScopedTempDir tmp_;
};

TEST_F(ArtifactsTest, CallsAndResults) {
  ArtifactCache c;
  Append("t.jsonl",
         "call|w1|file|Write|/w/a//b/../c.txt|10\n"
         "call|s1|image|Screenshot||20\n"       // path only in its result
         "call|p1|published|Publish||30\n"      // listed at once
         "call|r1|file|Write|rel/x.txt|40\n"    // relative: never listed
         "call|o1|other|Tool||50\n");           // path-less other kind: ignored
  EXPECT_EQ(Ids(Read(c)), (std::vector<std::string>{"p1:", "w1:/w/a/c.txt"}));

  Append("t.jsonl",
         "result|s1||/shots//one.png|||\n"
         "result|p1|||https://example.test/p|A page|\n"
         "result|w1|error||||created\n"
         "result|zz|||||\n");  // not waiting: not decoded
  std::vector<ArtifactHit> hits = Read(c);
  EXPECT_EQ(Ids(hits), (std::vector<std::string>{"p1:", "s1:/shots/one.png", "w1:/w/a/c.txt!"}));
  EXPECT_EQ(hits[0].URL, "https://example.test/p");
  EXPECT_EQ(hits[0].Title, "A page");
  EXPECT_EQ(hits[2].WriteKind, "created");
  EXPECT_EQ(decoded, 3);

  // An unchanged file is not read again; a second result changes nothing.
  Append("t.jsonl", "result|w1|||||overwritten\n");
  EXPECT_EQ(Read(c)[2].WriteKind, "created");
}

TEST_F(ArtifactsTest, TheOldestHitGivesWayAndItsResultIsIgnored) {
  ArtifactCache c;
  std::string text;
  for (int i = 0; i <= 200; i++) text += Sprintf("call|c%d|file|Write|/w/f%d|%d\n", i, i, 1000 + i);
  Append("t.jsonl", text);
  std::vector<ArtifactHit> hits = Read(c);
  ASSERT_EQ(hits.size(), 200u);
  EXPECT_EQ(hits.front().CallID, "c200");
  EXPECT_EQ(hits.back().CallID, "c1");
  Append("t.jsonl", "result|c0|error||||\nresult|c1|error||||\n");
  hits = Read(c);
  EXPECT_EQ(decoded, 1);
  EXPECT_TRUE(hits.back().Failed);
}

TEST_F(ArtifactsTest, OrderAcrossReferences) {
  ArtifactCache c;
  Append("a.jsonl", "call|a1|file|Write|/w/a1|10\ncall|a2|file|Write|/w/a2|10\n");
  Append("b.jsonl", "call|b1|file|Write|/w/b1|10\ncall|b2|file|Write|/w/b2|20\n");
  std::vector<ArtifactHit> hits =
      c.Read({{File("a.jsonl"), ""}, {File("b.jsonl"), "sub-1"}, {File("a.jsonl"), "again"}}, Parse);
  EXPECT_EQ(Ids(hits), (std::vector<std::string>{"b2:/w/b2", "a1:/w/a1", "a2:/w/a2", "b1:/w/b1", "a1:/w/a1",
                                                 "a2:/w/a2"}));
  EXPECT_EQ(hits[0].SubagentID, "sub-1");
  EXPECT_EQ(hits[1].SubagentID, "");
  EXPECT_EQ(hits[4].SubagentID, "again");
  // Missing and non-regular files give nothing.
  EXPECT_TRUE(c.Read({{File("missing"), ""}, {tmp_.path(), ""}, {"", ""}}, Parse).empty());
}

TEST_F(ArtifactsTest, ARewrittenFileIsReadAgain) {
  ArtifactCache c;
  Append("t.jsonl", "call|a|file|Write|/w/a|10\ncall|b|file|Write|/w/b|20\n");
  EXPECT_EQ(Read(c).size(), 2u);
  ASSERT_OK(WriteFileAtomic(File("t.jsonl"), "call|x|file|Write|/w/x|30\n", 0600));
  EXPECT_EQ(Ids(Read(c)), (std::vector<std::string>{"x:/w/x"}));
  EXPECT_EQ(c.Reset(), 1u);
}

TEST_F(ArtifactsTest, SnapshotRoundTrip) {
  SetSnapshotDir(tmp_.Join("cache"));
  Append("t.jsonl", "call|s1|image|Screenshot||10\ncall|w1|file|Write|/w/a|20\n");
  {
    ArtifactCache c;
    c.PersistIn(std::make_shared<Snapshot>("artifacts", 1));
    EXPECT_EQ(Read(c).size(), 1u);
    Result<bool> saved = c.SaveSnapshot();
    ASSERT_OK(saved);
    EXPECT_TRUE(*saved);
    saved = c.SaveSnapshot();
    ASSERT_OK(saved);
    EXPECT_FALSE(*saved);
  }
  // After a restart the scan continues at its offset: the screenshot's
  // result made after the restart still reaches its hit.
  Append("t.jsonl", "result|s1||/shots/s.png|||\n");
  ArtifactCache c;
  c.PersistIn(std::make_shared<Snapshot>("artifacts", 1));
  EXPECT_EQ(Ids(Read(c)), (std::vector<std::string>{"w1:/w/a", "s1:/shots/s.png"}));
  EXPECT_EQ(decoded, 1);

  // No snapshot attached: nothing saved, no error.
  ArtifactCache bare;
  Result<bool> saved = bare.SaveSnapshot();
  ASSERT_OK(saved);
  EXPECT_FALSE(*saved);
}

}  // namespace
}  // namespace keplo::agents::audit
