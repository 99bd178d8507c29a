#include "ctxecon/sections.h"

#include <gtest/gtest.h>

#include "ctxecon/untrusted.h"

namespace keplo::ctxecon {
namespace {

std::string keys(std::string_view text) {
  std::string out;
  for (const InstructionSection& s : SplitSections(text)) out += "[" + s.key + "|" + s.Heading + "|" + s.Body + "]";
  return out;
}

TEST(SplitSections, HeadingsOutsideFencesOnly) {
  struct Case {
    std::string name, text, want;
  };
  const Case cases[] = {
      {"blank text has no section", " \n\t\n", ""},
      {"text before the first heading has an empty key", "intro\n# A\nbody", "[||intro][a|# A|body]"},
      {"a fenced comment line stays in its section",
       "# Build\n```sh\n# comment\nmake\n```\nafter", "[build|# Build|```sh\n# comment\nmake\n```\nafter]"},
      {"a closing fence with an info word does not close",
       "# A\n```\n```py\n# inside\n```\n# B\nb", "[a|# A|```\n```py\n# inside\n```][b|# B|b]"},
      {"a fence indented by four blanks neither opens nor closes",
       "# A\n    ```\n# B\n```\n    ```\n# still\n```\n# C", "[a|# A|```][b|# B|```\n    ```\n# still\n```][c|# C|]"},
      {"tilde fences work", "# A\n~~~\n# x\n~~~\n# B", "[a|# A|~~~\n# x\n~~~][b|# B|]"},
      {"a lone # is a heading, seven are not", "#\nx\n#######\n", "[|#|x\n#######]"},
      {"#word is no heading", "#word\n", "[||#word]"},
      {"duplicate heading words get counted keys", "# Rules\na\n## rules ##\nb\n#  RULES\nc",
       "[rules|# Rules|a][rules#2|## rules ##|b][rules#3|#  RULES|c]"},
      {"CRLF is read as LF", "# A\r\nx\r\n", "[a|# A|x]"},
  };
  for (const Case& c : cases) EXPECT_EQ(keys(c.text), c.want) << c.name;
}

std::string changes(std::string_view a, std::string_view b) {
  std::string out;
  for (const SectionChange& c : DiffSections(a, b)) {
    out += std::string(SectionChangeKindName(c.Kind)) + ":" + c.Heading + "=" + c.Body + ";";
  }
  return out;
}

TEST(DiffSections, KindsAndOrder) {
  EXPECT_EQ(changes("# A\na\n# B\nb", "# A\na\n# B\nb2"), "changed:# B=b2;");
  EXPECT_EQ(changes("# A\na", "## A\na"), "changed:## A=a;") << "a level change keeps the key";
  EXPECT_EQ(changes("# A\na\n# B\nb", "# A\na\n# C\nb"), "added:# C=b;removed:# B=;") << "new words";
  EXPECT_EQ(changes("# A\n1\n# A\n2", "# A\n1\n# A\n3"), "changed:# A=3;") << "repeats match by order";
  EXPECT_EQ(changes("x\n# A\na", "y\n# A\na"), "changed:=y;");
}

TEST(InstructionsDiffMessage, OnlyWhenSmaller) {
  const std::string big(400, 'w');
  const std::string earlier = "intro\n# Style\n" + big + "\n# Tests\nrun make\n# Gone\nold\n";
  const std::string current = "intro\n# Style\n" + big + "\n# Tests\nrun make check\n";
  DiffMessage d = InstructionsDiffMessage(earlier, current, "/data/applied/0123456789abcdef.md");
  ASSERT_TRUE(d.chosen);
  EXPECT_EQ(d.text,
            "Fenrow instructions changed. Only these sections differ from the instructions you have:\n"
            "\nChanged: # Tests\n\nrun make check\n"
            "\nRemoved: # Gone\nIgnore what it said.\n"
            "\nEvery other section is unchanged. The whole current text is in /data/applied/0123456789abcdef.md; "
            "read it only if you need all of it.");

  struct Case {
    std::string name, earlier, current;
  };
  const Case none[] = {
      {"every current section changed", "# A\n" + big, "# A\n" + big + "!"},
      {"not smaller than the whole text", "# A\na\n# B\nb", "# A\na\n# B\nc"},
      {"current blank", "# A\n" + big, " \n"},
      {"earlier blank", "", "# A\n" + big},
      {"no change", "# A\n" + big + "\n# B\nb", "# A\n" + big + "\n# B\nb"},
  };
  for (const Case& c : none) {
    DiffMessage m = InstructionsDiffMessage(c.earlier, c.current, "");
    EXPECT_FALSE(m.chosen) << c.name;
    EXPECT_EQ(m.text, "") << c.name;
  }
}

TEST(InstructionsMessages, WholeTextAndEstimate) {
  EXPECT_EQ(ChangedInstructionsMessage("Be brief.\n\n"), "Fenrow instructions changed. The current instructions:\n\nBe brief.");
  EXPECT_EQ(ChangedInstructionsMessage(" \n"),
            "Fenrow instructions were removed. Ignore the earlier fenrow instructions.");
  EXPECT_EQ(EstimateTokens(""), 0);
  EXPECT_EQ(EstimateTokens("abcde"), 2);
  EXPECT_EQ(EstimateTokens("žžžž"), 1) << "code points, not bytes";
  EXPECT_EQ(EstimateTokens("\xff\xfe\xfd\xfc\xfb"), 2) << "each invalid byte counts as one";
}

TEST(OneLine, UnicodeWhiteSpace) {
  EXPECT_EQ(oneLine("  one\ttwo\n\n  three \u00a0four\u2028five\u3000six  "), "one two three four five six");
  EXPECT_EQ(oneLine(" \t\n\u3000"), "");
}

}  // namespace
}  // namespace keplo::ctxecon
