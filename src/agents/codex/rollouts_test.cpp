#include "agents/codex/rollouts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "agents/codex/adapter.h"
#include "agents/times.h"
#include "base/files.h"
#include "base/testing.h"

namespace keplo::agents::codex {
namespace {

using nlohmann::ordered_json;

// Writes rollouts the way the Codex CLI lays them out under a data root.
class RolloutWriter {
 public:
  explicit RolloutWriter(std::string root) : root_(std::move(root)) {}

  // sessions/YYYY/MM/DD/rollout-<day>T<time>-<id>.jsonl, or archived_sessions/...
  std::string Path(std::string_view day, std::string_view time, std::string_view id, bool archived = false) const {
    std::string dir = root_ + (archived ? "/archived_sessions"
                                        : "/sessions/" + std::string(day.substr(0, 4)) + "/" +
                                              std::string(day.substr(5, 2)) + "/" + std::string(day.substr(8, 2)));
    std::filesystem::create_directories(dir);
    return dir + "/rollout-" + std::string(day) + "T" + std::string(time) + "-" + std::string(id) + ".jsonl";
  }
  static std::string Meta(std::string_view at, ordered_json payload) {
    return ordered_json{{"timestamp", at}, {"type", "session_meta"}, {"payload", std::move(payload)}}.dump() + "\n";
  }
  static std::string Context(std::string_view at, std::string_view cwd, std::string_view model) {
    return ordered_json{{"timestamp", at}, {"type", "turn_context"}, {"payload", {{"cwd", cwd}, {"model", model}}}}.dump() +
           "\n";
  }
  static std::string Event(std::string_view at, std::string_view type) {
    return ordered_json{{"timestamp", at}, {"type", "event_msg"}, {"payload", {{"type", type}}}}.dump() + "\n";
  }
  static void Write(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::trunc | std::ios::binary);
    out << text;
  }
  static void Append(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << text;
  }
  // Sets the file's modification time (Unix seconds).
  static void Touch(const std::string& path, int64_t unix) {
    struct timespec ts[2] = {{unix, 0}, {unix, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }

 private:
  std::string root_;
};

class CodexRollouts : public ::testing::Test {
 protected:
  std::string Root() const { return dir_.path(); }
  ScopedTempDir dir_{"keplo-codex-rollouts-"};
  RolloutWriter w_{dir_.path()};
};

TEST_F(CodexRollouts, EmptyRootHasNothing) {
  DiscoverResult r = discover(Background(), Root(), Time());
  EXPECT_TRUE(r.Sessions.empty());
  EXPECT_TRUE(r.Warnings.empty());
  EXPECT_FALSE(r.Err);
}

TEST_F(CodexRollouts, DiscoversDaysArchiveNamesAndLeavesSubagentsOut) {
  const std::string a = w_.Path("2026-01-02", "10-00-00", "aaa");
  w_.Write(a, RolloutWriter::Meta("2026-01-02T10:00:00Z", {{"id", "aaa"}, {"timestamp", "2026-01-02T09:59:00Z"}, {"cwd", "/w/a"}, {"cli_version", "0.165.0"}}) +
                  RolloutWriter::Context("2026-01-02T10:00:01Z", "/other", "gpt-5.5") +
                  RolloutWriter::Context("2026-01-02T10:00:02Z", "/other", "") +
                  RolloutWriter::Event("2026-01-02T10:05:00Z", "task_complete"));
  // The cwd comes from a later turn_context when session_meta has none.
  const std::string b = w_.Path("2026-01-03", "08-00-00", "bbb");
  w_.Write(b, RolloutWriter::Meta("2026-01-03T08:00:00Z", {{"id", "bbb"}, {"cwd", ""}, {"cli_version", "0.166.0"}}) +
                  RolloutWriter::Context("2026-01-03T08:00:05Z", "/w/b", "o4"));
  const std::string c = w_.Path("2025-12-30", "07-00-00", "ccc", /*archived=*/true);
  w_.Write(c, RolloutWriter::Meta("2025-12-30T07:00:00Z", {{"id", "ccc"}, {"cwd", "/w/c"}}));
  // Three subagents, one per parent rule, and lines after them do not matter.
  w_.Write(w_.Path("2026-01-02", "11-00-00", "sub1"),
           RolloutWriter::Meta("2026-01-02T11:00:00Z", {{"id", "sub1"}, {"source", {{"subagent", {{"thread_spawn", {{"parent_thread_id", "aaa"}, {"agent_role", "worker"}}}}}}}}) +
               "garbage\n");
  w_.Write(w_.Path("2026-01-02", "11-00-01", "sub2"),
           RolloutWriter::Meta("2026-01-02T11:00:01Z", {{"id", "sub2"}, {"thread_source", "subagent"}, {"parent_thread_id", "aaa"}}));
  w_.Write(w_.Path("2026-01-02", "11-00-02", "sub3"),
           RolloutWriter::Meta("2026-01-02T11:00:02Z", {{"id", "sub3"}, {"session_id", "aaa"}}));
  // A rollout without a session_meta id.
  const std::string noid = w_.Path("2026-01-02", "12-00-00", "noid");
  w_.Write(noid, RolloutWriter::Context("2026-01-02T12:00:00Z", "/w", "m"));
  // A bad line is a warning, the session is still found.
  RolloutWriter::Append(b, "{not json\n");
  w_.Write(Root() + "/session_index.jsonl",
           R"({"id":"aaa","thread_name":"first"})"
           "\n"
           R"({"id":"aaa","thread_name":"  fix the build  "})"
           "\n"
           R"({"id":"aaa","thread_name":"   "})"
           "\n"
           R"({"id":"","thread_name":"x"})"
           "\n");

  Adapter adapter;
  adapter.Root = Root();
  Result<DiscoverResult> got = adapter.Discover(Background(), Time());
  ASSERT_OK(got);
  const DiscoverResult& r = *got;
  ASSERT_EQ(r.Sessions.size(), 3u);
  EXPECT_EQ(r.Sessions[0].NativeID, "bbb");
  EXPECT_EQ(r.Sessions[1].NativeID, "aaa");
  EXPECT_EQ(r.Sessions[2].NativeID, "ccc");
  const DiscoveredSession& sa = r.Sessions[1];
  EXPECT_EQ(sa.Agent, "codex");
  EXPECT_EQ(sa.Title, "fix the build");
  EXPECT_EQ(sa.Cwd, "/w/a");
  EXPECT_EQ(sa.Model, "gpt-5.5");
  EXPECT_EQ(sa.AgentVersion, "0.165.0");
  EXPECT_EQ(sa.StartedAt, ParseTime("2026-01-02T09:59:00Z"));
  EXPECT_EQ(sa.LastActivityAt, ParseTime("2026-01-02T10:05:00Z"));
  EXPECT_EQ(sa.TranscriptPath, a);
  EXPECT_EQ(r.Sessions[0].Cwd, "/w/b");
  EXPECT_EQ(r.Sessions[0].Title, "");
  EXPECT_EQ(r.Sessions[2].TranscriptPath, c);

  std::vector<std::string> reasons;
  for (const ParseWarning& pw : r.Warnings) reasons.push_back(pw.String());
  ASSERT_EQ(r.Warnings.size(), 2u) << ::testing::PrintToString(reasons);
  EXPECT_EQ(r.Warnings[0].Path, noid);
  EXPECT_EQ(r.Warnings[0].Reason, "no session_meta id");
  EXPECT_EQ(r.Warnings[1].Path, b);
  EXPECT_EQ(r.Warnings[1].Line, 3);
}

TEST_F(CodexRollouts, SinceSkipsOldFilesUnreadAndTiesSortByID) {
  const std::string old = w_.Path("2026-01-01", "10-00-00", "old");
  w_.Write(old, RolloutWriter::Meta("2026-01-01T10:00:00Z", {{"id", "old"}}) +
                    RolloutWriter::Event("2030-01-01T00:00:00Z", "task_started"));
  RolloutWriter::Touch(old, ParseTime("2026-01-01T10:00:00Z").Unix());
  for (const char* id : {"zz", "mm"}) {
    const std::string p = w_.Path("2026-02-01", "10-00-00", id);
    w_.Write(p, RolloutWriter::Meta("2026-02-01T10:00:00Z", {{"id", id}}));
    RolloutWriter::Touch(p, ParseTime("2026-02-01T10:00:00Z").Unix());
  }
  const int64_t opens = rolloutOpens();
  DiscoverResult r = discover(Background(), Root(), ParseTime("2026-01-15T00:00:00Z"));
  ASSERT_EQ(r.Sessions.size(), 2u);
  EXPECT_EQ(r.Sessions[0].NativeID, "mm");
  EXPECT_EQ(r.Sessions[1].NativeID, "zz");
  // The old file was never opened, though its last line is newer than since.
  EXPECT_EQ(rolloutOpens() - opens, 2);

  // A session without a readable time is kept only without since.
  const std::string timeless = w_.Path("2026-02-02", "10-00-00", "tl");
  w_.Write(timeless, R"({"type":"session_meta","payload":{"id":"tl"}})" "\n");
  EXPECT_EQ(discover(Background(), Root(), ParseTime("2026-01-15T00:00:00Z")).Sessions.size(), 2u);
  EXPECT_EQ(discover(Background(), Root(), Time()).Sessions.size(), 4u);

  // A cancelled context returns what it has with the context's error.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  DiscoverResult cut = discover(ctx, Root(), Time());
  EXPECT_TRUE(cut.Err);
  EXPECT_TRUE(cut.Sessions.empty());
}

TEST_F(CodexRollouts, FoldsIncrementally) {
  const std::string p = w_.Path("2026-03-01", "10-00-00", "inc");
  const std::string head = RolloutWriter::Meta("2026-03-01T10:00:00Z", {{"id", "inc"}, {"cwd", "/w"}});
  w_.Write(p, head);
  ASSERT_TRUE(parseRollout(p).session.has_value());

  // Appended lines are read once, from where the last read stopped.
  const std::string more = RolloutWriter::Context("2026-03-01T10:01:00Z", "/w", "m1");
  RolloutWriter::Append(p, more);
  int64_t before = rolloutBytesRead();
  ParsedRollout r = parseRollout(p);
  ASSERT_TRUE(r.session.has_value());
  EXPECT_EQ(r.session->Model, "m1");
  EXPECT_EQ(rolloutBytesRead() - before, static_cast<int64_t>(more.size()));

  // A last line without a line end counts in the answer but is read again
  // once it is complete.
  std::string partial = RolloutWriter::Context("2026-03-01T10:02:00Z", "/w", "m2");
  partial.pop_back();
  RolloutWriter::Append(p, partial);
  EXPECT_EQ(parseRollout(p).session->Model, "m2");
  RolloutWriter::Append(p, "\n" + RolloutWriter::Context("2026-03-01T10:03:00Z", "/w", "m3"));
  before = rolloutBytesRead();
  r = parseRollout(p);
  EXPECT_EQ(r.session->Model, "m3");
  EXPECT_EQ(r.session->LastActivityAt, ParseTime("2026-03-01T10:03:00Z"));
  EXPECT_EQ(rolloutBytesRead() - before, static_cast<int64_t>(partial.size() + 1 + more.size()));

  // A rewritten head, or a shrunk file, is folded from the start.
  w_.Write(p, RolloutWriter::Meta("2026-03-01T11:00:00Z", {{"id", "inc"}, {"cwd", "/new"}}) +
                  RolloutWriter::Context("2026-03-01T11:00:01Z", "/new", "mx") +
                  RolloutWriter::Context("2026-03-01T11:00:02Z", "/new", "my") +
                  RolloutWriter::Context("2026-03-01T11:00:03Z", "/new", "mz"));
  r = parseRollout(p);
  EXPECT_EQ(r.session->Cwd, "/new");
  EXPECT_EQ(r.session->Model, "mz");
  w_.Write(p, head);
  r = parseRollout(p);
  EXPECT_EQ(r.session->Model, "");
  EXPECT_EQ(r.session->LastActivityAt, ParseTime("2026-03-01T10:00:00Z"));

  // A vanished file is a warning.
  std::filesystem::remove(p);
  r = parseRollout(p);
  EXPECT_FALSE(r.session.has_value());
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].Line, 0);
}

TEST_F(CodexRollouts, FindsOneSessionsRollouts) {
  const std::string id = "a.b+c";
  const std::string p2 = w_.Path("2026-01-05", "10-00-00", id);
  const std::string p1 = w_.Path("2026-01-04", "10-00-00", id);
  const std::string arch = w_.Path("2026-01-03", "10-00-00", id, true);
  // "." and "+" are taken literally: "aXb+c" and "a.bbc" are other ids.
  w_.Path("2026-01-04", "10-00-00", "aXb+c");
  for (const std::string& p : {p1, p2, arch, w_.Path("2026-01-04", "11-00-00", "aXb+c"), w_.Path("2026-01-04", "12-00-00", "a.bbc")}) {
    w_.Write(p, RolloutWriter::Meta("2026-01-04T10:00:00Z", {{"id", id}}));
  }
  Adapter a;
  a.Root = Root();
  EXPECT_EQ(a.rolloutsOf(Background(), id), (std::vector<std::string>{arch, p1, p2}));
  EXPECT_TRUE(a.rolloutsOf(Background(), "").empty());

  // One session's rollout: the transcript path, else the first under
  // sessions, else the archive.
  EXPECT_EQ(a.rollout(KnownSession{.NativeID = id}), p1);
  EXPECT_EQ(a.rollout(KnownSession{.NativeID = "zzz", .TranscriptPath = p2}), p2);
  const std::string only = w_.Path("2026-01-01", "10-00-00", "arch-only", true);
  w_.Write(only, "");
  EXPECT_EQ(a.rollout(KnownSession{.NativeID = "arch-only"}), only);
  EXPECT_EQ(a.rollout(KnownSession{.NativeID = "../x"}), "");
  EXPECT_EQ(a.rollout(KnownSession{}), "");
}

}  // namespace
}  // namespace keplo::agents::codex
