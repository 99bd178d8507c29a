#include "agents/claude/preview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/agents.h"
#include "agents/claude/adapter.h"
#include "agents/claude/files_testing.h"
#include "base/testing.h"

namespace keplo::agents::claude {
namespace {

using testing::writeFile;

std::vector<PreviewEntry> parse(const std::vector<std::string>& lines, bool subagent = false) {
  PreviewLog log;
  PreviewLineParser p = parseLine(subagent, "/work");
  for (const std::string& l : lines) p(l, log);
  return log.Last(0);
}

const char* kUUID = "0b9e7c1a-1111-2222-3333-444455556666";

TEST(PreviewParser, MainAndSubagentChainsAreDisjoint) {
  const std::vector<std::string> lines = {
      R"({"type":"user","message":{"content":"main prompt"}})",
      R"({"type":"user","isSidechain":true,"message":{"content":"sub prompt"}})",
      R"({"type":"assistant","isSidechain":true,"message":{"content":[{"type":"text","text":"sub reply"}]}})",
  };
  std::vector<PreviewEntry> main = parse(lines), sub = parse(lines, true);
  ASSERT_EQ(main.size(), 1u);
  EXPECT_EQ(main[0].Text, "main prompt");
  ASSERT_EQ(sub.size(), 2u);
  EXPECT_EQ(sub[0].Text, "sub prompt");
}

TEST(PreviewParser, Images) {
  const std::string blocks = std::string(R"({"type":"user","uuid":")") + kUUID +
                             R"(","message":{"content":[{"type":"text","text":"[Image #1] [Image #2] look"},{"type":"image"},{"type":"image"}]}})";
  std::vector<PreviewEntry> got = parse({blocks});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Text, "look");
  EXPECT_EQ(got[0].Images, 2);
  EXPECT_EQ(got[0].ImageRef, kUUID);
  std::string sub = blocks;
  sub.insert(1, R"("isSidechain":true,)");
  got = parse({sub}, true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ImageRef, "");
  got = parse({std::string(R"({"type":"user","uuid":")") + kUUID +
               R"(","message":{"content":"[Image #1] [Image #2] look"}})"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Images, 2);
  EXPECT_EQ(got[0].ImageRef, "");
  got = parse({std::string(R"({"type":"user","uuid":")") + kUUID +
               R"(","message":{"content":[{"type":"text","text":"see"},{"type":"image"},{"type":"image"}]}})"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Images, 2);
}

TEST(PreviewParser, TypedCompaction) {
  std::vector<PreviewEntry> got = parse({
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}],"usage":{"input_tokens":1000,"cache_creation_input_tokens":200,"cache_read_input_tokens":30}}})",
      R"({"type":"user","message":{"content":"/compact keep the tests"}})",
      R"({"type":"user","message":{"content":"<command-name>/compact</command-name>"}})",
      R"({"type":"system","subtype":"compact_boundary","timestamp":"2026-03-01T10:00:00Z","compactMetadata":{"trigger":"manual","preTokens":1230,"postTokens":300,"durationMs":5000}})",
  });
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[1].Compact.has_value());
  EXPECT_FALSE(got[1].Compact->Running);
  EXPECT_EQ(got[1].Compact->Trigger, "manual");
  EXPECT_EQ(got[1].Compact->Before, 1230);
  EXPECT_EQ(got[1].Compact->After, 300);
  EXPECT_EQ(got[1].Compact->DurationMs, 5000);
  got = parse({
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}],"usage":{"input_tokens":1000,"cache_creation_input_tokens":200,"cache_read_input_tokens":30}}})",
      R"({"type":"user","message":{"content":"/compact keep the tests"}})",
  });
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[1].Compact.has_value());
  EXPECT_TRUE(got[1].Compact->Running);
  EXPECT_EQ(got[1].Compact->Before, 1230);
  EXPECT_EQ(parse({R"({"type":"user","message":{"content":"/compactx"}})"})[0].Compact, std::nullopt);
}

TEST(PreviewParser, LocalCommandResultAttachesToItsCommand) {
  std::vector<PreviewEntry> got = parse({
      R"({"type":"user","message":{"content":"<command-name>/effort</command-name>\n<command-message>effort</command-message>\n<command-args>high</command-args>"}})",
      R"({"type":"system","subtype":"local_command","content":"<local-command-stdout>Set effort level to High</local-command-stdout>"})",
  });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].Slash);
  EXPECT_EQ(got[0].Text, "/effort high");
  ASSERT_TRUE(got[0].Result.has_value());
  EXPECT_EQ(got[0].Result->Code, "effort_changed");
  EXPECT_EQ(got[0].Result->Value, "high");
  EXPECT_EQ(got[0].Result->Label, "High");
}

TEST(PreviewParser, LocalOutputResults) {
  struct Case {
    std::string text, code, value, label;
  };
  const std::vector<Case> cases = {
      {"<local-command-stdout>Ultracode on</local-command-stdout>", "ultracode_on", "ultracode", ""},
      {"<local-command-stdout>Set model to `Opus 4.5 (default)`</local-command-stdout>", "model_changed", "Opus 4.5",
       "Opus 4.5"},
      {"<local-command-stdout>Set effort level to Max</local-command-stdout>", "effort_changed", "max", "Max"},
      {"<local-command-stdout>whatever</local-command-stdout>", "command", "", ""},
      {"<local-command-stderr>bad</local-command-stderr>", "command", "", ""},
  };
  for (const Case& c : cases) {
    std::optional<CommandResult> r = localOutputResult(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->Code, c.code) << c.text;
    EXPECT_EQ(r->Value, c.value) << c.text;
    EXPECT_EQ(r->Label, c.label) << c.text;
  }
  EXPECT_FALSE(localOutputResult("<local-command-stdout>  </local-command-stdout>"));
  EXPECT_FALSE(localOutputResult("plain"));
}

TEST(PreviewParser, ErrorRoles) {
  struct Case {
    std::string error, text, role;
  };
  const std::vector<Case> cases = {
      {"rate_limit", "API Error: 429", "error"},
      {"authentication_failed", "Invalid API key", "error"},
      {"server_error", "500", "error"},
      {"invalid_request", "Prompt is too long", "error"},
      {"", "Prompt is too long", "error"},
      {"invalid_request", "something else", "assistant"},
      {"unknown", "Prompt is too long", "assistant"},
  };
  for (const Case& c : cases) {
    std::string line = R"({"type":"assistant","isApiErrorMessage":true,"error":")" + c.error +
                       R"(","message":{"content":[{"type":"text","text":")" + c.text + R"("}]}})";
    std::vector<PreviewEntry> got = parse({line});
    ASSERT_EQ(got.size(), 1u) << c.error;
    EXPECT_EQ(got[0].Role, c.role) << c.error << " " << c.text;
  }
}

TEST(PreviewParser, TextToolTextInOrder) {
  std::vector<PreviewEntry> got = parse({
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"first"},{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"/work/a.go"}},{"type":"text","text":"last"}]}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"x"}]}})",
      R"({"type":"user","message":{"content":"[Request interrupted by user]"}})",
      R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"from a hook","origin":{"kind":"task-notification"}}})",
      R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"typed ahead"}})",
  });
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Text, "first");
  EXPECT_EQ(got[1].Role, "tool");
  ASSERT_TRUE(got[1].Tool.has_value());
  EXPECT_EQ(got[1].Tool->Target, "a.go");
  EXPECT_EQ(got[1].Tool->Status, "ok");
  EXPECT_EQ(got[2].Text, "last");
  EXPECT_EQ(got[3].Text, "typed ahead");
}

class PreviewFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(tmp_);
    a_.Root = tmp_.path();
    project_ = path::Join(tmp_.path(), "projects", "-work");
    transcript_ = path::Join(project_, "s1.jsonl");
    writeFile(transcript_, R"({"type":"user","message":{"content":"hello"}})" "\n");
    s_.NativeID = "s1";
    s_.Cwd = "/work";
    s_.TranscriptPath = transcript_;
  }
  ScopedTempDir tmp_;
  Adapter a_;
  std::string project_, transcript_;
  KnownSession s_;
};

TEST_F(PreviewFilesTest, SubagentsAndFallbacks) {
  Result<std::vector<PreviewEntry>> got = a_.Preview(Background(), s_, 10);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 1u);
  for (std::string_view bad : {"", "..", "a/b", "*"}) {
    Result<std::vector<PreviewEntry>> sub = a_.SubagentPreview(Background(), s_, bad, 10);
    ASSERT_FALSE(sub.has_value());
    EXPECT_TRUE(Is(sub.error(), ErrSessionFilesNotFound));
  }
  EXPECT_TRUE(Is(a_.SubagentPreview(Background(), s_, "nobody", 10).error(), ErrSessionFilesNotFound));
  // A workflow agent of a run launched into another session folder.
  const std::string run = path::Join(project_, "s0", "subagents", "workflows", "wf_far");
  writeFile(path::Join(run, "agent-w1.jsonl"), R"({"type":"user","isSidechain":true,"message":{"content":"wf task"}})" "\n");
  writeFile(transcript_,
            R"({"type":"assistant","message":{"model":"m","content":[{"type":"tool_use","id":"c1","name":"Workflow","input":{}}]}})"
            "\n"
            R"({"type":"user","timestamp":"2026-03-01T11:00:00Z","message":{"content":[{"type":"tool_result","tool_use_id":"c1","content":"started"}]},"toolUseResult":{"runId":"wf_far","transcriptDir":")" +
                run + R"("}})" "\n");
  got = a_.SubagentPreview(Background(), s_, "w1", 10);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Text, "wf task");
  std::optional<PreviewRangeRef> range = a_.PreviewRange(s_, "w1");
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->Path, path::Join(run, "agent-w1.jsonl"));
  EXPECT_FALSE(a_.PreviewRange(s_, "nobody").has_value());
  EXPECT_EQ(a_.PreviewRange(s_, "")->Path, transcript_);
  EXPECT_EQ(a_.ActivityFiles(s_).front(), transcript_);
  KnownSession none = s_;
  none.NativeID = "zz";
  none.TranscriptPath = "";
  got = a_.Preview(Background(), none, 10);
  ASSERT_OK(got);
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(a_.ActivityFiles(none).empty());
}

}  // namespace
}  // namespace keplo::agents::claude
