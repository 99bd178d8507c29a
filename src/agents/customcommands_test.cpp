#include "agents/customcommands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/testing.h"

namespace keplo::agents {
namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  std::string Write(const std::string& rel, std::string_view text) {
    const std::string p = dir_.Join(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    EXPECT_OK(WriteFileAtomic(p, text, 0644));
    return p;
  }
  ScopedTempDir dir_;
};

TEST_F(Files, CommandMeta) {
  struct Case {
    const char* name;
    const char* text;
    const char* description;
    const char* hint;
  };
  const Case cases[] = {
      {"heading", "\n## Review the diff\nbody\n", "Review the diff", ""},
      {"front matter", "---\ndescription: 'Run it'\nargument-hint: <file>\n---\n# Heading\n", "Run it", "<file>"},
      {"block scalar", "---\ndescription: |\n  first line\n  second line\nother: x\n---\n", "first line second line",
       ""},
      {"lone quote stays", "---\ndescription: \"\n---\n", "\"", ""},
      {"empty block falls to body", "---\ndescription: >-\n---\nBody text\n", "Body text", ""},
      {"no text", "", "", ""},
  };
  for (const Case& c : cases) {
    CommandFileMeta m = CommandMeta(Write(std::string(c.name) + ".md", c.text));
    EXPECT_EQ(m.Description, c.description) << c.name;
    EXPECT_EQ(m.ArgumentHint, c.hint) << c.name;
  }
  EXPECT_EQ(CommandMeta(dir_.Join("missing.md")).Description, "");
}

TEST_F(Files, MarkdownCommands) {
  Write("cmds/review.md", "Review\n");
  Write("cmds/frontend/lint.MD", "Lint\n");
  Write("cmds/.hidden/secret.md", "Secret\n");
  Write("cmds/notes.txt", "x\n");
  auto names = [](const std::vector<SlashCommand>& cs) {
    std::vector<std::string> out;
    for (const SlashCommand& c : cs) out.push_back(c.name + "|" + *c.source + "|" + c.description);
    return out;
  };
  EXPECT_EQ(names(MarkdownCommands(dir_.Join("cmds"), "", "user", true)),
            (std::vector<std::string>{"/frontend:lint|user|Lint", "/review|user|Review"}));
  EXPECT_EQ(names(MarkdownCommands(dir_.Join("cmds"), "p:", "project", false)),
            (std::vector<std::string>{"/p:review|project|Review"}));

  for (int i = 0; i < 301; i++) Write("many/c" + std::to_string(1000 + i) + ".md", "x\n");
  EXPECT_EQ(MarkdownCommands(dir_.Join("many"), "", "", false).size(), 300u);
}

TEST_F(Files, SkillCommands) {
  Write("skills/deploy/SKILL.md", "---\nname: ship\ndescription: Ship it\n---\n");
  Write("skills/spaced/SKILL.md", "---\nname: has space\ndescription: D\n---\n");
  Write("skills/hidden/SKILL.md", "---\nuser-invocable: false\ndescription: D\n---\n");
  Write("skills/listed/SKILL.md", "---\nuser-invocable: true\ndescription: D\n---\n");
  Write("skills/.dot/SKILL.md", "---\ndescription: D\n---\n");
  Write("skills/empty/README.md", "x");
  Write("elsewhere/linked/SKILL.md", "---\ndescription: Linked\n---\n");
  std::filesystem::create_directory_symlink(dir_.Join("elsewhere/linked"), dir_.Join("skills/link"));
  std::vector<std::string> got;
  for (const SlashCommand& c : SkillCommands(dir_.Join("skills"), "", "skill", false)) got.push_back(c.name);
  EXPECT_EQ(got, (std::vector<std::string>{"/ship", "/link", "/listed", "/spaced"}));
  got.clear();
  for (const SlashCommand& c : SkillCommands(dir_.Join("skills"), "x:", "skill", true)) got.push_back(c.name);
  EXPECT_EQ(got, (std::vector<std::string>{"/x:listed"}));
  EXPECT_TRUE(SkillCommands(dir_.Join("none"), "", "", false).empty());
}

}  // namespace
}  // namespace keplo::agents
