#include <gtest/gtest.h>

#include <string>

#include "connectors/markup/markup.h"

namespace keplo::connectors::markup {
namespace {

TEST(MarkdownHelpers, OneLineAndWrapKeepSpace) {
  EXPECT_EQ(oneLine("  a\n\tb\u00a0 c  "), "a b c");
  EXPECT_EQ(oneLine(" \u2003 "), "");
  const struct {
    std::string_view in, delim, want;
  } cases[] = {
      {"  bold ", "**", "  **bold** "},
      {"   ", "**", "   "},
      {"", "*", ""},
      {"\u00a0x y\n", "~~", "\u00a0~~x y~~\n"},
      {"a", "*", "*a*"},
  };
  for (const auto& c : cases) EXPECT_EQ(wrapKeepSpace(c.in, c.delim), c.want) << c.in;
}

TEST(MarkdownHelpers, CodeSpanAndFence) {
  const std::pair<std::string_view, std::string_view> spans[] = {
      {"a`b", "``a`b``"},
      {"`x", "`` `x ``"},
      {"x``", "``` x`` ```"},
      {"plain", "`plain`"},
      {"", "``"},
  };
  for (const auto& [in, want] : spans) EXPECT_EQ(codeSpan(in), want) << in;

  const struct {
    std::string_view lang, code, want;
  } fences[] = {
      {"", "a\n````\nb", "`````\na\n````\nb\n`````"},
      {"go", "x := 1", "```go\nx := 1\n```"},
      {" c  sharp ", "x\n\n\n", "```c sharp\nx\n```"},
      {"", "", "```\n\n```"},
      {"", "x \n", "```\nx \n```"},
  };
  for (const auto& c : fences) EXPECT_EQ(codeFence(c.lang, c.code), c.want) << c.code;
}

TEST(MarkdownHelpers, QuoteAndIndentRest) {
  EXPECT_EQ(quote("a\n\nb\n"), "> a\n>\n> b");
  EXPECT_EQ(quote("  \nx"), ">   \n> x");
  EXPECT_EQ(quote(""), ">");
  EXPECT_EQ(indentRest("a\n\nb", "10. "), "10. a\n\n    b");
  EXPECT_EQ(indentRest("", "- "), "- ");
  EXPECT_EQ(indentRest("x\ny", "- [ ] "), "- [ ] x\n      y");
}

TEST(MarkdownHelpers, OpenFence) {
  const struct {
    std::string_view text;
    bool open;
    std::string_view run;
    size_t offset;
  } cases[] = {
      {"plain\n```go\ncode", true, "```", 6},
      {"```go\ncode\n```", false, "", 0},
      {"```a`b\ncode", false, "", 0},
      {"````\ncode\n```\nmore", true, "````", 0},
      {"````\ncode\n`````  ", false, "", 0},
      {"```\ncode\n``` x", true, "```", 0},
      {" ```\ncode", false, "", 0},
      {"a\n\n```\n```\n``", false, "", 0},
  };
  for (const auto& c : cases) {
    auto got = openFence(c.text);
    ASSERT_EQ(got.has_value(), c.open) << c.text;
    if (got) {
      EXPECT_EQ(got->run, c.run) << c.text;
      EXPECT_EQ(got->offset, c.offset) << c.text;
    }
  }
}

std::string MarkdownCapSuffix() { return "\n\n" + std::string(kCutNote); }

TEST(MarkdownCapField, LimitAndLineFeeds) {
  EXPECT_EQ(kCutNote.size(), 52u);
  std::string exact(kFieldLimit, 'a');
  const char* before = exact.data();
  std::string kept = capField(std::move(exact));
  EXPECT_EQ(kept.size(), kFieldLimit);
  EXPECT_EQ(kept.data(), before) << "a text within the limit is moved, not copied";

  std::string over(kFieldLimit + 1, 'a');
  std::string cut = capField(over);
  EXPECT_EQ(cut, std::string(kCutPoint, 'a') + MarkdownCapSuffix());

  // A line feed 4,096 bytes before the cut point is used (and dropped); one
  // 4,097 bytes before is not.
  for (size_t back : {size_t{4096}, size_t{4097}}) {
    std::string s(kFieldLimit + 10, 'b');
    s[kCutPoint - back] = '\n';
    std::string got = capField(s);
    size_t keep = back == 4096 ? kCutPoint - back : kCutPoint;
    EXPECT_EQ(got, s.substr(0, keep) + MarkdownCapSuffix()) << back;
  }

  // Trailing blanks and line feeds before the cut go.
  std::string blanks(kCutPoint - 10, 'c');
  blanks += " \t \n";
  blanks.resize(kFieldLimit + 5, 'd');
  blanks[kCutPoint - 6] = '\n';
  EXPECT_EQ(capField(blanks), std::string(kCutPoint - 10, 'c') + MarkdownCapSuffix());
}

TEST(MarkdownCapField, BacksOffOverContinuationBytes) {
  std::string s(kCutPoint - 1, 'x');
  while (s.size() < kFieldLimit + 100) s += "\u20ac";  // three bytes each
  std::string got = capField(s);
  EXPECT_LE(got.size(), kFieldLimit);
  std::string body = got.substr(0, got.size() - MarkdownCapSuffix().size());
  EXPECT_EQ(body.size(), kCutPoint - 1) << "the euro sign spanning the cut point is not split";
  EXPECT_EQ(got.substr(body.size()), MarkdownCapSuffix());
}

TEST(MarkdownCapField, OpenFences) {
  std::string three = "intro\n```go\n";
  three.resize(kFieldLimit + 50, 'e');
  std::string got = capField(three);
  EXPECT_LE(got.size(), kFieldLimit);
  EXPECT_TRUE(got.ends_with("e\n```" + MarkdownCapSuffix())) << got.substr(got.size() - 80);

  std::string seventy = "intro\n\n" + std::string(70, '`') + "\n";
  seventy.resize(kFieldLimit + 50, 'f');
  EXPECT_EQ(capField(seventy), "intro" + MarkdownCapSuffix());

  // A 64-backtick fence is closed and still fits.
  std::string wide = std::string(64, '`') + "\n";
  wide.resize(kFieldLimit + 1, 'g');
  got = capField(wide);
  EXPECT_EQ(got.size(), kCutPoint + 1 + 64 + MarkdownCapSuffix().size());
  EXPECT_LE(got.size(), kFieldLimit);
}

}  // namespace
}  // namespace keplo::connectors::markup
