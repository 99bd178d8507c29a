// The Codex transcript preview and its call states, line by line as the
// rollout carries them.
#include "agents/codex/preview.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "agents/codex/adapter.h"

namespace keplo::agents::codex {
namespace {

using PvJ = nlohmann::ordered_json;

std::string pvLine(std::string_view type, PvJ payload) {
  return PvJ{{"timestamp", "2026-01-02T10:00:00Z"}, {"type", type}, {"payload", std::move(payload)}}.dump();
}
std::string pvCall(std::string_view id, std::string_view name, PvJ args) {
  return pvLine("response_item", {{"type", "function_call"}, {"name", name}, {"call_id", id}, {"arguments", args.dump()}});
}
std::string pvScript(std::string_view id, std::string_view script) {
  return pvLine("response_item", {{"type", "custom_tool_call"}, {"name", "exec"}, {"call_id", id}, {"input", script}});
}
std::string pvOut(std::string_view id, std::string_view text) {
  return pvLine("response_item", {{"type", "function_call_output"}, {"call_id", id}, {"output", text}});
}
std::string pvScriptOut(std::string_view id, std::string_view text) {
  return pvLine("response_item", {{"type", "custom_tool_call_output"}, {"call_id", id}, {"output", text}});
}
std::string pvDone(PvJ item) { return pvLine("event_msg", {{"type", "item_completed"}, {"item", std::move(item)}}); }
std::string pvEvent(std::string_view type) { return pvLine("event_msg", {{"type", type}}); }
std::string pvMsg(std::string_view role, PvJ content) {
  return pvLine("response_item", {{"type", "message"}, {"role", role}, {"content", std::move(content)}});
}

void pvFeed(PreviewLog& log, const PreviewLineParser& p, const std::vector<std::string>& lines) {
  for (const std::string& l : lines) p(l, log);
}

// Two inner calls: position 0 runs make test, position 1 patches a.go.
const std::string kTwoCalls =
    "const r = await tools.exec_command({cmd: \"make test\"});\n"
    "await tools.apply_patch(\"*** Begin Patch\\n*** Update File: a.go\\n+x\\n*** End Patch\");\n";

TEST(CodexCallStates, Scenarios) {
  const std::string sleep42 = "Process running with session ID 42\n";
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"a script waiting in cell 3, then completed",
       {pvScript("c1", kTwoCalls), pvScriptOut("c1", "Script running with cell ID 3\n"),
        pvCall("w1", "wait", {{"cell_id", 3}}), pvOut("w1", "Script completed\nall good")},
       {{"c1#0", "ok"}, {"c1#1", "ok"}, {"w1", "ok"}}},
      {"a script waiting in cell 3, then failed",
       {pvScript("c1", kTwoCalls), pvScriptOut("c1", "Script running with cell ID 3\n"),
        pvCall("w1", "wait", {{"cell_id", "3"}}), pvOut("w1", "Script failed: boom")},
       {{"c1#0", "error"}, {"c1#1", "error"}, {"w1", "error"}}},
      {"a script waiting in cell 3, a wait without outcome",
       {pvScript("c1", kTwoCalls), pvScriptOut("c1", "Script running with cell ID 3\n"),
        pvCall("w1", "wait", {{"cell_id", 3}}), pvOut("w1", "still going")},
       {{"c1#0", "running"}, {"c1#1", "running"}, {"w1", "ok"}}},
      {"process session 42 ends with exit code 1",
       {pvCall("e1", "exec_command", {{"cmd", "sleep 9"}}), pvOut("e1", sleep42),
        pvDone({{"type", "CommandExecution"}, {"process_id", 42}, {"status", "completed"}, {"exit_code", 1}})},
       {{"e1", "error"}}},
      {"process session 42 declined",
       {pvCall("e1", "exec_command", {{"cmd", "sleep 9"}}), pvOut("e1", sleep42),
        pvDone({{"type", "CommandExecution"}, {"process_id", "42"}, {"status", "declined"}})},
       {{"e1", "error"}}},
      {"process session 42 ends with exit code 0",
       {pvCall("e1", "exec_command", {{"cmd", "sleep 9"}}), pvOut("e1", sleep42),
        pvDone({{"type", "CommandExecution"}, {"process_id", 42}, {"status", "completed"}, {"exit_code", 0}})},
       {{"e1", "ok"}}},
      {"process session 42 still running",
       {pvCall("e1", "exec_command", {{"cmd", "sleep 9"}}), pvOut("e1", sleep42)},
       {{"e1", "running"}}},
      {"write_stdin output with the exit line ends session 42",
       {pvCall("e1", "exec_command", {{"cmd", "sleep 9"}}), pvOut("e1", sleep42),
        pvCall("s1", "write_stdin", {{"session_id", 42}, {"chars", ""}}), pvOut("s1", "out\nProcess exited with code 0\n")},
       {{"e1", "ok"}, {"s1", "ok"}}},
      {"a completed script binds session 7, not its own write_stdin session",
       {pvScript("c2", "await tools.exec_command({cmd: \"serve\"});\nawait tools.write_stdin({session_id: 9});"),
        pvScriptOut("c2", "Script completed\n{\"session_id\": 9}\n{\"session_id\": 7}")},
       {{"c2#0", "running"}, {"c2#1", "ok"}}},
      {"the bound session 7 ends",
       {pvScript("c2", "await tools.exec_command({cmd: \"serve\"});\nawait tools.write_stdin({session_id: 9});"),
        pvScriptOut("c2", "Script completed\n{\"session_id\": 9}\n{\"session_id\": 7}"),
        pvDone({{"type", "CommandExecution"}, {"process_id", 7}, {"status", "completed"}, {"exit_code", 0}})},
       {{"c2#0", "ok"}, {"c2#1", "ok"}}},
      {"a command completion matches the script row by command",
       {pvScript("c1", kTwoCalls),
        pvDone({{"type", "CommandExecution"}, {"command", "make test"}, {"status", "completed"}, {"exit_code", 2}})},
       {{"c1#0", "error"}, {"c1#1", "running"}}},
      {"a file change matches ./a.go by the absolute path",
       {pvScript("c3", "await tools.apply_patch(\"*** Begin Patch\\n*** Update File: b.go\\n+x\\n*** End Patch\");\n"
                       "await tools.apply_patch(\"*** Begin Patch\\n*** Update File: ./a.go\\n+x\\n*** End Patch\");"),
        pvDone({{"type", "FileChange"}, {"status", "completed"}, {"changes", {{"/w/a.go", PvJ::object()}}}})},
       {{"c3#0", "running"}, {"c3#1", "ok"}}},
      {"a file change without a matching path ends the first open patch",
       {pvScript("c3", kTwoCalls),
        pvDone({{"type", "FileChange"}, {"status", "failed"}, {"changes", {{"/w/zzz.go", PvJ::object()}}}})},
       {{"c3#0", "running"}, {"c3#1", "error"}}},
      {"an MCP completion by server and tool",
       {pvScript("c5", "await tools.mcp__web__query({});\nawait tools.mcp__db__query({});"),
        pvDone({{"type", "McpToolCall"}, {"server", "db"}, {"tool", "query"}, {"status", "completed"}})},
       {{"c5#0", "running"}, {"c5#1", "ok"}}},
      {"an MCP completion by its fallback",
       {pvScript("c5", "await tools.exec_command({cmd: \"x\"});\nawait tools.mcp__other__query({});"),
        pvDone({{"type", "McpToolCall"}, {"server", "db"}, {"tool", "query"}, {"status", "failed"}})},
       {{"c5#0", "running"}, {"c5#1", "error"}}},
      {"an aborted turn fails what runs",
       {pvCall("e1", "exec_command", {{"cmd", "a"}}), pvCall("e2", "exec_command", {{"cmd", "b"}}),
        pvOut("e2", sleep42), pvEvent("turn_aborted")},
       {{"e1", "error"}, {"e2", "error"}}},
      {"a completed turn settles background calls only",
       {pvCall("e1", "exec_command", {{"cmd", "a"}}), pvCall("e2", "exec_command", {{"cmd", "b"}}),
        pvOut("e2", sleep42), pvEvent("task_complete")},
       {{"e1", "running"}, {"e2", "ok"}}},
      {"a script output after the turn's end counts as a plain call's",
       {pvScript("c6", "// uses tools. only in a comment"), pvEvent("task_complete"),
        pvScriptOut("c6", "Script failed: boom")},
       {{"c6", "ok"}}},
      {"the same script output within the turn",
       {pvScript("c6", "// uses tools. only in a comment"), pvScriptOut("c6", "Script failed: boom")},
       {{"c6", "error"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreviewLog log;
    pvFeed(log, previewParser(KnownSession{.Cwd = "/w"}), c.lines);
    for (const auto& [id, want] : c.want) EXPECT_EQ(log.callsStatus({id}), want) << id;
  }
}

TEST(CodexCallStates, ANewLogGetsFreshStates) {
  PreviewLineParser p = previewParser(KnownSession{.Cwd = "/w"});
  std::optional<PreviewLog> log;
  log.emplace();
  pvFeed(*log, p, {pvCall("e9", "exec_command", {{"cmd", "a"}}), pvOut("e9", "Process running with session ID 4\n")});
  const uint64_t first = log->serial();
  // A larger tail read into a new log at the same place: e9's call without
  // its output stays running at the turn's end.
  log.emplace();
  EXPECT_NE(log->serial(), first);
  pvFeed(*log, p, {pvCall("e9", "exec_command", {{"cmd", "a"}}), pvEvent("task_complete")});
  EXPECT_EQ(log->callsStatus({"e9"}), "running");
}

TEST(CodexPreview, Entries) {
  const std::string agents = "# AGENTS.md instructions for /w\n\n<INSTRUCTIONS>be nice</INSTRUCTIONS>";
  PreviewLog log;
  pvFeed(log, previewParser(KnownSession{.Cwd = "/w"}),
         {pvMsg("user", {{{"type", "input_text"}, {"text", agents}}}),
          pvMsg("user", {{{"type", "input_text"}, {"text", agents}}, {{"type", "input_text"}, {"text", "fix it"}}}),
          pvMsg("assistant", {{{"type", "output_text"}, {"text", "<proposed_plan>\n1. do\n  </proposed_plan>\n"}}}),
          pvMsg("assistant", "plain text"),
          pvMsg("user", {{{"type", "input_image"}, {"image_url", "data:"}}}),
          pvMsg("developer", {{{"type", "input_text"}, {"text", "hidden"}}}),
          pvCall("sh1", "shell", {{"command", {"bash", "-lc", "echo hi"}}}),
          pvCall("sh2", "shell", {{"command", {"bash", "-lc", "echo no"}}, {"cmd", "echo yes"}}),
          pvScript("c7", "tools.exec_command({cmd: \"a\"});tools.exec_command({cmd: \"b\"});tools.exec_command({cmd: \"c\"});")});
  PreviewLog::Window w = log.lastWithCalls(0, false);
  std::vector<std::string> got;
  for (size_t i = 0; i < w.entries.size(); ++i) {
    const PreviewEntry& e = w.entries[i];
    std::string s = std::string(e.Role) + ": " + (e.Tool ? e.Tool->Name + " " + e.Tool->Target : e.Text);
    for (const std::string& id : w.calls[i]) s += " [" + id + "]";
    got.push_back(s);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"user: fix it", "assistant: 1. do", "assistant: plain text",
                                           "tool: shell echo hi [sh1]", "tool: shell echo yes [sh2]",
                                           "tool: exec_command a [c7#0]", "tool: exec_command b [c7#1]",
                                           "tool: exec_command c [c7#2]"}));
  EXPECT_EQ(stripPlanTags("no tags\n"), "no tags\n");
}

TEST(CodexPreview, RangeAndActivityFiles) {
  Adapter a;
  a.Root = "/nonexistent-codex-root";
  KnownSession s{.Agent = "codex", .NativeID = "x"};
  EXPECT_FALSE(a.PreviewRange(s, "sub-1").has_value());
  std::optional<PreviewRangeRef> r = a.PreviewRange(s, "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Path, "");
  ASSERT_TRUE(r->NewParser);
  EXPECT_TRUE(a.ActivityFiles(s).empty());
}

}  // namespace
}  // namespace keplo::agents::codex
