// Headless and one-shot runs: exact argument vectors, the reading of a
// headless answer, the headless-transcript test, and one whole one-shot run
// of the stand-in `claude` through the shared runner.
#include "agents/claude/headless.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/claude/adapter.h"
#include "agents/claude/files_testing.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"

namespace keplo::agents::claude {
namespace {

using testing::writeFile;
using Args = std::vector<std::string>;

const Args kHeadlessFixed = {"--permission-mode", "dontAsk", "--permission-prompts", "none", "--tools",
                             "Read,Grep,Glob", "--strict-mcp-config", "--mcp-config", "/t/empty.json",
                             "--setting-sources", "user", "--settings", R"({"disableAllHooks":true})"};

Args concat(std::initializer_list<Args> parts) {
  Args out;
  for (const Args& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

HeadlessSpec spec() {
  HeadlessSpec s;
  s.Profile = "readOnly";
  s.EmptyMCPPath = "/t/empty.json";
  s.Prompt = "review this";
  s.Dir = "/w";             // never an argument
  s.SchemaPath = "/t/s.json";  // never an argument
  s.MaxTurns = 3;           // never an argument
  return s;
}

TEST(HeadlessArgs, Vectors) {
  struct Case {
    std::string name;
    HeadlessSpec spec;
    Args want;
  };
  std::vector<Case> cases;
  {
    HeadlessSpec s = spec();
    s.SessionID = "s1";
    s.MaxBudgetUSD = 0.25;
    cases.push_back({"session and budget", s,
                     concat({{"-p", "--output-format", "json", "--session-id", "s1"}, kHeadlessFixed,
                             {"--max-budget-usd", "0.25", "--", "review this"}})});
  }
  {
    HeadlessSpec s = spec();
    s.MaxBudgetUSD = 1.5;
    s.SchemaJSON = R"({"type":"object"})";
    s.Model = "claude-opus-4-6[1m]";
    s.Effort = "xhigh";
    cases.push_back({"everything", s,
                     concat({{"-p", "--output-format", "json"}, kHeadlessFixed,
                             {"--json-schema", R"({"type":"object"})", "--max-budget-usd", "1.50", "--model",
                              "claude-opus-4-6[1m]", "--effort", "xhigh", "--", "review this"}})});
  }
  for (double budget : {0.0, -2.0}) {
    HeadlessSpec s = spec();
    s.MaxBudgetUSD = budget;
    cases.push_back({"no budget", s, concat({{"-p", "--output-format", "json"}, kHeadlessFixed, {"--", "review this"}})});
  }
  {
    HeadlessSpec s = spec();
    s.Prompt = "-rf looks like a flag";
    cases.push_back({"prompt after --", s,
                     concat({{"-p", "--output-format", "json"}, kHeadlessFixed, {"--", "-rf looks like a flag"}})});
  }
  Adapter a;
  for (const Case& c : cases) {
    Result<Args> got = a.HeadlessArgs(c.spec);
    ASSERT_OK(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  EXPECT_EQ(a.HeadlessEnv(), Args{"DISABLE_AUTOUPDATER=1"});
}

TEST(HeadlessArgs, Refusals) {
  struct Case {
    std::string name;
    HeadlessSpec spec;
    std::string text;
    Error is;
  };
  std::vector<Case> cases;
  {
    HeadlessSpec s = spec();
    s.Profile = "edit";
    s.EmptyMCPPath = "";
    s.Prompt = "";
    cases.push_back({"profile first", s, "profile not enforceable headless", ErrProfileNotEnforceable});
  }
  {
    HeadlessSpec s = spec();
    s.EmptyMCPPath = "";
    s.Prompt = " ";
    cases.push_back({"mcp file before prompt", s, "claude headless: an empty MCP config file is required", {}});
  }
  {
    HeadlessSpec s = spec();
    s.Prompt = " \n";
    cases.push_back({"blank prompt", s, "claude headless: empty prompt", {}});
  }
  {
    HeadlessSpec s = spec();
    s.Effort = "High";
    cases.push_back({"effort matched exactly", s, R"(claude headless: effort "High")", {}});
  }
  {
    HeadlessSpec s = spec();
    s.Model = "--dangerous";
    cases.push_back({"model", s, R"(agents: invalid model id: "--dangerous")", ErrInvalidModelID});
  }
  for (const Case& c : cases) {
    Result<Args> got = headlessArgs(c.spec);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.text) << c.name;
    if (c.is) {
      EXPECT_TRUE(Is(got.error(), c.is)) << c.name;
    }
  }
}

TEST(OneShotArgs, Vectors) {
  const Args lead = {"-p", "--output-format", "text", "--no-session-persistence", "--safe-mode"};
  const Args mcp = {"--disable-slash-commands", "--strict-mcp-config", "--mcp-config", R"({"mcpServers":{}})"};
  Adapter a;
  {
    OneShotSpec s;
    s.Prompt = "never an argument";
    s.OutputPath = "/t/out";
    Result<Args> got = a.OneShotArgs(s);
    ASSERT_OK(got);
    EXPECT_EQ(*got, concat({lead, {"--tools", ""}, mcp, {"--settings", R"({"disableAllHooks":true})"}}));
  }
  {
    OneShotSpec s;
    s.ReadProject = true;
    s.Model = "sonnet";
    s.Effort = "low";
    Result<Args> got = a.OneShotArgs(s);
    ASSERT_OK(got);
    EXPECT_EQ(*got, concat({lead,
                            {"--restricted", "--tools", "Read,Grep,Glob", "--allowedTools", "Read(./**)",
                             "--disallowedTools", "Bash,PowerShell,Edit,Write,NotebookEdit,WebFetch,WebSearch,Task,Agent",
                             "--permission-mode", "dontAsk", "--permission-prompts", "none"},
                            mcp,
                            {"--settings",
                             R"({"disableAllHooks":true,"permissions":{"blockReadsOutsideWorkingDirectories":true}})",
                             "--model", "sonnet", "--effort", "low"}}));
  }
  OneShotSpec bad;
  bad.Effort = "MAX";
  ASSERT_FALSE(a.OneShotArgs(bad).has_value());
  EXPECT_EQ(a.OneShotArgs(bad).error().message(), R"(claude one-shot: effort "MAX")");
  bad.Effort = "";
  bad.Model = "a b";
  ASSERT_FALSE(a.OneShotArgs(bad).has_value());
  EXPECT_TRUE(Is(a.OneShotArgs(bad).error(), ErrInvalidModelID));
  EXPECT_EQ(a.OneShotEnv(), Args{"DISABLE_AUTOUPDATER=1"});
  EXPECT_FALSE(a.OneShotNeedsOutputFile());
}

TEST(ParseHeadless, Answers) {
  struct Case {
    std::string name, output;
    std::string session, text, structured, error_text;
    bool is_error = false, rate_limited = false;
    std::optional<int64_t> tokens;
    std::optional<double> cost;
  } cases[] = {
      {"one object",
       R"(  {"type":"result","subtype":"success","is_error":false,"result":"fine","session_id":"s1","total_cost_usd":0.5,"usage":{"input_tokens":10,"output_tokens":5},"structured_output":{"ok": true}}  )",
       "s1", "fine", R"({"ok": true})", "", false, false, 15, 0.5},
      {"last result line wins",
       "{\"type\":\"system\"}\nnoise\n{\"type\":\"result\",\"result\":\"first\"}\n {\"type\":\"result\",\"result\":\"second\",\"session_id\":\"s2\"}\n",
       "s2", "second"},
      {"failure subtype",
       R"({"type":"result","subtype":"error_max_turns","is_error":false,"result":"ran out   of\nturns"})", "",
       "ran out   of\nturns", "", "ran out of turns", true},
      {"failure without text", R"({"type":"result","subtype":"error_during_execution","is_error":true})", "", "", "",
       "error_during_execution", true},
      {"rate limit", R"({"type":"result","is_error":true,"result":"API Error: 429 Too Many Requests"})", "",
       "API Error: 429 Too Many Requests", "", "API Error: 429 Too Many Requests", true, true},
      {"structured null, object result", R"({"type":"result","structured_output":null,"result":" {\"a\":1} "})", "",
       " {\"a\":1} ", R"({"a":1})"},
      {"result not an object", R"({"type":"result","result":"[1,2]"})", "", "[1,2]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<HeadlessResult> got = parseHeadless(c.output);
    ASSERT_OK(got);
    EXPECT_EQ(got->SessionID, c.session);
    EXPECT_EQ(got->Text, c.text);
    EXPECT_EQ(got->Structured.text(), c.structured);
    EXPECT_EQ(got->IsError, c.is_error);
    EXPECT_EQ(got->ErrorText, c.error_text);
    EXPECT_EQ(got->RateLimited, c.rate_limited);
    EXPECT_EQ(got->WorkTokens, c.tokens);
    EXPECT_EQ(got->CostUSD, c.cost);
  }
}

TEST(ParseHeadless, NoResultObject) {
  Result<HeadlessResult> got = parseHeadless("Error: usage limit reached\n{\"type\":\"assistant\"}");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "claude headless: no result object");
  const HeadlessResult* r = As<HeadlessResult>(got.error());
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->IsError);
  EXPECT_EQ(r->ErrorText, "Error: usage limit reached {\"type\":\"assistant\"}");
  EXPECT_TRUE(r->RateLimited);

  got = parseHeadless(" \n\t");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "claude headless: no result");
  r = As<HeadlessResult>(got.error());
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->IsError);
  EXPECT_EQ(r->ErrorText, "no output");
  EXPECT_FALSE(r->RateLimited);
}

TEST(HeadlessTranscript, FirstEntryPointDecides) {
  ScopedTempDir tmp;
  ASSERT_OK(tmp);
  struct Case {
    std::string name, text;
    bool want;
  } cases[] = {
      {"second line sdk", "{\"type\":\"summary\"}\n{\"entrypoint\":\"sdk-cli\"}\n", true},
      {"first decides", "{\"entrypoint\":\"cli\"}\n{\"entrypoint\":\"sdk-cli\"}\n", false},
      {"undecodable and empty skipped",
       "not json\n{\"entrypoint\":7}\n{\"entrypoint\":\"\"}\n{\"entrypoint\":null}\n{\"entrypoint\":\"sdk-ts\"}", true},
      {"none", "{\"type\":\"user\"}\n", false},
      {"empty file", "", false},
  };
  std::string late;
  for (int i = 0; i < 64; ++i) late += "{}\n";
  std::string within;
  for (int i = 0; i < 63; ++i) within += "{}\n";
  std::string far(1 << 20, ' ');
  far += "\n{\"entrypoint\":\"sdk-cli\"}\n";
  for (const Case& c : cases) {
    const std::string p = path::Join(tmp.path(), "t.jsonl");
    writeFile(p, c.text);
    EXPECT_EQ(HeadlessTranscript(p), c.want) << c.name;
  }
  const std::string p = path::Join(tmp.path(), "t.jsonl");
  writeFile(p, late + "{\"entrypoint\":\"sdk-cli\"}\n");
  EXPECT_FALSE(HeadlessTranscript(p));  // the 65th line is not read
  writeFile(p, within + "{\"entrypoint\":\"sdk-cli\"}\n");
  EXPECT_TRUE(HeadlessTranscript(p));
  writeFile(p, far);
  EXPECT_FALSE(HeadlessTranscript(p));  // beyond the first MiB
  EXPECT_FALSE(HeadlessTranscript(path::Join(tmp.path(), "missing.jsonl")));
  EXPECT_FALSE(HeadlessTranscript(tmp.path()));  // a folder
}

// One one-shot run end to end: the adapter's arguments and environment, the
// shared runner, and the stand-in program in print mode.
TEST(OneShotRun, StandInClaude) {
  ScopedTempDir tmp;
  ASSERT_OK(tmp);
  const std::string log = path::Join(tmp.path(), "calls.jsonl");
  Adapter a;
  OneShotSpec s;
  s.Model = "haiku";
  s.Prompt = "write a commit message";
  Result<Args> args = a.OneShotArgs(s);
  ASSERT_OK(args);
  EnvList env = {"HOME=" + tmp.path(), "FAKE_CLAUDE_LOG=" + log};
  for (const std::string& e : a.OneShotEnv()) env.push_back(e);
  OneShotOutput out = RunOneShot(Background(), KEPLO_FAKE_CLAUDE, *args, tmp.path(), env, s.Prompt,
                                 std::chrono::seconds(60));
  ASSERT_OK(out.err);
  EXPECT_EQ(out.out, "ok\n");
  Result<std::string> calls = ReadFile(log);
  ASSERT_OK(calls);
  nlohmann::json call = nlohmann::json::parse(calls->substr(0, calls->find('\n')));
  EXPECT_EQ(call["mode"], "print");
  EXPECT_EQ(call["stdin"], "write a commit message");
  Args argv = call["argv"].get<Args>();
  ASSERT_FALSE(argv.empty());
  argv.erase(argv.begin());  // the program's own name
  EXPECT_EQ(argv, *args);    // the empty --tools argument arrives intact
  EXPECT_EQ(call["env"]["DISABLE_AUTOUPDATER"], "1");

  // A headless run of the same program: its default answer reads back.
  HeadlessSpec h = spec();
  h.EmptyMCPPath = path::Join(tmp.path(), "empty.json");
  ASSERT_OK(WriteFileAtomic(h.EmptyMCPPath, R"({"mcpServers":{}})", 0600));
  Result<Args> hargs = a.HeadlessArgs(h);
  ASSERT_OK(hargs);
  out = RunOneShot(Background(), KEPLO_FAKE_CLAUDE, *hargs, tmp.path(), env, "", std::chrono::seconds(60));
  ASSERT_OK(out.err);
  Result<HeadlessResult> res = a.ParseHeadless(out.out, h);
  ASSERT_OK(res);
  EXPECT_EQ(res->Text, "ok");
  EXPECT_FALSE(res->IsError);
  EXPECT_EQ(res->WorkTokens, 12);
}

}  // namespace
}  // namespace keplo::agents::claude
