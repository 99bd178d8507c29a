#include "memory/classify.h"

#include <gtest/gtest.h>

namespace keplo::memory {
namespace {

agents::CallEvent classifyEv(std::string name, std::string input, std::string server = "", std::string tool = "",
                             std::string context = "") {
  agents::CallEvent e;
  e.Name = std::move(name);
  e.Input = std::move(input);
  e.Server = std::move(server);
  e.Tool = std::move(tool);
  e.Context = std::move(context);
  return e;
}

TEST(MemoryClassify, Cases) {
  Classifier claude("claude", "/h/.claude/", {{"my-memory", "engram"}, {"x", "unknown"}});
  Classifier codex("codex", "/h/.claude", {});
  struct Case {
    std::string_view what;
    const Classifier* c;
    agents::CallEvent ev;
    std::optional<Hit> want;
  };
  const Case cases[] = {
      {"plugin server search", &claude,
       classifyEv("mcp__plugin_claude-mem_mcp-search__search", R"({"query":"cache layout\nmore","limit":5})"),
       Hit{"claude-mem", "search", "read", "cache layout …", "", false}},
      {"engram write", &claude, classifyEv("mcp__engram__mem_save", R"({"title":"token=abcdef123456 x"})"),
       Hit{"engram", "mem_save", "write", "token=*** x", "", false}},
      {"engram tool in neither list", &claude, classifyEv("mcp__engram__mem_other", "{}"), std::nullopt},
      {"codex memories write", &codex, classifyEv("x", R"({"text":"note"})", "memories", "add_ad_hoc_note"),
       Hit{"codex-memories", "add_ad_hoc_note", "write", "note", "", false}},
      {"codex memories other tool", &codex, classifyEv("x", "{}", "memories", "drop"), std::nullopt},
      {"codex shell read", &codex, classifyEv("exec_command", R"({"cmd":"cat ~/.codex/memories/a.md"})"),
       Hit{"codex-memories", "shell", "read", "cat ~/.codex/memories/a.md", "", false}},
      {"codex shell list of words", &codex,
       classifyEv("exec_command", R"({"cmd":["cat","~/.codex/memories/a.md"]})"), std::nullopt},
      {"auto memory edit", &claude,
       classifyEv("Edit", R"({"file_path":"/h/.claude/projects/-p/memory/../memory/MEMORY.md"})"),
       Hit{"claude-auto-memory", "Edit", "write", "MEMORY.md", "/h/.claude/projects/-p/memory/MEMORY.md", false}},
      {"auto memory for codex", &codex,
       classifyEv("Edit", R"({"file_path":"/h/.claude/projects/-p/memory/MEMORY.md"})"), std::nullopt},
      {"auto memory folder itself", &claude, classifyEv("Read", R"({"file_path":"/h/.claude/projects/-p/memory"})"),
       std::nullopt},
      {"relative path", &claude, classifyEv("Read", R"({"file_path":"projects/-p/memory/a.md"})"), std::nullopt},
      {"outside projects", &claude, classifyEv("Read", R"({"file_path":"/h/.claude/memory/a/b.md"})"),
       std::nullopt},
      {"skill read", &claude, classifyEv("Skill", R"({"skill":"claude-mem:mem-search","args":"find x"})"),
       Hit{"claude-mem", "claude-mem:mem-search", "read", "find x", "", false}},
      {"skill unknown name", &claude, classifyEv("Skill", R"({"skill":"claude-mem:other"})"), std::nullopt},
      {"engram skill", &claude, classifyEv("Skill", R"({"skill":"engram:mem-search"})"), std::nullopt},
      {"citation", &codex, classifyEv("citation", "", "", "", "see <oai-mem-citation>x</oai-mem-citation>"),
       Hit{"codex-memories", "citation", "read", "Cited a memory", "", true}},
      {"context without marker", &codex, classifyEv("citation", "", "", "", "nothing"), std::nullopt},
      {"both markers", &claude,
       classifyEv("PreToolUse:Read", "", "", "", "<oai-mem-citation/> <claude-mem-context>"),
       Hit{"claude-mem", "PreToolUse", "read", "Context before Read", "", true}},
      {"extra alias", &claude, classifyEv("my_memory__mem_save", "{}"),
       Hit{"engram", "mem_save", "write", "", "", false}},
      {"no alias", &claude, classifyEv("other__mem_save", "{}"), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.c->Classify(c.ev), c.want) << c.what;
  }
}

TEST(MemoryClassify, Key) {
  Classifier c("claude", "/h/.claude", {{"mem0-mcp", "mem0"}, {"Engram", "engram"}, {"z", "nothing"}});
  EXPECT_EQ(c.Key(), "claude|/h/.claude|engram=engram,mem0mcp=mem0");
  EXPECT_EQ(Classifier("codex", "", {}).Key(), "codex|.|");
}

TEST(MemoryClassify, Texts) {
  struct Case {
    std::string_view raw, want;
  };
  const Case values[] = {
      {"1e21", "1000000000000000000000"},
      {"0.1", "0.1"},
      {"-3", "-3"},
      {R"("two\nlines")", "two …"},
      {"[1,2,3,4,5,6,7,8,9,10]", "1, 2, 3, 4, 5, 6, 7, 8, …"},
      {R"([1,"",null,"b"])", "1, b"},
      {"[1,2,3,4,5,6,7,8]", "1, 2, 3, 4, 5, 6, 7, 8, …"},
      {" 1", ""},
      {"true", ""},
      {"{}", ""},
      {"", ""},
      {"-x", ""},
  };
  for (const Case& c : values) EXPECT_EQ(valueText(c.raw), c.want) << c.raw;

  EXPECT_EQ(Target(R"( {"title":"x"})"), "");  // "{" must come first
  EXPECT_EQ(Target(R"({"title":"","query":"q"})"), "q");
  EXPECT_EQ(Target(R"({"other":"x"})"), "");
  std::string s120(120, 'a'), s121(121, 'a');
  EXPECT_EQ(clip(s120), s120);
  EXPECT_EQ(clip(s121), std::string(119, 'a') + "…");
  EXPECT_EQ(clip(std::string(121, 'a').replace(0, 1, "é")), "é" + std::string(118, 'a') + "…");
  EXPECT_EQ(hookWord("PostToolUse:Bash"), "PostToolUse");
  EXPECT_EQ(hookWord(":x"), ":x");
  EXPECT_EQ(hookWord(""), "hook");
  EXPECT_EQ(contextTitle("PostToolUse"), "Context after a tool call");
  EXPECT_EQ(contextTitle("SessionStart:x"), "Context at session start");
  EXPECT_EQ(contextTitle("sessionstart"), "Context added by a hook");
}

}  // namespace
}  // namespace keplo::memory
