#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "connectors/markup/markup.h"

namespace keplo::connectors::markup {
namespace {

using json = nlohmann::json;

json MdadfContent(std::string_view md) {
  json doc = json::parse(MarkdownToADF(md));
  EXPECT_EQ(doc["type"], "doc");
  EXPECT_EQ(doc["version"], 1);
  return doc["content"];
}

json MdadfPara(json inlines) { return {{"type", "paragraph"}, {"content", std::move(inlines)}}; }
json MdadfText(std::string t) { return {{"type", "text"}, {"text", std::move(t)}}; }
json MdadfMarked(std::string t, json mark) {
  return {{"type", "text"}, {"text", std::move(t)}, {"marks", json::array({std::move(mark)})}};
}
json MdadfLink(std::string t, std::string href) {
  return MdadfMarked(std::move(t), {{"type", "link"}, {"attrs", {{"href", std::move(href)}}}});
}
json MdadfItem(json inlines) {
  return {{"type", "listItem"}, {"content", json::array({MdadfPara(std::move(inlines))})}};
}
json MdadfList(const char* kind, json items) { return {{"type", kind}, {"content", std::move(items)}}; }
json MdadfCode(std::string code, std::string lang) {
  json n = {{"type", "codeBlock"}};
  if (!code.empty()) n["content"] = json::array({MdadfText(std::move(code))});
  if (!lang.empty()) n["attrs"] = {{"language", std::move(lang)}};
  return n;
}

TEST(MarkdownToADF, Blocks) {
  const json empty = json::array();
  const struct {
    const char* name;
    std::string md;
    json want;
  } cases[] = {
      {"empty", "", empty},
      {"blank lines", "\n  \n\t\n", empty},
      {"joined lines", "  one \r\ntwo\u00a0", json::array({MdadfPara({MdadfText("one two")})})},
      {"two paragraphs", "a\n\nb", json::array({MdadfPara({MdadfText("a")}), MdadfPara({MdadfText("b")})})},
      {"plain markers", "# h\n> q\n---", json::array({MdadfPara({MdadfText("# h > q ---")})})},
      {"empty item", "- ", json::array({MdadfList("bulletList", json::array({MdadfItem(json::array())}))})},
      {"dash letter", "-x", json::array({MdadfPara({MdadfText("-x")})})},
      {"item then text", "* a\nb",
       json::array({MdadfList("bulletList", json::array({MdadfItem({MdadfText("a")})})), MdadfPara({MdadfText("b")})})},
      {"blank splits lists", "- a\n\n+ b",
       json::array({MdadfList("bulletList", json::array({MdadfItem({MdadfText("a")})})),
                    MdadfList("bulletList", json::array({MdadfItem({MdadfText("b")})}))})},
      {"list switch", "1. a\n- b",
       json::array({MdadfList("orderedList", json::array({MdadfItem({MdadfText("a")})})),
                    MdadfList("bulletList", json::array({MdadfItem({MdadfText("b")})}))})},
      {"indented joins", "- a\n    - b",
       json::array({MdadfList("bulletList", json::array({MdadfItem({MdadfText("a")}), MdadfItem({MdadfText("b")})}))})},
      {"year item", "2024. was good\n3) x",
       json::array({MdadfList("orderedList",
                              json::array({MdadfItem({MdadfText("was good")}), MdadfItem({MdadfText("x")})}))})},
      {"fence", "```js\nlet a;\n  b\n```", json::array({MdadfCode("let a;\n  b", "js")})},
      {"fence closing variants", "```\nx\n  ```` trailing\nafter",
       json::array({MdadfCode("x", ""), MdadfPara({MdadfText("after")})})},
      {"unclosed fence", "text\n```\n\n- a\n", json::array({MdadfPara({MdadfText("text")}), MdadfCode("\n- a\n", "")})},
      {"empty fence", "```\n```", json::array({MdadfCode("", "")})},
      {"fence with two words", "```js extra\nx", json::array({MdadfPara({MdadfText("```js extra x")})})},
      {"shorter close ignored", "````\n```\n````", json::array({MdadfCode("```", "")})},
  };
  for (const auto& c : cases) EXPECT_EQ(MdadfContent(c.md), c.want) << c.name;
}

TEST(MarkdownToADF, Marks) {
  const struct {
    const char* name;
    std::string md;
    json want;
  } cases[] = {
      {"bold code link",
       "a **b** `c` [d](https://e.example/x) f",
       json::array({MdadfText("a "), MdadfMarked("b", {{"type", "strong"}}), MdadfText(" "),
                    MdadfMarked("c", {{"type", "code"}}), MdadfText(" "), MdadfLink("d", "https://e.example/x"),
                    MdadfText(" f")})},
      {"bold with asterisk", "**a*b**", json::array({MdadfText("**a*b**")})},
      {"non-http link", "[x](ftp://h/y) [j](javascript:alert(1))", json::array({MdadfText("[x](ftp://h/y) [j](javascript:alert(1))")})},
      {"bare address", "see https://h.example/a?b=1.",
       json::array({MdadfText("see "), MdadfLink("https://h.example/a?b=1", "https://h.example/a?b=1"), MdadfText(".")})},
      {"item marks", "- **x**", json::array()},
  };
  for (const auto& c : cases) {
    json content = MdadfContent(c.md);
    if (c.want.empty()) {
      EXPECT_EQ(content[0]["content"][0]["content"][0]["content"][0], MdadfMarked("x", {{"type", "strong"}})) << c.name;
      continue;
    }
    ASSERT_EQ(content.size(), 1u) << c.name;
    EXPECT_EQ(content[0]["content"], c.want) << c.name;
  }
}

TEST(MarkdownToADF, InvalidBytesStillGiveJSON) {
  json content = MdadfContent("a\xff **b\xfe**");
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0]["content"][1], MdadfMarked("b\xef\xbf\xbd", {{"type", "strong"}}));
}

}  // namespace
}  // namespace keplo::connectors::markup
