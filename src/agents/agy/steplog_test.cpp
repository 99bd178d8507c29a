#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/agy/adapter.h"
#include "agents/agy/store.h"
#include "agents/toolcall.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"

namespace keplo::agents::agy {
namespace {

void Write(const std::string& file, std::string_view data) {
  ASSERT_OK(MkdirAll(path::Dir(file), 0755));
  ASSERT_OK(WriteFileAtomic(file, data, 0644));
}

// Sets a file's modification time to Unix seconds.
void SetMtime(const std::string& file, int64_t sec) {
  timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), ts, 0), 0);
}

std::string Steps(std::initializer_list<int> indexes) {
  std::string out;
  for (int i : indexes) out += R"({"step_index":)" + std::to_string(i) + R"(,"type":"CORTEX_STEP_TYPE_USER_INPUT"})" "\n";
  return out;
}

// Which of the two logs is current, case by case.
TEST(StepLog, ChoiceBetweenFullAndPlain) {
  struct Case {
    const char* name;
    std::optional<std::string> full, plain;
    int64_t plain_later = 0;  // seconds the plain log was written after the full one
    const char* want;         // "full", "plain" or ""
  };
  const std::vector<Case> cases = {
      {"only plain", std::nullopt, Steps({1, 2}), 0, "plain"},
      {"only full", Steps({1}), std::nullopt, 0, "full"},
      {"neither", std::nullopt, std::nullopt, 0, ""},
      {"plain further", Steps({39, 40}), Steps({41}), 0, "plain"},
      {"equal indexes", Steps({41}), Steps({41}), 0, "full"},
      {"full further", Steps({42}), Steps({41}), 100, "full"},
      {"full empty", std::string(), Steps({3}), 0, "plain"},
      {"no indexes, plain 61 s later", "{}\n", "{}\n", 61, "plain"},
      {"no indexes, plain 60 s later", "{}\n", "{}\n", 60, "full"},
      {"only full indexed, plain much later", Steps({5}), "{}\n", 1000, "plain"},
  };
  for (const Case& c : cases) {
    ScopedTempDir dir;
    const std::string logs = logsDir(dir.path(), "conv");
    ASSERT_OK(MkdirAll(logs, 0755));
    const std::string full = path::Join(logs, kFullLog), plain = path::Join(logs, kPlainLog);
    if (c.full) {
      Write(full, *c.full);
      SetMtime(full, 1'700'000'000);
    }
    if (c.plain) {
      Write(plain, *c.plain);
      SetMtime(plain, 1'700'000'000 + c.plain_later);
    }
    const std::string want = std::string(c.want) == "full" ? full : std::string(c.want) == "plain" ? plain : "";
    EXPECT_EQ(stepLog(dir.path(), "conv"), want) << c.name;
  }
  // Ids that are no single path element have no step log.
  ScopedTempDir dir;
  Write(path::Join(dir.path(), "brain", "..", kPlainLog), Steps({1}));
  for (std::string_view id : {"..", ".", "a/b", "", "x*"}) EXPECT_EQ(stepLog(dir.path(), id), "") << id;
}

// The last index deep in a long log is found once the window grows, and the
// cache follows the file's size and time.
TEST(StepLog, LastIndexFarFromTheEndAndCached) {
  ScopedTempDir dir;
  const std::string file = dir.Join("log.jsonl");
  std::string data = Steps({6, 7});
  const std::string filler = R"({"type":"CORTEX_STEP_TYPE_SYSTEM_MESSAGE","content":")" + std::string(1000, 'x') + "\"}\n";
  while (data.size() < 300 * 1024 + 2048) data += filler;
  Write(file, data);
  Result<FileInfo> fi = Stat(file);
  ASSERT_OK(fi);
  EXPECT_EQ(lastStepIndex(file, *fi), std::optional<int64_t>(7));
  // A log without indexes has none.
  const std::string none = dir.Join("none.jsonl");
  Write(none, filler + filler);
  ASSERT_OK(Stat(none));
  EXPECT_EQ(lastStepIndex(none, *Stat(none)), std::nullopt);
  // The same size and time answer from the cache, even with other bytes.
  const std::string moved = R"({"step_index":99})" "\n";
  Write(file, std::string(data.size() - moved.size(), '\n') + moved);
  timespec ts[2] = {{fi->mtime.Unix(), fi->mtime.Nanosecond()}, {fi->mtime.Unix(), fi->mtime.Nanosecond()}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), ts, 0), 0);
  Result<FileInfo> same = Stat(file);
  ASSERT_OK(same);
  ASSERT_EQ(same->size, fi->size);
  EXPECT_EQ(lastStepIndex(file, *same), std::optional<int64_t>(7));
  // A new time reads the file again.
  SetMtime(file, fi->mtime.Unix() + 5);
  EXPECT_EQ(lastStepIndex(file, *Stat(file)), std::optional<int64_t>(99));
}

// The loose readers of the agent's values never read what is not there.
TEST(StepLog, LooseReaders) {
  const std::vector<std::pair<std::string, std::optional<int64_t>>> ints = {
      {"7", 7},          {"7.0", 7},        {R"("7")", 7},    {"12.9", 12},   {R"("12.9")", 12},  {"-3.7", -3},
      {" 8 ", 8},        {"null", {}},      {R"("abc")", {}}, {"", {}},       {"1e300", {}},      {R"("NaN")", {}},
      {R"("inf")", {}},  {"99999999999999999999", {}},        {"true", {}},   {"{}", {}},         {R"(" 7")", {}},
  };
  for (const auto& [raw, want] : ints) EXPECT_EQ(jsonInt(raw), want) << raw;
  EXPECT_EQ(jsonObject(R"({"a":1})"), std::optional<std::string>(R"({"a":1})"));
  EXPECT_EQ(jsonObject(R"(" {\"a\":1} ")"), std::optional<std::string>(R"({"a":1})"));
  EXPECT_EQ(jsonObject(R"("not json")"), std::nullopt);
  EXPECT_EQ(jsonObject("[1]"), std::nullopt);
  EXPECT_EQ(jsonObject(R"("{\"a\":")"), std::nullopt);
  EXPECT_EQ(jsonString(R"("a\nb")"), "a\nb");
  EXPECT_EQ(jsonString("12"), "");

  Result<Step> s = decodeStep(
      R"({"step_index":"7","type":"CORTEX_STEP_TYPE_PLANNER_RESPONSE","status":"CORTEX_STEP_STATUS_DONE","exit_code":"x",)"
      R"("created_at":"2026-01-02T03:04:05Z","tool_calls":[{"name":"view_file","args":"{\"path\":\"/a\"}"},)"
      R"({"name":"list","args":[1]},{"name":"bad","args":"nope"},3,"x"]})");
  ASSERT_OK(s);
  EXPECT_EQ(s->StepIndex, 7);
  EXPECT_EQ(s->Type, "PLANNER_RESPONSE");
  EXPECT_EQ(s->Status, "DONE");
  EXPECT_EQ(s->ExitCode, std::nullopt);
  ASSERT_EQ(s->ToolCalls.size(), 3u);
  EXPECT_EQ(s->ToolCalls[0].Args, std::optional<std::string>(R"({"path":"/a"})"));
  EXPECT_EQ(s->ToolCalls[1].Name, "list");
  EXPECT_EQ(s->ToolCalls[1].Args, std::nullopt);
  EXPECT_EQ(s->ToolCalls[2].Args, std::nullopt);
  Result<Step> plain = decodeStep(R"({"type":"PLANNER_RESPONSE","step_index":null})");
  ASSERT_OK(plain);
  EXPECT_EQ(plain->Type, "PLANNER_RESPONSE");
  EXPECT_EQ(plain->StepIndex, 0);
  Result<Step> numeric = decodeStep(R"({"type":5,"tool_calls":{"name":"x"}})");
  ASSERT_OK(numeric);
  EXPECT_EQ(numeric->Type, "");
  EXPECT_TRUE(numeric->ToolCalls.empty());
  EXPECT_FALSE(decodeStep("[1,2]"));
  EXPECT_FALSE(decodeStep("not json"));
  Result<Step> empty = decodeStep(R"({"other":1})");
  ASSERT_OK(empty);
  EXPECT_EQ(empty->Type, "");
}

// The first step's time: from the first line (member name in any case),
// none for a first line over 1 MiB.
TEST(StepLog, FirstStepTime) {
  ScopedTempDir dir;
  Write(path::Join(logsDir(dir.path(), "a"), kPlainLog),
        R"({"CREATED_AT":"2026-03-01T10:00:00+01:00"})" "\n" R"({"created_at":"2026-03-02T10:00:00Z"})" "\n");
  EXPECT_EQ(firstStep(dir.path(), "a"), Time::FromUnix(1772355600));
  Write(path::Join(logsDir(dir.path(), "big"), kPlainLog),
        R"({"created_at":"2026-03-01T10:00:00Z","content":")" + std::string(2 << 20, 'x') + "\"}\n");
  EXPECT_TRUE(firstStep(dir.path(), "big").IsZero());
  Write(path::Join(logsDir(dir.path(), "empty"), kPlainLog), "");
  EXPECT_TRUE(firstStep(dir.path(), "empty").IsZero());
  EXPECT_TRUE(firstStep(dir.path(), "missing").IsZero());
}

class Recorder final : public CallRecorder {
 public:
  std::vector<CallEvent> calls;
  void Call(const CallEvent& c) override { calls.push_back(c); }
  void Result(const AuditResult&) override { ADD_FAILURE() << "no results from a step log"; }
  bool Waiting(std::string_view) override { return false; }
};

// The call source reads the step log's planner calls; MCP calls are
// unwrapped, and one without a tool name is dropped.
TEST(StepLog, CallSourceUnwrapsMCPCalls) {
  ScopedTempDir dir;
  Adapter a;
  a.Root = dir.path();
  const std::string log = path::Join(logsDir(dir.path(), "c1"), kPlainLog);
  Write(log,
        R"({"type":"USER_INPUT","content":"say \"tool_calls\" please"})" "\n"
        R"({"created_at":"2026-03-01T10:00:00Z","tool_calls":[{"name":"run_command","args":{"cmd":"ls"}},)"
        R"({"name":"call_mcp_tool","args":{"ServerName":"db","ToolName":"query","Arguments":{"sql":"select 1"}}},)"
        R"({"name":"call_mcp_tool","args":{"ServerName":"db"}}]})" "\n"
        R"({"created_at":5,"tool_calls":[{"name":"skipped"}]})" "\n");
  CallSourceRef src = a.CallSource({.Agent = "agy", .NativeID = "c1"});
  ASSERT_EQ(src.Files.size(), 1u);
  EXPECT_EQ(src.Files[0].Path, log);
  Recorder rec;
  std::string data = *ReadFile(log);
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    src.Reader(std::string_view(data).substr(start, nl - start), rec);
    start = nl + 1;
  }
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[0].Name, "run_command");
  EXPECT_EQ(rec.calls[0].Input, R"({"cmd":"ls"})");
  EXPECT_EQ(rec.calls[0].At, Time::FromUnix(1772359200));
  EXPECT_EQ(rec.calls[1].Server, "db");
  EXPECT_EQ(rec.calls[1].Tool, "query");
  EXPECT_EQ(rec.calls[1].Input, R"({"sql":"select 1"})");
  // No step log: the stored transcript when it is a file, else nothing.
  EXPECT_TRUE(a.CallSource({.NativeID = "none"}).Files.empty());
  EXPECT_EQ(a.CallSource({.NativeID = "none", .TranscriptPath = log}).Files.at(0).Path, log);
}

}  // namespace
}  // namespace keplo::agents::agy
