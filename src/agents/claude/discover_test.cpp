#include "agents/claude/discover.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "agents/claude/adapter.h"
#include "agents/claude/foldcache.h"
#include "base/files.h"
#include "base/testing.h"

namespace keplo::agents::claude {
namespace {

using Json = nlohmann::json;

std::string Lines(const std::vector<Json>& lines) {
  std::string out;
  for (const Json& l : lines) out += l.dump() + "\n";
  return out;
}

Json Msg(std::string type, std::string ts, Json extra = Json::object()) {
  Json l = {{"type", type}, {"timestamp", ts}};
  l.update(extra);
  return l;
}

Json Reply(std::string id, std::string model, int64_t out, std::string ts = "2026-01-01T10:00:00Z", int64_t in = 1) {
  Json message = {{"model", model}, {"usage", {{"input_tokens", in}, {"output_tokens", out}}}};
  if (!id.empty()) message["id"] = id;
  return Msg("assistant", ts, {{"message", message}});
}

class Root : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    root_ = dir_.Join("root");
    a_.Root = root_;
  }
  std::string Write(const std::string& rel, std::string_view text) {
    const std::string p = root_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    EXPECT_OK(WriteFileAtomic(p, text, 0600));
    return p;
  }
  static void SetMtime(const std::string& p, Time t) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = t.Unix();
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
  DiscoverResult Discover(Time since = Time()) {
    Result<DiscoverResult> r = a_.Discover(Background(), since);
    EXPECT_OK(r);
    return r ? *r : DiscoverResult{};
  }
  ScopedTempDir dir_;
  std::string root_;
  Adapter a_;
};

constexpr std::string_view kA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr std::string_view kB = "bbbbbbbb-0000-4000-8000-000000000002";

TEST_F(Root, DiscoveryFacts) {
  Write("projects/-p/" + std::string(kA) + ".jsonl",
        Lines({Msg("user", "2026-01-01T10:00:00Z",
                   {{"sessionId", kA}, {"cwd", "/p"}, {"version", "2.1.1"}, {"entrypoint", "cli"}}),
               Msg("ai-title", "2026-01-01T10:00:01Z", {{"aiTitle", "AI title"}}),
               Msg("custom-title", "2026-01-01T10:00:02Z", {{"customTitle", "Mine"}, {"sessionId", "other"}}),
               Msg("ai-title", "2026-01-01T10:00:03Z", {{"aiTitle", "Later AI"}}),
               Reply("m1", "claude-opus-4", 5, "2026-01-01T10:05:00Z"),
               Reply("m2", "<synthetic>", 0, "2026-01-01T10:06:00Z"),
               Msg("user", "2026-01-01T09:00:00Z", {{"version", "2.1.2"}, {"entrypoint", "sdk-ts"}}),
               Msg("user", "not a time")}));
  DiscoverResult r = Discover();
  ASSERT_EQ(r.Sessions.size(), 1u);
  const DiscoveredSession& s = r.Sessions[0];
  EXPECT_EQ(s.Agent, "claude");
  EXPECT_EQ(s.NativeID, kA);
  EXPECT_EQ(s.Cwd, "/p");
  EXPECT_EQ(s.AgentVersion, "2.1.2");
  EXPECT_EQ(s.Title, "Mine") << "a custom title wins over AI titles before and after it";
  EXPECT_EQ(s.Model, "claude-opus-4");
  EXPECT_EQ(s.StartedAt.FormatRFC3339(), "2026-01-01T09:00:00Z");
  EXPECT_EQ(s.LastActivityAt.FormatRFC3339(), "2026-01-01T10:06:00Z");
  EXPECT_TRUE(r.Warnings.empty());
}

TEST_F(Root, TitlesIdsAndHeadless) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<Json> lines;
    std::string id;     // expected id; "-" for no session
    std::string title;  // expected title
    std::string warning;
  };
  const std::string upper = "AAAAAAAA-0000-4000-8000-00000000000A";
  const Case cases[] = {
      {"custom after ai",
       "c1",
       {Msg("ai-title", "", {{"aiTitle", "AI"}, {"sessionId", "s1"}}),
        Msg("custom-title", "", {{"customTitle", "Custom"}})},
       "s1",
       "Custom",
       ""},
      {"ai after custom",
       "c2",
       {Msg("custom-title", "", {{"customTitle", "Custom"}, {"sessionId", "s2"}}),
        Msg("ai-title", "", {{"aiTitle", "AI"}})},
       "s2",
       "Custom",
       ""},
      {"empty custom lets ai show",
       "c3",
       {Msg("ai-title", "", {{"aiTitle", "AI"}, {"sessionId", "s3"}}), Msg("custom-title", "", {{"customTitle", "C"}}),
        Msg("custom-title", "", {{"customTitle", ""}})},
       "s3",
       "AI",
       ""},
      {"headless", "h1", {Msg("user", "", {{"entrypoint", "sdk-cli"}, {"sessionId", "h"}})}, "-", "", ""},
      {"later sdk entrypoint",
       "h2",
       {Msg("user", "", {{"entrypoint", ""}, {"sessionId", "h2"}}), Msg("user", "", {{"entrypoint", "cli"}}),
        Msg("user", "", {{"entrypoint", "sdk-x"}})},
       "h2",
       "",
       ""},
      {"uuid file name", upper, {Msg("user", "")}, upper, "", ""},
      {"braced file name", "{" + std::string(kB) + "}", {Msg("user", "")}, "{" + std::string(kB) + "}", "", ""},
      {"plain file name", "notes", {Msg("user", "")}, "-", "", "no session id"},
      {"first id wins",
       std::string(kB),
       {Msg("user", "", {{"sessionId", "first"}}), Msg("user", "", {{"sessionId", "x"}})},
       "first",
       "",
       ""},
  };
  for (const Case& c : cases) {
    const std::string path = Write("projects/-t/" + c.file + ".jsonl", Lines(c.lines));
    ParsedTranscript t = parseTranscript(path);
    if (c.id == "-") {
      EXPECT_FALSE(t.session.has_value()) << c.name;
    } else {
      ASSERT_TRUE(t.session.has_value()) << c.name;
      EXPECT_EQ(t.session->NativeID, c.id) << c.name;
      EXPECT_EQ(t.session->Title, c.title) << c.name;
      EXPECT_EQ(t.session->TranscriptPath, path) << c.name;
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(t.warnings.empty()) << c.name;
    } else {
      ASSERT_EQ(t.warnings.size(), 1u) << c.name;
      EXPECT_EQ(t.warnings[0].Reason, c.warning) << c.name;
      EXPECT_EQ(t.warnings[0].Line, 0) << c.name;
    }
  }
}

TEST_F(Root, OrderSinceWarningsAndCancel) {
  const Time since = Time::FromUnix(1767268800);  // 2026-01-01T12:00:00Z
  auto one = [](std::string id, std::string ts) { return Lines({Msg("user", ts, {{"sessionId", id}})}); };
  Write("projects/-a/1.jsonl", one("b-late", "2026-01-02T00:00:00Z"));
  Write("projects/-a/2.jsonl", one("a-late", "2026-01-02T00:00:00Z"));
  Write("projects/-b/3.jsonl", one("newest", "2026-01-03T00:00:00Z"));
  Write("projects/-b/4.jsonl", Lines({Msg("user", "", {{"sessionId", "no-time"}})}));
  const std::string old_file = Write("projects/-c/5.jsonl", one("old", "2026-01-01T00:00:00Z"));
  SetMtime(old_file, since.Add(-std::chrono::hours(1)));
  const std::string stale_times = Write("projects/-c/6.jsonl", one("stale", "2026-01-01T00:00:00Z"));
  const std::string half = Write("projects/-d/7.jsonl", one("writing", "2026-01-02T00:00:00Z") + "{\"type\":\"us");
  Write("projects/-d/sub/8.jsonl", one("deeper", "2026-01-05T00:00:00Z"));

  DiscoverResult all = Discover();
  std::vector<std::string> ids;
  for (const DiscoveredSession& s : all.Sessions) ids.push_back(s.NativeID);
  EXPECT_EQ(ids, (std::vector<std::string>{"newest", "a-late", "b-late", "writing", "old", "stale", "no-time"}));
  ASSERT_EQ(all.Warnings.size(), 1u);
  EXPECT_EQ(all.Warnings[0].Path, half);
  EXPECT_EQ(all.Warnings[0].Line, 2);
  EXPECT_EQ(all.Warnings[0].Reason, "invalid JSON (truncated line?)");

  // With since: the old file is not even read, the stale one is read but left out.
  transcriptFolds().forget(old_file);
  transcriptFolds().forget(stale_times);
  DiscoverResult recent = Discover(since);
  ids.clear();
  for (const DiscoveredSession& s : recent.Sessions) ids.push_back(s.NativeID);
  EXPECT_EQ(ids, (std::vector<std::string>{"newest", "a-late", "b-late", "writing"}));
  EXPECT_FALSE(transcriptFolds().has(old_file));
  EXPECT_TRUE(transcriptFolds().has(stale_times));

  // A context that ended: what was found so far, and the context's error.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Result<DiscoverResult> stopped = a_.Discover(ctx, Time());
  ASSERT_OK(stopped);
  EXPECT_TRUE(Is(stopped->Err, ErrCanceled));
  EXPECT_TRUE(stopped->Sessions.empty());

  Adapter nowhere;
  nowhere.Root = dir_.Join("missing");
  Result<DiscoverResult> none = nowhere.Discover(Background(), Time());
  ASSERT_OK(none);
  EXPECT_TRUE(none->Sessions.empty() && none->Warnings.empty() && !none->Err);
}

// ---- Estimated usage ----

class Usage : public Root {
 protected:
  UsageReport Report(std::string_view id, std::string transcript = "") {
    Result<UsageReport> r =
        a_.Usage(Background(), KnownSession{.NativeID = std::string(id), .TranscriptPath = transcript});
    EXPECT_OK(r);
    return r ? *r : UsageReport{};
  }
  static std::string Show(const UsageReport& r) {
    std::string out;
    for (const UsageMessage& m : r.Messages) out += m.ID + "=" + std::to_string(m.Output) + "/" + m.Model + ";";
    return out;
  }
};

TEST_F(Usage, OneReplyCountsOnce) {
  const std::string id(kA);
  const std::string main =
      Write("projects/-p/" + id + ".jsonl",
            Lines({Reply("m1", "claude-opus-4", 10), Reply("m1", "claude-opus-4", 25), Reply("m1", "claude-opus-4", 25),
                   Reply("", "claude-opus-4", 3), Reply("", "claude-opus-4", 3), Reply("m2", "<synthetic>", 7),
                   Msg("user", "2026-01-01T11:00:00Z")}));
  Write("projects/-p/" + id + "/subagents/agent-x.jsonl",
        Lines({Reply("m1", "claude-haiku", 40), Reply("s1", "claude-haiku", 2)}));
  Write("projects/-p/" + id + "/subagents/workflows/wf_run-1/agent-w.jsonl", Lines({Reply("w1", "h", 1)}));
  Write("projects/-p/" + id + "/subagents/workflows/wf_/agent-a.jsonl", Lines({Reply("bad1", "h", 1)}));
  Write("projects/-p/" + id + "/subagents/workflows/wf_-x/agent-a.jsonl", Lines({Reply("bad2", "h", 1)}));
  Write("projects/-p/" + id + "/subagents/workflows/wf_a.b/agent-a.jsonl", Lines({Reply("bad3", "h", 1)}));
  Write("projects/-p/" + id + "/subagents/workflows/wf_" + std::string(65, 'a') + "/agent-a.jsonl",
        Lines({Reply("bad4", "h", 1)}));

  UsageReport r = Report(id);
  EXPECT_EQ(r.Kind, "estimate");
  EXPECT_EQ(r.Model, "claude-opus-4") << "a placeholder model never replaces the real one";
  EXPECT_EQ(Show(r), "m1=40/claude-opus-4;claude-line:" + id + ":" + id + ":4=3/claude-opus-4;claude-line:" + id + ":" +
                         id + ":5=3/claude-opus-4;m2=7/;s1=2/claude-haiku;w1=1/h;");
  EXPECT_EQ(r.OutputTokens, 40 + 3 + 3 + 7 + 2 + 1);
  EXPECT_EQ(r.InputTokens, 6);
  EXPECT_EQ(r.Messages[0].At.FormatRFC3339(), "2026-01-01T10:00:00Z");

  // The stored path is used as it is.
  EXPECT_EQ(Show(Report("other-id", main)).substr(0, 6), "m1=40/");
}

TEST_F(Usage, GrowRewriteAndVanish) {
  const std::string id(kB);
  const std::string main = Write("projects/-q/" + id + ".jsonl", Lines({Reply("m1", "o", 1), Reply("m2", "o", 2)}));
  const std::string sub = Write("projects/-q/" + id + "/subagents/a.jsonl", Lines({Reply("s1", "o", 5)}));
  UsageReport first = Report(id);
  EXPECT_EQ(Show(first), "m1=1/o;m2=2/o;s1=5/o;");

  // Grown: merged into the same list, earlier messages keep their place.
  {
    Result<UniqueFd> fd = OpenFile(main, O_WRONLY | O_APPEND);
    ASSERT_OK(fd);
    ASSERT_OK(WriteAll(fd->get(), Lines({Reply("m1", "o", 9), Reply("m3", "o", 3)})));
  }
  EXPECT_EQ(Show(Report(id)), "m1=9/o;m2=2/o;s1=5/o;m3=3/o;");
  EXPECT_EQ(Show(first), "m1=1/o;m2=2/o;s1=5/o;") << "a list handed out earlier is unchanged";

  // Rewritten from the start: rebuilt.
  Write("projects/-q/" + id + ".jsonl", Lines({Reply("n1", "o", 4)}));
  EXPECT_EQ(Show(Report(id)), "n1=4/o;s1=5/o;");
  // A subagent transcript that vanished: rebuilt without it.
  ASSERT_EQ(::unlink(sub.c_str()), 0);
  EXPECT_EQ(Show(Report(id)), "n1=4/o;");
}

TEST_F(Usage, NotFound) {
  for (std::string id : {"cccccccc-0000-4000-8000-000000000003", "*", "a/b", "[x]"}) {
    Result<UsageReport> r = a_.Usage(Background(), KnownSession{.NativeID = id});
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(Is(r.error(), ErrSessionFilesNotFound)) << id;
    EXPECT_EQ(r.error().message(), "claude " + id + ": agents: session files not found");
  }
  // A pattern character in the data root is taken literally.
  Adapter starred;
  starred.Root = dir_.Join("r*t");
  Write("projects/-p/" + std::string(kA) + ".jsonl", Lines({Reply("m", "o", 1)}));
  EXPECT_FALSE(starred.Usage(Background(), KnownSession{.NativeID = std::string(kA)}));
}

TEST_F(Usage, RegistryBounds) {
  const std::string main = Write("projects/-r/x.jsonl", Lines({Reply("m", "o", 1)}));
  auto key = [&](int i) { return "id" + std::to_string(i) + std::string(1, '\0') + main; };
  for (int i = 0; i < 65; i++) Report("id" + std::to_string(i), main);
  usageRegistryStats st = usageRegistry();
  EXPECT_EQ(st.keys.size(), 64u);
  EXPECT_EQ(st.keys.front(), key(64));
  EXPECT_TRUE(std::find(st.keys.begin(), st.keys.end(), key(0)) == st.keys.end());

  // Past 200000 booked messages the least recently used others go, never the
  // session just merged.
  std::string big;
  for (int i = 0; i < 120000; i++)
    big += "{\"type\":\"assistant\",\"message\":{\"id\":\"m" + std::to_string(i) +
           "\",\"usage\":{\"output_tokens\":1}}}\n";
  const std::string heavy = Write("projects/-r/big.jsonl", big);
  Report("big-1", heavy);
  Report("big-2", heavy);
  st = usageRegistry();
  EXPECT_EQ(st.keys.front(), "big-2" + std::string(1, '\0') + heavy);
  EXPECT_TRUE(std::find(st.keys.begin(), st.keys.end(), "big-1" + std::string(1, '\0') + heavy) == st.keys.end());
  EXPECT_LE(st.total, 200000);

  EXPECT_GT(DropFolds(), 0);
  EXPECT_TRUE(usageRegistry().keys.empty());
  EXPECT_EQ(usageFolds().size(), 0u);
}

}  // namespace
}  // namespace keplo::agents::claude
