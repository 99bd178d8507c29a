// The scan sources: the audit, artifact, tool-call and touch parsers over
// transcript lines, and the files and agent records of a session on a real
// data root in a temporary folder.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "agents/audit/audit.h"
#include "agents/claude/adapter.h"
#include "agents/claude/agenttranscripts.h"
#include "agents/claude/audit.h"
#include "agents/claude/callevents.h"
#include "agents/claude/files_testing.h"
#include "agents/claude/journal.h"
#include "agents/claude/subagents.h"
#include "agents/claude/touch.h"
#include "agents/times.h"
#include "base/testing.h"

namespace keplo::agents::claude {
namespace {

using testing::setMTime;
using testing::writeFile;

const Time kBase = Time::Date(2026, 3, 1, 12, 0, 0);
constexpr std::string_view kTS = "2026-03-01T10:00:00Z";

// An assistant line with one tool call.
std::string callLine(std::string_view name, std::string_view input, std::string_view id = "c1",
                     std::string_view extra = "") {
  return std::string(R"({"type":"assistant","timestamp":")") + std::string(kTS) + "\"" + std::string(extra) +
         R"(,"message":{"content":[{"type":"tool_use","id":")" + std::string(id) + R"(","name":")" +
         std::string(name) + R"(","input":)" + std::string(input) + "}]}}";
}

// A user line with tool results.
std::string resultLine(std::string_view blocks, std::string_view tool_use_result = "") {
  std::string out = R"({"type":"user","timestamp":"2026-03-01T10:00:01Z","message":{"content":[)" +
                    std::string(blocks) + "]}";
  if (!tool_use_result.empty()) out += R"(,"toolUseResult":)" + std::string(tool_use_result);
  return out + "}";
}

std::string result(std::string_view id, bool is_error = false, std::string_view content = R"("ok")") {
  return std::string(R"({"type":"tool_result","tool_use_id":")") + std::string(id) + R"(","is_error":)" +
         (is_error ? "true" : "false") + R"(,"content":)" + std::string(content) + "}";
}

struct AuditRec : AuditRecorder {
  std::vector<AuditCall> calls;
  std::vector<AuditResult> results;
  void Call(const AuditCall& c) override { calls.push_back(c); }
  void Result(const AuditResult& r) override { results.push_back(r); }
};

TEST(AuditParser, Calls) {
  struct Case {
    std::string name;
    std::string line;
    // Expected: the one call's fields (no call when want_call is false).
    bool want_call = true;
    std::vector<AuditPath> paths;
    std::string command, sql, database, collection, skill;
  } cases[] = {
      {"bash", callLine("Bash", R"({"command":"ls -l"})"), true, {}, "ls -l"},
      {"read relative", callLine("Read", R"({"file_path":"src/a.go"})"), true, {{"/w/app/src/a.go", false}}},
      {"read home", callLine("Read", R"({"file_path":"~/notes.md"})"), true, {{"/home/me/notes.md", false}}},
      {"read tilde alone", callLine("Read", R"({"file_path":"~"})"), true, {{"/home/me", false}}},
      {"other user's home", callLine("Read", R"({"file_path":"~other/x"})"), true, {}},
      {"edit", callLine("Edit", R"({"file_path":"/etc/hosts"})"), true, {{"/etc/hosts", true}}},
      {"write", callLine("Write", R"({"file_path":"out/../b.txt"})"), true, {{"/w/app/b.txt", true}}},
      {"multiedit", callLine("MultiEdit", R"({"file_path":"c.txt"})"), true, {{"/w/app/c.txt", true}}},
      {"notebook path first", callLine("NotebookEdit", R"({"file_path":"f.ipynb","notebook_path":"n.ipynb"})"), true,
       {{"/w/app/n.ipynb", true}}},
      {"notebook blank path", callLine("NotebookEdit", R"({"file_path":"f.ipynb","notebook_path":"  "})"), true,
       {{"/w/app/f.ipynb", true}}},
      {"skill slash", callLine("Skill", R"({"skill":"/review-pr"})"), true, {}, "", "", "", "", "review-pr"},
      {"skill blank", callLine("Skill", R"({"skill":"my skill"})"), true, {}},
      {"skill from name", callLine("Skill", R"({"skill":" ","name":"lint"})"), true, {}, "", "", "", "", "lint"},
      {"mcp sql", callLine("mcp__pg__query", R"({"query":"select 1","database":"app"})"), true, {}, "", "select 1",
       "app"},
      {"mcp sql first", callLine("mcp__db__run", R"({"sql":"delete from t","query":"select 2"})"), true, {}, "",
       "delete from t"},
      {"mcp collection", callLine("mcp__mongo__find", R"({"collection":"users","database":"d"})"), true, {}, "", "",
       "d", "users"},
      {"not an mcp name", callLine("mcp__x", R"({"query":"select 1"})"), true, {}},
      {"input not object", callLine("Bash", R"("ls")"), true, {}},
      {"string content",
       std::string(R"({"type":"assistant","message":{"content":"a \"tool_use\" mention"}})"), false},
      {"blank before list", std::string(R"({"type":"assistant","message":{"content": [{"type":"tool_use","name":"Bash"}]}})"),
       true},
      {"no message", std::string(R"({"type":"assistant","x":"tool_use"})"), false},
      {"nameless call", callLine("", R"({})"), false},
      {"wrong type of a key", std::string(R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","is_error":"yes"}]}})"),
       false},
  };
  auto parse = auditParser("/w/app", "/home/me");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuditRec rec;
    parse(c.line, rec);
    if (!c.want_call) {
      EXPECT_TRUE(rec.calls.empty());
      continue;
    }
    ASSERT_EQ(rec.calls.size(), 1u);
    const AuditCall& got = rec.calls[0];
    ASSERT_EQ(got.Paths.size(), c.paths.size());
    for (size_t i = 0; i < c.paths.size(); ++i) {
      EXPECT_EQ(got.Paths[i].Path, c.paths[i].Path);
      EXPECT_EQ(got.Paths[i].Write, c.paths[i].Write);
    }
    EXPECT_EQ(got.Command, c.command);
    EXPECT_EQ(got.SQL, c.sql);
    EXPECT_EQ(got.Database, c.database);
    EXPECT_EQ(got.Collection, c.collection);
    EXPECT_EQ(got.Skill, c.skill);
  }
}

TEST(AuditParser, CallFieldsAndResults) {
  auto parse = auditParser("/w/app", "");
  AuditRec rec;
  parse(callLine("Read", R"({"file_path":"~/x"})", "toolu_1"), rec);
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].ID, "toolu_1");
  EXPECT_EQ(rec.calls[0].Name, "Read");
  EXPECT_EQ(rec.calls[0].At, ParseTime(kTS));
  EXPECT_TRUE(rec.calls[0].Paths.empty());  // no home folder: "~/x" does not resolve

  parse(resultLine(result("toolu_1", true) + "," + result("", false) + "," + result("toolu_2")), rec);
  ASSERT_EQ(rec.results.size(), 2u);
  EXPECT_EQ(rec.results[0].ID, "toolu_1");
  EXPECT_TRUE(rec.results[0].IsError);
  EXPECT_EQ(rec.results[1].ID, "toolu_2");
  EXPECT_FALSE(rec.results[1].IsError);

  // Lines of other types, and lines without either trigger, report nothing.
  rec = AuditRec{};
  parse(R"({"type":"system","message":{"content":[{"type":"tool_use","name":"Bash"}]}})", rec);
  parse(R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]}})", rec);
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_TRUE(rec.results.empty());
}

TEST(AuditParser, SkillNames) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/review-pr", "review-pr"}, {"  lint  ", "lint"}, {"//x", ""},        {"a/b", ""},
      {"a\\b", ""},                {"", ""},             {"/", ""},         {std::string(128, 'k'), std::string(128, 'k')},
      {std::string(129, 'k'), ""}, {"tab\there", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(skillName(c.in), c.want) << c.in;
}

struct ArtRec : ArtifactRecorder {
  std::set<std::string, std::less<>> waiting;
  std::vector<ArtifactHit> hits;
  std::vector<ArtifactResult> results;
  int waitingCalls = 0;
  void Call(const ArtifactHit& h) override { hits.push_back(h); }
  void Result(const ArtifactResult& r) override { results.push_back(r); }
  bool Waiting(std::string_view id) override {
    ++waitingCalls;
    return waiting.contains(id);
  }
};

TEST(ArtifactParser, Calls) {
  struct Case {
    std::string name, line;
    bool hit = true;
    std::string kind, tool, path;
  } cases[] = {
      {"image write", callLine("Write", R"({"file_path":"shots/home.PNG"})"), true, "image", "Write",
       "/w/app/shots/home.PNG"},
      {"file write", callLine("Write", R"({"file_path":"notes.md"})"), true, "file", "Write", "/w/app/notes.md"},
      {"svg write", callLine("Write", R"({"file_path":"/a/logo.svg"})"), true, "image", "Write", "/a/logo.svg"},
      {"dot in folder only", callLine("Write", R"({"file_path":"/a.png/readme"})"), true, "file", "Write",
       "/a.png/readme"},
      {"unresolvable", callLine("Write", R"({"file_path":"~other/x"})"), true, "file", "Write", ""},
      {"published", callLine("Artifact", R"({"file_path":"page.html"})"), true, "published", "Artifact",
       "/w/app/page.html"},
      {"browser screenshot", callLine("mcp__web__browser_take_screenshot", R"({"filename":"a.png","filePath":"b.png"})"),
       true, "image", "browser_take_screenshot", "/w/app/a.png"},
      {"page screenshot", callLine("mcp__page__take_screenshot", R"({"filename":"a.png","filePath":"b.png"})"), true,
       "image", "take_screenshot", "/w/app/b.png"},
      {"screenshot blank first", callLine("mcp__page__take_screenshot", R"({"filename":"a.png","filePath":" "})"),
       true, "image", "take_screenshot", "/w/app/a.png"},
      {"not a screenshot tool", callLine("mcp__page__screenshot_all", R"({"filename":"a.png"})"), false},
      {"other tool", callLine("Read", R"({"file_path":"Write"})"), false},
      {"input of wrong shape", callLine("Write", R"({"file_path":7})"), false},
  };
  auto parse = artifactParser("/w/app", "/home/me");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArtRec rec;
    parse(c.line, rec);
    if (!c.hit) {
      EXPECT_TRUE(rec.hits.empty());
      continue;
    }
    ASSERT_EQ(rec.hits.size(), 1u);
    EXPECT_EQ(rec.hits[0].Kind, c.kind);
    EXPECT_EQ(rec.hits[0].Tool, c.tool);
    EXPECT_EQ(rec.hits[0].Path, c.path);
    EXPECT_EQ(rec.hits[0].CallID, "c1");
    EXPECT_EQ(rec.hits[0].At, ParseTime(kTS));
  }
}

TEST(ArtifactParser, ShotPaths) {
  struct Case {
    std::string content, want;
  } cases[] = {
      {R"x([{"type":"text","text":"saved [Image: source: /tmp/shot.png]"}])x", "/tmp/shot.png"},
      {R"x([{"type":"text","text":"[Screenshot of page](out/s.jpeg)"}])x", "/w/app/out/s.jpeg"},
      {R"x([{"type":"text","text":"[Image: source: a.GIF]"}])x", "/w/app/a.GIF"},
      {R"x([{"type":"text","text":"[Screenshot](x.gif)"}])x", ""},  // links name no gif
      {R"x([{"type":"image"},{"type":"text","text":"[Image: source: ~x/a.png]"},{"type":"text","text":"[Image: source: /b.png]"}])x",
       ""},  // the first matching block decides even when it does not resolve
      {R"x([{"type":"text","text":"nothing"},{"type":"text","text":"[Screenshot s](/c.webp)"}])x", "/c.webp"},
      {R"x("[Image: source: /tmp/shot.png]")x", ""},  // not a list
  };
  for (const Case& c : cases) EXPECT_EQ(shotPath(c.content, "/w/app", "/home/me"), c.want) << c.content;
}

TEST(ArtifactParser, ResultsOnlyForWaitedCalls) {
  auto parse = artifactParser("/w/app", "");
  ArtRec rec;
  rec.waiting = {"c1"};
  parse(resultLine(result("c1", false, R"([{"type":"text","text":"[Image: source: /tmp/s.png]"}])") + "," +
                       result("c2", true),
                   R"({"type":"create","url":"https://x.test/p","title":"Page"})"),
        rec);
  ASSERT_EQ(rec.results.size(), 1u);
  EXPECT_EQ(rec.results[0].CallID, "c1");
  EXPECT_FALSE(rec.results[0].IsError);
  EXPECT_EQ(rec.results[0].WriteKind, "create");
  EXPECT_EQ(rec.results[0].URL, "https://x.test/p");
  EXPECT_EQ(rec.results[0].Title, "Page");
  EXPECT_EQ(rec.results[0].Path, "/tmp/s.png");

  // A result line whose ids nobody waits for is never decoded: Waiting is
  // asked once per id found in the raw bytes and never again per block.
  rec = ArtRec{};
  rec.waiting = {"c9"};
  parse(resultLine(result("c1") + "," + result("c2")), rec);
  EXPECT_TRUE(rec.results.empty());
  EXPECT_EQ(rec.waitingCalls, 2);

  // A string toolUseResult leaves the summary empty.
  rec = ArtRec{};
  rec.waiting = {"c1"};
  parse(resultLine(result("c1"), R"("Error: denied")"), rec);
  ASSERT_EQ(rec.results.size(), 1u);
  EXPECT_EQ(rec.results[0].WriteKind, "");
}

struct CallRec : CallRecorder {
  std::set<std::string, std::less<>> waiting;
  std::vector<CallEvent> calls;
  std::vector<AuditResult> results;
  int waitingCalls = 0;
  void Call(const CallEvent& c) override { calls.push_back(c); }
  void Result(const AuditResult& r) override { results.push_back(r); }
  bool Waiting(std::string_view id) override {
    ++waitingCalls;
    return waiting.contains(id);
  }
};

TEST(CallParser, Dispatch) {
  auto twoCalls = [](std::string_view a, std::string_view b) {
    return std::string(R"({"type":"assistant","timestamp":"2026-03-01T10:00:00Z","message":{"content":[)") +
           std::string(a) + "," + std::string(b) + "]}}";
  };
  const std::string bash = R"({"type":"tool_use","id":"b1","name":"Bash","input":{"command":"ls"}})";
  const std::string skill = R"({"type":"tool_use","id":"s1","name":"Skill","input":{ "skill" : "x",  "n":[1, 2.50]}})";
  {
    CallRec rec;
    toolCallParser(twoCalls(bash, R"({"type":"text","text":"x"})"), rec);
    EXPECT_TRUE(rec.calls.empty());  // a Bash call alone is not looked at
  }
  {
    CallRec rec;
    toolCallParser(twoCalls(skill, bash), rec);
    ASSERT_EQ(rec.calls.size(), 2u);
    EXPECT_EQ(rec.calls[0].ID, "s1");
    EXPECT_EQ(rec.calls[0].Name, "Skill");
    // The input is handed on byte for byte, spacing and number forms kept.
    EXPECT_EQ(rec.calls[0].Input, R"({ "skill" : "x",  "n":[1, 2.50]})");
    EXPECT_EQ(rec.calls[0].At, ParseTime(kTS));
    EXPECT_EQ(rec.calls[1].Name, "Bash");
    EXPECT_EQ(rec.calls[1].Input, R"({"command":"ls"})");
    EXPECT_TRUE(rec.calls[1].Server.empty());
  }
  {
    CallRec rec;
    toolCallParser(callLine("Read", R"({"file_path":"/home/me/.claude/memory/a.md"})"), rec);
    EXPECT_EQ(rec.calls.size(), 1u);
    toolCallParser(callLine("mcp__mem__save", R"({})"), rec);
    EXPECT_EQ(rec.calls.size(), 2u);
  }
  {
    // A user text that happens to hold "tool_use" goes to the call branch
    // and reports nothing, its result included.
    CallRec rec;
    rec.waiting = {"c1"};
    toolCallParser(resultLine(result("c1", false, R"([{"type":"text","text":"tool_use"}])")), rec);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_TRUE(rec.results.empty());
    EXPECT_EQ(rec.waitingCalls, 0);
  }
}

TEST(CallParser, Results) {
  CallRec rec;
  rec.waiting = {"c1"};
  toolCallParser(resultLine(result("c1", true) + "," + result("c2")), rec);
  ASSERT_EQ(rec.results.size(), 1u);
  EXPECT_EQ(rec.results[0].ID, "c1");
  EXPECT_TRUE(rec.results[0].IsError);

  // Ids nobody waits for: the line is not decoded.
  rec = CallRec{};
  rec.waiting = {"zz"};
  toolCallParser(resultLine(result("c1") + "," + result("c2")), rec);
  EXPECT_TRUE(rec.results.empty());
  EXPECT_EQ(rec.waitingCalls, 2);

  // An id over 200 characters, or with a backslash, is not seen at all.
  const std::string long_id(201, 'a');
  rec = CallRec{};
  rec.waiting = {long_id, "a\\b"};
  toolCallParser(resultLine(result(long_id) + "," + result("a\\\\b")), rec);
  EXPECT_EQ(rec.waitingCalls, 0);
  EXPECT_TRUE(rec.results.empty());

  const std::string id200(200, 'b');
  rec = CallRec{};
  rec.waiting = {id200};
  toolCallParser(resultLine(result(id200)), rec);
  EXPECT_EQ(rec.results.size(), 1u);
}

TEST(CallParser, HookContexts) {
  auto line = [](std::string_view content) {
    return std::string(R"({"type":"attachment","timestamp":"2026-03-01T10:00:00Z","attachment":{"type":"hook_additional_context","hookName":"SessionStart","content":)") +
           std::string(content) + "}}";
  };
  struct Case {
    std::string content;
    bool reported;
    std::string text;
  } cases[] = {
      {R"(["first","second"])", true, "first\nsecond"},
      {R"( "one" )", true, "one"},
      {R"("")", false},
      {R"([])", false},
      {R"(   )", false},
      {R"({"text":"x"})", false},
      {R"([1])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    CallRec rec;
    toolCallParser(line(c.content), rec);
    if (!c.reported) {
      EXPECT_TRUE(rec.calls.empty());
      continue;
    }
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].Context, c.text);
    EXPECT_EQ(rec.calls[0].Name, "SessionStart");
    EXPECT_TRUE(rec.calls[0].ID.empty());
    EXPECT_EQ(rec.calls[0].At, ParseTime(kTS));
  }
  // Another attachment type reports nothing.
  CallRec rec;
  toolCallParser(R"({"type":"attachment","attachment":{"type":"other","hookName":"h","content":"x"},"y":"hook_additional_context"})",
                 rec);
  EXPECT_TRUE(rec.calls.empty());
}

std::vector<Touch> touches(std::string_view line, std::string_view cwd = "/w/app") {
  std::vector<Touch> out;
  touchParser(std::string(cwd), "/home/me")(line, [&](const Touch& t) { out.push_back(t); });
  return out;
}

TEST(TouchParser, Lines) {
  const Time at = ParseTime(kTS);
  {
    // A differing cwd without a tool call reports nothing.
    EXPECT_TRUE(touches(R"({"type":"assistant","cwd":"/elsewhere","message":{"content":[]}})").empty());
  }
  {
    // The session's folder with a trailing slash is the same folder.
    auto got = touches(callLine("Edit", R"({"file_path":"a.txt"})", "c1", R"(,"cwd":"/w/app/")"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Path, "/w/app/a.txt");
    EXPECT_TRUE(got[0].File);
    EXPECT_EQ(got[0].At, at);
  }
  {
    // Another folder is reported first and relative paths resolve in it.
    auto got = touches(callLine("Edit", R"({"file_path":"a.txt"})", "c1", R"(,"cwd":"/w/other")"));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Path, "/w/other");
    EXPECT_FALSE(got[0].File);
    EXPECT_TRUE(got[0].Commits.empty());
    EXPECT_EQ(got[1].Path, "/w/other/a.txt");
  }
  {
    // A relative cwd is ignored.
    auto got = touches(callLine("Write", R"({"file_path":"a.txt"})", "c1", R"(,"cwd":"rel")"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Path, "/w/app/a.txt");
  }
  {
    auto got = touches(callLine("Write", R"({"file_path":"~/b.txt"})"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Path, "/home/me/b.txt");
    EXPECT_TRUE(got[0].File);
  }
  {
    auto got = touches(callLine("NotebookEdit", R"({"notebook_path":"n.ipynb","file_path":"f.ipynb"})"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Path, "/w/app/n.ipynb");
  }
  {
    // An unresolvable path is still reported (the receiver drops it).
    auto got = touches(callLine("Write", R"({"file_path":"~bob/x"})"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Path, "");
  }
  {
    auto got = touches(callLine("Bash", R"({"command":"cd sub && git commit -m x"})"));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Path, "/w/app/sub");
    EXPECT_FALSE(got[0].File);
    EXPECT_TRUE(got[0].Commits.empty());
    EXPECT_EQ(got[1].Path, "/w/app/sub");
    ASSERT_EQ(got[1].Commits.size(), 1u);
    EXPECT_EQ(got[1].Commits[0], at);
  }
  EXPECT_TRUE(touches(callLine("Read", R"({"file_path":"a.txt"})")).empty());
  EXPECT_TRUE(touches(callLine("Write", R"("a.txt")")).empty());
  EXPECT_TRUE(touches(resultLine(result("c1", false, R"("\"tool_use\" Write")"))).empty());
}

// A data root with one session, two subagents and a workflow run of three
// agents.
class SessionFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(tmp_);
    root_ = tmp_.path();
    project_ = path::Join(root_, "projects", "-w-app");
    transcript_ = path::Join(project_, "s1.jsonl");
    writeFile(transcript_, callLine("Bash", R"({"command":"ls"})") + "\n");
    ReleaseDirListings();
  }

  void subagent(std::string_view id, std::string_view meta, Time mod) {
    const std::string subs = path::Join(project_, "s1", "subagents");
    const std::string p = path::Join(subs, "agent-" + std::string(id) + ".jsonl");
    writeFile(p, "{}\n");
    if (!meta.empty()) writeFile(path::Join(subs, "agent-" + std::string(id) + ".meta.json"), meta);
    setMTime(p, mod);
    setMTime(subs, kBase.Add(kSecond * ++bumps_));
  }

  std::string runDirOf(std::string_view run) {
    return path::Join(project_, "s1", "subagents", "workflows", std::string(run));
  }

  void workflowAgent(std::string_view run, std::string_view id, Time mod) {
    const std::string p = path::Join(runDirOf(run), "agent-" + std::string(id) + ".jsonl");
    writeFile(p, "{}\n");
    setMTime(p, mod);
    setMTime(runDirOf(run), kBase.Add(kSecond * ++bumps_));
    setMTime(path::Dir(runDirOf(run)), kBase.Add(kSecond * ++bumps_));
  }

  KnownSession session() {
    KnownSession s;
    s.NativeID = "s1";
    s.Cwd = "/w/app";
    s.TranscriptPath = transcript_;
    return s;
  }

  Adapter adapter() {
    Adapter a;
    a.Root = root_;
    a.HookOptions.Getenv = [](std::string_view name) { return name == "HOME" ? std::string("/home/me") : ""; };
    return a;
  }

  ScopedTempDir tmp_;
  std::string root_, project_, transcript_;
  int bumps_ = 0;
};

TEST_F(SessionFilesTest, SourcesListTheSessionThenItsAgents) {
  subagent("old", R"({"agentType":"Explore"})", kBase.Add(-kMinute));
  subagent("new", "", kBase);
  Adapter a = adapter();
  AuditSourceRef audit = a.AuditSource(session());
  ASSERT_EQ(audit.Files.size(), 3u);
  EXPECT_EQ(audit.Files[0].Path, transcript_);
  EXPECT_EQ(audit.Files[0].SubagentID, "");
  EXPECT_EQ(audit.Files[1].SubagentID, "new");
  EXPECT_EQ(audit.Files[2].SubagentID, "old");
  ASSERT_TRUE(audit.Reader);

  ArtifactSourceRef art = a.ArtifactSource(session());
  ASSERT_EQ(art.Files.size(), 3u);
  EXPECT_EQ(art.Files[1].Path, audit.Files[1].Path);
  CallSourceRef calls = a.CallSource(session());
  ASSERT_EQ(calls.Files.size(), 3u);
  EXPECT_EQ(calls.Files[2].SubagentID, "old");
  TouchSourceRef touch = a.TouchSource(session());
  ASSERT_EQ(touch.Paths.size(), 3u);
  EXPECT_EQ(touch.Paths[0], transcript_);

  // The touch parser resolves "~/" against the home folder of the adapter's
  // environment.
  std::vector<Touch> got;
  touch.Reader(callLine("Write", R"({"file_path":"~/t.txt"})"), [&](const Touch& t) { got.push_back(t); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Path, "/home/me/t.txt");

  // The audit cache reads the session through this source: the
  // transcript's one Bash call.
  audit::AuditCache cache;
  audit::AuditReport report = cache.Read(audit.Files, audit.Reader, risk::RiskEnv{"/w/app", "/home/me"});
  EXPECT_EQ(report.TotalCalls, 1);
}

TEST_F(SessionFilesTest, NoTranscriptNoFiles) {
  Adapter a = adapter();
  KnownSession s = session();
  s.NativeID = "gone";
  s.TranscriptPath = "";
  EXPECT_TRUE(a.AuditSource(s).Files.empty());
  EXPECT_FALSE(a.AuditSource(s).Reader);
  EXPECT_FALSE(a.ArtifactSource(s).Reader);
  EXPECT_FALSE(a.CallSource(s).Reader);
  EXPECT_TRUE(a.TouchSource(s).Paths.empty());
  EXPECT_FALSE(a.TouchSource(s).Reader);
  EXPECT_TRUE(a.AgentTranscripts(s, 100).empty());
}

TEST_F(SessionFilesTest, AgentTranscriptsLabelEachAgent) {
  Adapter a = adapter();
  EXPECT_TRUE(a.AgentTranscripts(session(), 100).empty());

  subagent("sub1", R"({"agentType":"Explore","description":"Look around"})", kBase.Add(-10 * kMinute));
  subagent("bare", "", kBase.Add(-9 * kMinute));
  // A run of three agents, one of them missing from the journal.
  writeFile(path::Join(runDirOf("wf_abc"), "journal.jsonl"),
            R"({"type":"started","key":"k1","agentId":"a1","label":"Build","phase":"Compile"})"
            "\n"
            R"({"type":"started","key":"k2","agentId":"a2","label":"Test","phase":"Verify"})"
            "\n");
  writeFile(path::Join(project_, "s1", "workflows", "wf_abc.json"), R"({"status":"running","workflowName":"nightly"})");
  workflowAgent("wf_abc", "a1", kBase.Add(-3 * kMinute));
  workflowAgent("wf_abc", "a2", kBase.Add(-2 * kMinute));
  workflowAgent("wf_abc", "a3", kBase.Add(-1 * kMinute));

  const uint64_t before = runFiles().reads();
  std::vector<AgentTranscript> got = a.AgentTranscripts(session(), 0);
  const uint64_t three = runFiles().reads() - before;
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].ID, "a3");
  EXPECT_EQ(got[0].Type, "workflow");
  EXPECT_EQ(got[0].WorkflowRunID, "wf_abc");
  EXPECT_EQ(got[0].WorkflowName, "nightly");
  EXPECT_EQ(got[0].Description, "");
  EXPECT_EQ(got[0].WorkflowPhase, "");
  EXPECT_EQ(got[1].ID, "a2");
  EXPECT_EQ(got[1].Description, "Test");
  EXPECT_EQ(got[1].WorkflowPhase, "Verify");
  EXPECT_EQ(got[1].LastActivityAt, kBase.Add(-2 * kMinute));
  EXPECT_EQ(got[2].ID, "a1");
  EXPECT_EQ(got[2].WorkflowPhase, "Compile");
  EXPECT_EQ(got[3].ID, "bare");
  EXPECT_EQ(got[3].Type, "");
  EXPECT_EQ(got[3].Description, "");
  EXPECT_EQ(got[4].ID, "sub1");
  EXPECT_EQ(got[4].Type, "Explore");
  EXPECT_EQ(got[4].Description, "Look around");
  EXPECT_EQ(got[4].WorkflowRunID, "");

  // Listing one agent of the run reads its files as often as listing three:
  // each run is read once per call.
  const uint64_t before_one = runFiles().reads();
  ASSERT_EQ(a.AgentTranscripts(session(), 1).size(), 1u);
  EXPECT_EQ(runFiles().reads() - before_one, three);
}

TEST_F(SessionFilesTest, RunNameFallsBackToTheScript) {
  Adapter a = adapter();
  writeFile(path::Join(project_, "s1", "workflows", "scripts", "deploy-check-wf_x1.js"), "export const meta = {}\n");
  workflowAgent("wf_x1", "a1", kBase);
  std::vector<AgentTranscript> got = a.AgentTranscripts(session(), 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].WorkflowName, "deploy-check");
  EXPECT_EQ(got[0].Type, "workflow");
}

TEST(WorkflowRunOf, NeedsARunFolderUnderWorkflows) {
  auto run = workflowRunOf("/r/projects/p/s/subagents/workflows/wf_a1/agent-x.jsonl");
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->id, "wf_a1");
  EXPECT_EQ(run->dir, "/r/projects/p/s/subagents/workflows/wf_a1");
  EXPECT_FALSE(workflowRunOf("/r/projects/p/s/subagents/other/wf_a1/agent-x.jsonl"));
  EXPECT_FALSE(workflowRunOf("/r/projects/p/s/subagents/workflows/run1/agent-x.jsonl"));
  EXPECT_FALSE(workflowRunOf("/r/projects/p/s/subagents/agent-x.jsonl"));
}

}  // namespace
}  // namespace keplo::agents::claude
