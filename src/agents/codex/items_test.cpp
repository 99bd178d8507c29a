#include "agents/codex/items.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testing.h"

namespace keplo::agents::codex {
namespace {

json::RawJson itemsRaw(std::string_view text) {
  Result<json::RawJson> r = json::RawJson::Make(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : json::RawJson();
}

responseItem itemsItem(const nlohmann::json& j) {
  std::optional<responseItem> it = decodePayload<responseItem>(itemsRaw(j.dump()));
  EXPECT_TRUE(it.has_value()) << j.dump();
  return it.value_or(responseItem{});
}

TEST(CodexItems, CodeModeRows) {
  const std::string script =
      "const r = await tools.exec_command({cmd: \"make test\", workdir: \"/w\"});\n"
      "await tools.apply_patch(\"*** Begin Patch\\n*** Update File: a.go\\n+x\\n*** End Patch\");\n";
  std::vector<codeRow> rows = codeRows("c1", script);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "c1#0");
  EXPECT_EQ(rows[0].tool, "exec_command");
  EXPECT_EQ(rows[0].cmd, "make test");
  EXPECT_EQ(rows[1].id, "c1#1");
  EXPECT_EQ(rows[1].tool, "apply_patch");
  EXPECT_EQ(rows[1].paths, std::vector<std::string>{"a.go"});
  EXPECT_EQ(codeCalls(script)[0].Workdir, "/w");

  struct Case {
    std::string name, script;
    size_t calls;
    std::string firstCmd;
  } cases[] = {
      // A call written inside a string still counts.
      {"in a string", "log(\"tools.read_file(x)\")", 1, ""},
      // Single- and back-quoted values are not read.
      {"single quotes", "tools.exec_command({cmd: 'ls'})", 1, ""},
      {"back quotes", "tools.exec_command({cmd: `ls`})", 1, ""},
      {"quoted key", "tools.exec_command({\"cmd\": \"ls -la\"})", 1, "ls -la"},
      {"no call", "tools.x = 1", 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<codeCall> calls = codeCalls(c.script);
    ASSERT_EQ(calls.size(), c.calls) << c.name;
    if (c.calls > 0) {
      EXPECT_EQ(calls[0].Cmd, c.firstCmd) << c.name;
    }
  }
  // A script without a recognised call is one row with the bare id.
  std::vector<codeRow> bare = codeRows("c9", "tools.x = 1");
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].id, "c9");
  EXPECT_EQ(bare[0].tool, "exec");
  // write_stdin's session id, with or without quotes.
  EXPECT_EQ(codeCalls("tools.write_stdin({session_id: \"42\", chars: \"y\"})")[0].Session, "42");
  EXPECT_EQ(codeCalls("tools.write_stdin({session_id: 7})")[0].Session, "7");

  EXPECT_FALSE(isCodeExec("custom_tool_call", "exec", "print(1)"));
  EXPECT_TRUE(isCodeExec("custom_tool_call", "exec", "tools.x"));
  EXPECT_FALSE(isCodeExec("function_call", "exec", "tools.x"));
}

TEST(CodexItems, CommandsAndOutcomes) {
  EXPECT_EQ(shellLine({"-c", "echo hi"}), "-c echo hi");
  EXPECT_EQ(shellLine({"bash", "-lc", "make && make test"}), "make && make test");
  EXPECT_EQ(shellLine({"ls", "-la", "/tmp"}), "ls -la /tmp");
  EXPECT_EQ(commandLine(itemsRaw(R"("git status")")), "git status");
  EXPECT_EQ(commandLine(itemsRaw(R"(["bash","-c","ls"])")), "ls");
  EXPECT_EQ(commandLine(itemsRaw("7")), "");

  const std::string longLine(600, 'x');
  struct Case {
    std::string name, output;
    bool failed;
  } cases[] = {
      {"exit 0", nlohmann::json("ok\nProcess exited with code 0\n").dump(), false},
      {"exit 1", nlohmann::json("Exit code: 1\nOutput:\nboom").dump(), true},
      {"exit line past 512 bytes", nlohmann::json(longLine + "\nProcess exited with code 1").dump(), false},
      {"success false, exit 0", R"({"success":false,"metadata":{"exit_code":0}})", true},
      {"object exit 2", R"({"metadata":{"exit_code":2}})", true},
      {"object in text", nlohmann::json(R"({"output":"x","metadata":{"exit_code":1}})").dump(), true},
      {"plain text", nlohmann::json("all fine").dump(), false},
      {"bad object", R"({"success":"no"})", false},
      {"array", "[1]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(failed(itemsRaw(c.output)), c.failed) << c.name;

  EXPECT_EQ(outputText(itemsRaw(R"("plain")")), "plain");
  EXPECT_EQ(outputText(itemsRaw(R"([{"type":"input_text","text":"a"},{"type":"image","text":"x"},{"type":"output_text","text":"b"}])")),
            "a\nb\n");
  EXPECT_EQ(scriptOutcome("  Script completed in 2s").state, scriptState::kCompleted);
  EXPECT_EQ(scriptOutcome("aborted by user").state, scriptState::kFailed);
  scriptOutcomeResult running = scriptOutcome("Script running with cell ID 12\n...");
  EXPECT_EQ(running.state, scriptState::kRunning);
  EXPECT_EQ(running.cell, "12");
  EXPECT_EQ(scriptOutcome(std::string(300, ' ') + "Script completed").state, scriptState::kNone);
}

TEST(CodexItems, PatchesAndLiterals) {
  std::string patch = "*** Begin Patch\r\n*** Update File: src/a.go\n*** Move to: src/b.go\n@@ hunk\n";
  for (int i = 0; i < 25; ++i) patch += "+line\n";
  patch += "-old\n ctx\n*** Add File: c.go\n+new\n*** End Patch\n";
  patchFigures f = parsePatch(patch);
  EXPECT_EQ(f.file, "src/a.go");
  EXPECT_EQ(f.added, 26);
  EXPECT_EQ(f.removed, 1);
  EXPECT_EQ(f.lines.size(), 20u);
  EXPECT_EQ(patchPaths(patch), (std::vector<std::string>{"src/a.go", "src/b.go", "c.go"}));

  EXPECT_EQ(unquoteJS(R"(a\nb \"q\" \u00e9)"), "a\nb \"q\" \xc3\xa9");
  EXPECT_EQ(unquoteJS(R"(bad \x41)"), "");
}

TEST(CodexItems, ToolCallsOfItems) {
  struct Case {
    std::string name;
    nlohmann::json item;
    std::string id, tool, target;
    int added = 0;
  } cases[] = {
      {"shell cmd", {{"type", "function_call"}, {"name", "exec_command"}, {"call_id", "c1"}, {"arguments", R"({"cmd":"make test"})"}},
       "c1", "exec_command", "make test"},
      {"shell list", {{"type", "function_call"}, {"name", "shell"}, {"call_id", "c2"}, {"arguments", R"({"command":["bash","-lc","ls -la"]})"}},
       "c2", "shell", "ls -la"},
      {"local shell", {{"type", "local_shell_call"}, {"call_id", "c3"}, {"action", {{"command", {"git", "status"}}}}},
       "c3", "shell", "git status"},
      {"apply_patch input", {{"type", "custom_tool_call"}, {"name", "apply_patch"}, {"call_id", "c4"},
                             {"input", "*** Begin Patch\n*** Add File: /w/x.go\n+a\n+b\n*** End Patch"}},
       "c4", "apply_patch", "x.go", 2},
      {"apply_patch args", {{"type", "function_call"}, {"name", "apply_patch"}, {"call_id", "c5"},
                            {"arguments", R"({"input":"*** Update File: y.go\n-a\n+b"})"}},
       "c5", "apply_patch", "y.go", 1},
      {"other tool", {{"type", "function_call"}, {"name", "web_search"}, {"call_id", "c6"}, {"arguments", R"({"q":"x"})"}},
       "c6", "web_search", ""},
      {"code mode", {{"type", "custom_tool_call"}, {"name", "exec"}, {"call_id", "c7"},
                     {"input", "await tools.exec_command({cmd: \"npm test\"})"}},
       "c7", "exec_command", "npm test"},
  };
  for (const Case& c : cases) {
    ToolCall t = toolCall("/w", itemsItem(c.item));
    EXPECT_EQ(t.ID, c.id) << c.name;
    EXPECT_EQ(t.Name, c.tool) << c.name;
    EXPECT_EQ(t.Target, c.target) << c.name;
    EXPECT_EQ(t.Added, c.added) << c.name;
  }
  std::vector<ToolCall> calls = toolCalls(
      "/w", itemsItem({{"type", "custom_tool_call"},
                       {"name", "exec"},
                       {"call_id", "c1"},
                       {"input", "tools.exec_command({cmd: \"ls\"}); tools.apply_patch(\"*** Update File: /w/a.go\\n+x\")"}}));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].ID, "c1#0");
  EXPECT_EQ(calls[1].ID, "c1#1");
  EXPECT_EQ(calls[1].Target, "a.go");
  EXPECT_EQ(calls[1].Added, 1);
}

TEST(CodexItems, MessagesAndCommandItems) {
  EXPECT_EQ(texts(itemsItem({{"type", "message"},
                             {"content", {{{"type", "input_text"}, {"text", "a"}}, {{"type", "input_image"}}, {{"type", "output_text"}, {"text", "b"}}}}})),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(texts(itemsItem({{"type", "message"}, {"content", "one"}})), std::vector<std::string>{"one"});
  EXPECT_TRUE(texts(itemsItem({{"type", "message"}, {"content", 5}})).empty());

  auto item = [](std::string_view text) {
    return decodePayload<commandItem>(itemsRaw(text)).value_or(commandItem{});
  };
  EXPECT_EQ(pid(item(R"({"process_id":1234})")), "1234");
  EXPECT_EQ(pid(item(R"({"process_id":"77"})")), "77");
  EXPECT_EQ(pid(item(R"({"process_id":"-1"})")), "");
  EXPECT_EQ(pid(item(R"({"process_id":"x1"})")), "");
  std::vector<std::string> keys = changedPaths(item(R"({"changes":{"b.go":{},"a.go":{}}})"));
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a.go", "b.go"}));
  EXPECT_EQ(changedPaths(item(R"({"changes":[{"path":"x"},{"path":"y"}]})")), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(changedPaths(item(R"({"changes":"x"})")).empty());
}

TEST(CodexItems, PayloadsDecodeAsGoDoes) {
  // A declared key of the wrong type fails the payload; unknown keys and
  // null are fine; raw members keep their bytes.
  EXPECT_FALSE(decodePayload<responseItem>(itemsRaw(R"({"type":"message","call_id":5})")).has_value());
  std::optional<responseItem> ok =
      decodePayload<responseItem>(itemsRaw(R"({"type":"message","extra":[1],"role":null,"output":{"a" : 1}})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->output.text(), R"({"a" : 1})");
  // Invalid UTF-8 inside a string does not lose the line.
  std::optional<rolloutLine> l = decodeLine("{\"type\":\"response_item\",\"payload\":{\"output\":\"\xff\"}}");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->type, "response_item");
  EXPECT_FALSE(decodeLine("[1,2]").has_value());
}

}  // namespace
}  // namespace keplo::agents::codex
