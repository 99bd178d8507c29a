#include "agents/claude/journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/claude/files_testing.h"
#include "base/testing.h"

namespace keplo::agents::claude {
namespace {

using testing::appendFile;
using testing::writeFile;

std::string line(std::string_view type, std::string_view key, std::string_view id = "", std::string_view label = "",
                 std::string_view phase = "") {
  return std::string(R"({"type":")") + std::string(type) + R"(","key":")" + std::string(key) + R"(","agentId":")" +
         std::string(id) + R"(","label":")" + std::string(label) + R"(","phase":")" + std::string(phase) + "\"}\n";
}

TEST(Journal, Fold) {
  journal j;
  j.apply("started", "a", "ida", "Alpha", "Plan");
  j.apply("started", "b", "idb", "Beta", "Build");
  j.apply("result", "a", "", "", "");
  j.apply("result", "zz", "", "", "");  // unknown key
  j.apply("failed", "zz", "", "", "");
  j.apply("started", "", "", "x", "");  // no key at all
  j.apply("started", "", "onlyid", "", "Plan");
  ASSERT_EQ(j.agents.size(), 3u);
  EXPECT_EQ(j.agents[2].key, "onlyid");
  EXPECT_EQ(j.phases, (std::vector<std::string>{"Plan", "Build"}));
  // A restart under the same key keeps its place and label.
  j.apply("started", "a", "ida2", "", "Build");
  EXPECT_EQ(j.agents[0].label, "Alpha");
  EXPECT_EQ(j.agents[0].id, "ida2");
  EXPECT_EQ(j.agents[0].state, agentRunning);
  j.apply("result", "a", "", "", "");
  j.apply("launched", "", "", "", "");
  EXPECT_EQ(j.agents.size(), 3u);  // one "launched" drops nothing
  j.apply("launched", "", "", "", "");
  ASSERT_EQ(j.agents.size(), 1u);
  EXPECT_EQ(j.agents[0].key, "a");
  EXPECT_EQ(j.agents[0].state, agentDone);
  EXPECT_EQ(j.launches, 2);
  EXPECT_EQ(j.phases.size(), 2u);
}

TEST(JournalCache, IncrementalAndHalfLines) {
  ScopedTempDir tmp;
  ASSERT_OK(tmp);
  const std::string p = tmp.Join("journal.jsonl");
  writeFile(p, line("started", "a", "a", "A") + R"({"type":"started","key":"b")");
  journalCache c;
  auto read = [&] {
    Result<FileInfo> fi = Stat(p);
    EXPECT_TRUE(fi.has_value());
    return c.read(p, *fi);
  };
  EXPECT_EQ(read().agents.size(), 1u);
  appendFile(p, ",\"agentId\":\"b\"}\n");
  EXPECT_EQ(read().agents.size(), 2u);
  appendFile(p, line("result", "b"));
  journal j = read();
  ASSERT_EQ(j.agents.size(), 2u);
  EXPECT_EQ(j.agents[1].state, agentDone);
  EXPECT_TRUE(j.byKey.empty());
  // Truncated below the folded offset: folded again from the start.
  writeFile(p, line("started", "z", "z"));
  j = read();
  ASSERT_EQ(j.agents.size(), 1u);
  EXPECT_EQ(j.agents[0].key, "z");
}

TEST(JournalCache, StateFiles) {
  ScopedTempDir tmp;
  ASSERT_OK(tmp);
  const std::string p = tmp.Join("wf_1.json");
  writeFile(p, R"({"status":"completed","workflowName":"nightly","summary":"s","startTime":1700000000000,"phases":[{"title":"Plan","detail":"d"}]})");
  journalCache c;
  Result<FileInfo> fi = Stat(p);
  ASSERT_TRUE(fi.has_value());
  runState st = c.state(p, *fi);
  EXPECT_EQ(st.status, "completed");
  EXPECT_EQ(st.startTime, 1700000000000);
  ASSERT_EQ(st.phases.size(), 1u);
  writeFile(p, R"({"status":)");
  testing::setMTime(p, Time::Date(2026, 1, 1));
  fi = Stat(p);
  EXPECT_EQ(c.state(p, *fi).status, "");
}

TEST(MetaPhases, Scanner) {
  struct Case {
    std::string name;
    std::string script;
    std::vector<declaredPhase> want;
  };
  auto titles = [](std::initializer_list<const char*> ts) {
    std::vector<declaredPhase> v;
    for (const char* t : ts) v.push_back({t, ""});
    return v;
  };
  std::string seventy = "export const meta = { phases: [";
  for (int i = 0; i < 70; ++i) seventy += "'p" + std::to_string(i) + "',";
  seventy += "] }";
  std::vector<declaredPhase> first64;
  for (int i = 0; i < 64; ++i) first64.push_back({"p" + std::to_string(i), ""});
  const std::vector<Case> cases = {
      {"strings", "export const meta = { name: 'x', phases: ['Plan', \"Build\"] }", titles({"Plan", "Build"})},
      {"objects", "export const meta = { phases: [{ title: 'Plan', detail: 'think' }, { \"title\": \"Build\" }, { detail: 'x' }] }",
       {{"Plan", "think"}, {"Build", ""}, {"", "x"}}},
      {"call element", "export const meta = { phases: [phase('Plan')] }", {{"", ""}}},
      {"substitution", "export const meta = { phases: [{ title: `Step ${n}` }] }", {{"", ""}}},
      {"multi-line backtick", "export const meta = { phases: [{ title: `\n  Plan it\n  more` }] }", {{"Plan it", ""}}},
      {"nested phases", "export const meta = { other: { phases: ['no'] }, phases: ['yes'] }", titles({"yes"})},
      {"comments", "export const meta = { // phases: ['no']\n /* phases: ['no'] */ phases: ['yes'] }", titles({"yes"})},
      {"bracket in string", "export const meta = { phases: ['a]b', 'c'] }", titles({"a]b", "c"})},
      {"closes first", "export const meta = { name: 'x' }\nconst phases = ['no']", {}},
      {"type annotation", "export const meta: Meta = { phases: ['a'] }", {}},
      {"not an object", "export const meta = build({ phases: ['a'] })", {}},
      {"cut off", "export const meta = { phases: ['a', 'b'", {}},
      {"escapes", R"(export const meta = { phases: ['it\'s', 'a\nb'] })", titles({"it's", "anb"})},
      {"seventy", seventy, first64},
      {"no meta", "const meta = { phases: ['a'] }", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(metaPhases(c.script), c.want) << c.name;
}

TEST(ScriptFile, LaunchScriptOrSuffix) {
  ScopedTempDir tmp;
  ASSERT_OK(tmp);
  const std::string root = tmp.path();
  const std::string sess = path::Join(root, "projects", "-w", "s1");
  const std::string scripts = path::Join(sess, "workflows", "scripts");
  writeFile(path::Join(scripts, "nightly-wf_1.js"), "x");
  writeFile(path::Join(root, "elsewhere.js"), "x");
  ScopedTempDir outside;
  ASSERT_OK(outside);
  writeFile(outside.Join("evil.js"), "x");
  WorkflowLaunch l;
  l.script = path::Join(root, "elsewhere.js");
  EXPECT_EQ(scriptFile(root, "wf_1", sess, l), l.script);
  for (const std::string& bad : {outside.Join("evil.js"), std::string("relative/x.js"), path::Join(root, "x.txt"),
                                 path::Join(root, "missing.js")}) {
    l.script = bad;
    EXPECT_EQ(scriptFile(root, "wf_1", sess, l), path::Join(scripts, "nightly-wf_1.js")) << bad;
  }
  EXPECT_EQ(scriptFile(root, "wf_2", sess, WorkflowLaunch{}), "");
  EXPECT_TRUE(within("/a/b", "/a/b/c"));
  EXPECT_FALSE(within("/a/b", "/a/b"));
  EXPECT_FALSE(within("/a/b", "/a/bc"));
  EXPECT_FALSE(within("", "/a"));
}

}  // namespace
}  // namespace keplo::agents::claude
