#include "memory/cache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"
#include "json/scan.h"

namespace keplo::memory {
namespace {

// A stand-in line parser: {"c":id,"n":name,"t":seconds} is a call of the
// engram tool name n; {"r":id,"e":true} a result; other lines are nothing.
// Results are decoded only for waiting ids, as the agents' parsers do.
int cacheParsed = 0;
void cacheParse(std::string_view line, agents::CallRecorder& rec) {
  cacheParsed++;
  Result<std::vector<json::Member>> ms = json::Members(line);
  if (!ms) return;
  std::string c, n, r;
  bool c_set = false, e = false;
  int64_t t = 0;
  for (const json::Member& m : *ms) {
    std::string k = json::Unquote(m.key.text).value_or(std::string());
    if (k == "c") c = json::Unquote(m.value.text).value_or(std::string()), c_set = true;
    if (k == "n") n = json::Unquote(m.value.text).value_or(std::string());
    if (k == "r") r = json::Unquote(m.value.text).value_or(std::string());
    if (k == "e") e = m.value.kind == json::Kind::kTrue;
    if (k == "t") t = std::stoll(std::string(m.value.text));
  }
  if (c_set) {
    agents::CallEvent ev;
    ev.ID = c;
    ev.Name = "mcp__engram__" + n;
    ev.At = Time::FromUnix(1700000000 + t);
    rec.Call(ev);
  } else if (!r.empty() && rec.Waiting(r)) {
    rec.Result({r, e});
  }
}

std::string cacheCall(std::string_view id, int t, std::string_view tool = "mem_save") {
  return "{\"c\":\"" + std::string(id) + "\",\"n\":\"" + std::string(tool) + "\",\"t\":" + std::to_string(t) + "}\n";
}

void cacheAppend(const std::string& f, std::string_view text) {
  std::string old = ReadFile(f).value_or("");
  ASSERT_OK(WriteFileAtomic(f, old + std::string(text), 0600));
}

std::vector<std::string> cacheStatuses(const std::vector<Call>& calls) {
  std::vector<std::string> out;
  for (const Call& c : calls) out.push_back(c.CallID + "=" + c.status);
  return out;
}

class MemoryCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(tmp_.error());
    agents::SetSnapshotDir("");
    file_ = tmp_.Join("t.jsonl");
    cacheParsed = 0;
  }
  void TearDown() override { agents::SetSnapshotDir(""); }
  std::vector<Call> Read(Cache& c, const Classifier& cl, bool results = true) {
    return c.Read({{file_, ""}}, cacheParse, cl, results);
  }
  ScopedTempDir tmp_;
  std::string file_;
  Classifier cl_{"claude", "/h/.claude", {}};
};

TEST_F(MemoryCacheTest, IncrementalReads) {
  Cache c;
  cacheAppend(file_, cacheCall("a", 1) + cacheCall("b", 2, "mem_search") + "{\"x\":1}\n" + cacheCall("", 3));
  EXPECT_EQ(cacheStatuses(Read(c, cl_)), (std::vector<std::string>{"=unknown", "b=pending", "a=pending"}));
  EXPECT_EQ(cacheParsed, 4);
  // Unchanged: not opened, same calls.
  EXPECT_EQ(Read(c, cl_).size(), 3u);
  EXPECT_EQ(cacheParsed, 4);
  // Two new lines: only they are parsed, and a result settles a call; an
  // unfinished last line waits for its end.
  cacheAppend(file_, "{\"r\":\"a\",\"e\":true}\n{\"r\":\"b\"}\n{\"r\":\"zz\"");
  EXPECT_EQ(cacheStatuses(Read(c, cl_)), (std::vector<std::string>{"=unknown", "b=ok", "a=error"}));
  EXPECT_EQ(cacheParsed, 6);
  cacheAppend(file_, "}\n");
  Read(c, cl_);
  EXPECT_EQ(cacheParsed, 7);

  // A shrink starts over.
  ASSERT_OK(WriteFileAtomic(file_, cacheCall("n", 5), 0600));
  EXPECT_EQ(cacheStatuses(Read(c, cl_)), (std::vector<std::string>{"n=pending"}));
  // Same size, new time: read anew.
  ASSERT_OK(WriteFileAtomic(file_, cacheCall("m", 5), 0600));
  struct timespec ts[2] = {{2000000000, 0}, {2000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file_.c_str(), ts, 0), 0);
  EXPECT_EQ(cacheStatuses(Read(c, cl_)), (std::vector<std::string>{"m=pending"}));
  // A new classifier key reads from the start; an agent without results
  // gives unknown.
  Classifier other("claude", "/h/.claude", {{"x", "engram"}});
  int before = cacheParsed;
  EXPECT_EQ(cacheStatuses(Read(c, other, false)), (std::vector<std::string>{"m=unknown"}));
  EXPECT_EQ(cacheParsed, before + 1);
  // A grown file that no longer begins as it did is read from its start.
  ASSERT_OK(WriteFileAtomic(file_, cacheCall("q", 5) + cacheCall("r", 6), 0600));
  EXPECT_EQ(cacheStatuses(Read(c, other, false)), (std::vector<std::string>{"r=unknown", "q=unknown"}));

  EXPECT_EQ(c.Reset(), 1u);
  EXPECT_EQ(c.Reset(), 0u);
}

TEST_F(MemoryCacheTest, Limits) {
  Cache c;
  std::string text;
  // The same id twice, answered with an error: both calls turn to error.
  text += cacheCall("dup", 0) + cacheCall("dup", 0);
  for (int i = 1; i <= 498; i++) text += cacheCall("id" + std::to_string(i), i);
  cacheAppend(file_, text);
  std::vector<Call> calls = Read(c, cl_);
  ASSERT_EQ(calls.size(), 500u);
  // The 501st call drops the oldest (one "dup") and shifts the positions.
  cacheAppend(file_, cacheCall("last", 600) + "{\"r\":\"dup\",\"e\":true}\n{\"r\":\"id7\"}\n");
  calls = Read(c, cl_);
  ASSERT_EQ(calls.size(), 500u);
  EXPECT_EQ(calls.front().CallID, "last");
  EXPECT_EQ(calls.back().CallID, "dup");
  EXPECT_EQ(calls.back().status, "error");
  auto id7 = std::find_if(calls.begin(), calls.end(), [](const Call& x) { return x.CallID == "id7"; });
  ASSERT_NE(id7, calls.end());
  EXPECT_EQ(id7->status, "ok");

  // The 1,025th waiting id forgets the oldest, which stays pending for good.
  std::string many;
  for (int i = 0; i < 1025; i++) many += cacheCall("w" + std::to_string(i), 1000 + i, "mem_stats");
  std::string f2 = tmp_.Join("many.jsonl");
  cacheAppend(f2, many + "{\"r\":\"w0\"}\n{\"r\":\"w1024\"}\n");
  calls = c.Read({{f2, "sub"}}, cacheParse, cl_, true);
  ASSERT_EQ(calls.size(), 500u);
  EXPECT_EQ(calls.front().CallID, "w1024");
  EXPECT_EQ(calls.front().status, "ok");
  EXPECT_EQ(calls.front().SubagentID, "sub");
}

TEST_F(MemoryCacheTest, LeastRecentlyUsedFilesGo) {
  Cache c;
  for (int i = 0; i < 513; i++) {
    std::string f = tmp_.Join("f" + std::to_string(i));
    ASSERT_OK(WriteFileAtomic(f, cacheCall("a", 1), 0600));
    c.Read({{f, ""}}, cacheParse, cl_, true);
  }
  int before = cacheParsed;
  c.Read({{tmp_.Join("f1"), ""}}, cacheParse, cl_, true);  // still held
  EXPECT_EQ(cacheParsed, before);
  c.Read({{tmp_.Join("f0"), ""}}, cacheParse, cl_, true);  // dropped: read anew
  EXPECT_EQ(cacheParsed, before + 1);
  EXPECT_EQ(c.Reset(), 512u);
}

TEST_F(MemoryCacheTest, SnapshotRoundTrip) {
  agents::SetSnapshotDir(tmp_.Join("cache"));
  cacheAppend(file_, cacheCall("a", 1) + cacheCall("b", 2));
  std::string empty = tmp_.Join("empty.jsonl");
  ASSERT_OK(WriteFileAtomic(empty, "", 0600));
  std::vector<Call> first;
  {
    Cache c;
    c.PersistIn(std::make_shared<agents::Snapshot>("memory", 1));
    first = Read(c, cl_);
    c.Read({{empty, ""}}, cacheParse, cl_, true);
    Result<bool> saved = c.SaveSnapshot();
    ASSERT_OK(saved);
    EXPECT_TRUE(*saved);
    saved = c.SaveSnapshot();  // nothing new
    ASSERT_OK(saved);
    EXPECT_FALSE(*saved);
  }
  Cache c;
  c.PersistIn(std::make_shared<agents::Snapshot>("memory", 1));
  cacheAppend(file_, "{\"r\":\"a\"}\n");
  cacheParsed = 0;
  std::vector<Call> again = Read(c, cl_);
  EXPECT_EQ(cacheParsed, 1);  // read on from the saved offset
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0], first[0]);
  EXPECT_EQ(again[1].status, "ok");
  EXPECT_EQ(again[1].At.Offset(), first[1].At.Offset());
  EXPECT_EQ(c.Reset(), 1u);  // the empty file was not saved

  Cache bare;
  Result<bool> none = bare.SaveSnapshot();
  ASSERT_OK(none);
  EXPECT_FALSE(*none);
}

TEST_F(MemoryCacheTest, SnapshotHeadChanged) {
  agents::SetSnapshotDir(tmp_.Join("cache"));
  cacheAppend(file_, cacheCall("a", 1));
  {
    Cache c;
    c.PersistIn(std::make_shared<agents::Snapshot>("memory", 1));
    Read(c, cl_);
    ASSERT_OK(c.SaveSnapshot());
  }
  ASSERT_OK(WriteFileAtomic(file_, cacheCall("z", 1) + cacheCall("y", 2), 0600));
  Cache c;
  c.PersistIn(std::make_shared<agents::Snapshot>("memory", 1));
  cacheParsed = 0;
  EXPECT_EQ(cacheStatuses(Read(c, cl_)), (std::vector<std::string>{"y=pending", "z=pending"}));
  EXPECT_EQ(cacheParsed, 2);
}

}  // namespace
}  // namespace keplo::memory
