#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "connectors/markup/markup.h"

namespace keplo::connectors::markup {
namespace {

using json = nlohmann::json;

std::string AdfDoc(std::string_view content) { return R"({"type":"doc","content":[)" + std::string(content) + "]}"; }
std::string AdfPara(std::string_view content) { return R"({"type":"paragraph","content":[)" + std::string(content) + "]}"; }
std::string AdfText(std::string_view text, std::string_view marks = "") {
  std::string n = R"({"type":"text","text":)" + json(std::string(text)).dump();
  if (!marks.empty()) n += R"(,"marks":[)" + std::string(marks) + "]";
  return n + "}";
}

struct AdfCase {
  const char* name;
  std::string raw;
  std::string want;
  bool lossy;
};

void AdfRun(const std::vector<AdfCase>& cases) {
  for (const auto& c : cases) {
    ADFResult got = ADFToMarkdown(c.raw);
    EXPECT_EQ(got.markdown, c.want) << c.name;
    EXPECT_EQ(got.lossy, c.lossy) << c.name;
  }
}

TEST(ADFToMarkdown, ValuesAndBlocks) {
  AdfRun({
      {"null", "null", "", false},
      {"empty", "", "", false},
      {"blank", " \n\t", "", false},
      {"json string", R"(  "  plain *text*  " )", "plain *text*", false},
      {"array", "[1,2]", "", true},
      {"number", "7", "", true},
      {"broken", R"({"type":"doc",)", "", true},
      {"type not a string", R"({"type":5})", "", true},
      {"deep bad content", AdfDoc(AdfPara(R"({"type":"text","content":3})")), "", true},
      {"loose text", AdfDoc(AdfText("one") + "," + AdfPara(AdfText("two")) + "," + AdfText("three")),
       "one\n\ntwo\n\nthree", false},
      {"single node", AdfPara(AdfText("alone")), "alone", false},
      {"heading 0", AdfDoc(R"({"type":"heading","attrs":{"level":0},"content":[)" + AdfText(" T ") + "]}"), "# T",
       false},
      {"heading missing", AdfDoc(R"({"type":"heading","content":[)" + AdfText("T") + "]}"), "# T", false},
      {"heading x", AdfDoc(R"({"type":"heading","attrs":{"level":"x"},"content":[)" + AdfText("T") + "]}"), "# T",
       false},
      {"heading 9", AdfDoc(R"({"type":"heading","attrs":{"level":9},"content":[)" + AdfText("T") + "]}"),
       "###### T", false},
      {"heading 2.0 text", AdfDoc(R"({"type":"heading","attrs":{"level":"3"},"content":[)" + AdfText("T") + "]}"),
       "### T", false},
      {"rule and quote",
       AdfDoc(R"({"type":"rule"},{"type":"blockquote","content":[)" + AdfPara(AdfText("a")) + "," +
              AdfPara(AdfText("b")) + "]}"),
       "---\n\n> a\n>\n> b", false},
      {"panel note", AdfDoc(R"({"type":"panel","attrs":{"panelType":"NOTE"},"content":[)" + AdfPara(AdfText("x")) + "]}"),
       "> **Note:** x", false},
      {"panel unknown", AdfDoc(R"({"type":"panel","content":[)" + AdfPara(AdfText("x")) + "]}"), "> **Info:** x", false},
      {"expand", AdfDoc(R"({"type":"expand","attrs":{"title":" More "},"content":[)" + AdfPara(AdfText("body")) + "]}"),
       "**More**\n\nbody", false},
      {"expand title only", AdfDoc(R"({"type":"nestedExpand","attrs":{"title":"T"}})"), "**T**", false},
      {"expand body only", AdfDoc(R"({"type":"expand","content":[)" + AdfPara(AdfText("b")) + "]}"), "b", false},
      {"code block fence",
       AdfDoc(R"({"type":"codeBlock","attrs":{"language":"go"},"content":[)" + AdfText("a\n```\nb") + "]}"),
       "````go\na\n```\nb\n````", false},
      {"media labels",
       AdfDoc(R"({"type":"mediaSingle","content":[{"type":"media","attrs":{"alt":"diagram"}}]},)"
              R"({"type":"mediaGroup","content":[{"type":"media","attrs":{}},{"type":"media","attrs":{"filename":"a\nb.png"}}]})"),
       "[attachment: diagram]\n\n[attachment: file]\n[attachment: a b.png]", false},
      {"cards", AdfDoc(R"({"type":"blockCard","attrs":{"url":"https://x.example/1"}},{"type":"embedCard"})"),
       "https://x.example/1", true},
      {"script card", AdfDoc(R"j({"type":"blockCard","attrs":{"url":"javascript:alert(1)"}})j"), "", true},
      {"unknown block", AdfDoc(R"({"type":"bodiedExtension","content":[)" + AdfPara(AdfText("in", R"({"type":"strong"})")) + "]}"),
       "in", true},
      {"table without rows", AdfDoc(R"({"type":"table","content":[{"type":"paragraph"}]},)" + AdfPara(AdfText("after"))),
       "after", false},
  });
}

TEST(ADFToMarkdown, InlineNodesAndMarks) {
  const std::string strong = R"({"type":"strong"})", em = R"({"type":"em"})", code = R"({"type":"code"})";
  AdfRun({
      {"strong then em", AdfDoc(AdfPara(AdfText("x", strong + "," + em))), "***x***", false},
      {"spaces outside", AdfDoc(AdfPara(AdfText("A") + "," + AdfText("  a ", strong) + "," + AdfText("B"))),
       "A  **a** B", false},
      {"strike", AdfDoc(AdfPara(AdfText("gone", R"({"type":"strike"})"))), "~~gone~~", false},
      {"code in link",
       AdfDoc(AdfPara(AdfText("f()", code + R"(,{"type":"link","attrs":{"href":"https://e.example/f"}})"))),
       "[`f()`](https://e.example/f)", false},
      {"numeric href", AdfDoc(AdfPara(AdfText("t", R"({"type":"link","attrs":{"href":5}})"))), "t", false},
      {"later link forgets", AdfDoc(AdfPara(AdfText("t", R"({"type":"link","attrs":{"href":"https://a.example"}},{"type":"link","attrs":{"href":null}})"))),
       "t", false},
      {"script href keeps text", AdfDoc(AdfPara(AdfText("click", R"j({"type":"link","attrs":{"href":"javascript:alert(1)"}})j"))),
       "click", false},
      {"mail link", AdfDoc(AdfPara(AdfText("me", R"({"type":"link","attrs":{"href":"mailto:a@b.example"}})"))),
       "[me](mailto:a@b.example)", false},
      {"no escaping", AdfDoc(AdfPara(AdfText("# a *b* [c] `d`"))), "# a *b* [c] `d`", false},
      {"mentions",
       AdfDoc(AdfPara(R"({"type":"mention","attrs":{"text":"Ann"}},{"type":"text","text":" "},{"type":"mention","attrs":{"text":"@Bo"}},{"type":"text","text":" "},{"type":"mention"})")),
       "@Ann @Bo @someone", false},
      {"status", AdfDoc(AdfPara(R"({"type":"status","attrs":{"text":"in progress"}},{"type":"status","attrs":{"text":"  "}})")),
       "[IN PROGRESS]", false},
      {"dates",
       AdfDoc(AdfPara(R"({"type":"date","attrs":{"timestamp":"1700000000000"}},{"type":"text","text":" "},{"type":"date","attrs":{"timestamp":-86400001}},{"type":"date","attrs":{"timestamp":"abc"}})")),
       "2023-11-14 1969-12-30", false},
      {"far date", AdfDoc(AdfPara(R"({"type":"date","attrs":{"timestamp":"9000000000000000"}})")), "287168-08-24", false},
      {"emoji and break",
       AdfDoc(AdfPara(R"({"type":"emoji","attrs":{"shortName":":smile:"}},{"type":"hardBreak"},{"type":"emoji","attrs":{"text":"x","shortName":"y"}},{"type":"placeholder","attrs":{"text":"p"}})")),
       ":smile:\nx", false},
      {"inline card", AdfDoc(AdfPara(R"({"type":"inlineCard","attrs":{"url":"https://c.example"}},{"type":"inlineCard"})")),
       "https://c.example", true},
      {"inline extension", AdfDoc(AdfPara(R"({"type":"inlineExtension","attrs":{"text":"ext"}})")), "ext", true},
      {"media inline", AdfDoc(AdfPara(R"({"type":"mediaInline","attrs":{"__fileName":"f.txt"}})")), "[attachment: f.txt]",
       false},
  });
}

TEST(ADFToMarkdown, ListsAndTables) {
  const std::string items = R"({"type":"listItem","content":[)" + AdfPara(AdfText("a")) + R"(]},{"type":"listItem","content":[)" +
                            AdfPara(AdfText("b")) + "]}";
  auto ordered = [&](std::string_view attrs) {
    return AdfDoc(R"({"type":"orderedList","attrs":)" + std::string(attrs) + R"(,"content":[)" + items + "]}");
  };
  const std::string row2 = R"({"type":"tableRow","content":[{"type":"tableHeader","content":[)" + AdfPara(AdfText("h|1")) +
                           R"(]},{"type":"tableHeader","content":[)" + AdfPara(AdfText("h2")) + "]}]}";
  const std::string row1 = R"({"type":"tableRow","content":[{"type":"tableCell","content":[)" + AdfPara(AdfText("p1")) +
                           "," + AdfPara(AdfText("p2")) + "]}]}";
  AdfRun({
      {"order 3", ordered(R"({"order":3})"), "3. a\n4. b", false},
      {"order 0 start 5", ordered(R"({"order":0,"start":5})"), "5. a\n6. b", false},
      {"neither", ordered("{}"), "1. a\n2. b", false},
      {"order 2.5", ordered(R"({"order":2.5})"), "1. a\n2. b", false},
      {"nested",
       AdfDoc(R"({"type":"bulletList","content":[{"type":"listItem","content":[)" + AdfPara(AdfText("top")) +
              R"(,{"type":"bulletList","content":[)" + items + "]}]}]}"),
       "- top\n\n  - a\n  - b", false},
      {"two digit indent",
       AdfDoc(R"({"type":"orderedList","attrs":{"order":10},"content":[{"type":"listItem","content":[)" +
              AdfPara(AdfText("x")) + "," + AdfPara(AdfText("y")) + "]}]}"),
       "10. x\n\n    y", false},
      {"empty item", AdfDoc(R"({"type":"bulletList","content":[{"type":"listItem"},{"type":"listItem","content":[)" +
                            AdfPara(AdfText("b")) + "]}]}"),
       "- \n- b", false},
      {"tasks",
       AdfDoc(R"({"type":"taskList","content":[{"type":"taskItem","attrs":{"state":"done"},"content":[)" + AdfText("x") +
              R"(]},{"type":"taskItem","content":[)" + AdfText("y") + R"(,{"type":"hardBreak"},)" + AdfText("z") +
              R"(]},{"type":"taskList","content":[{"type":"taskItem","content":[)" + AdfText("n") + "]}]}]}"),
       "- [x] x\n- [ ] y\n      z\n  - [ ] n", false},
      {"decisions",
       AdfDoc(R"({"type":"decisionList","content":[{"type":"decisionItem","attrs":{"state":"decided"},"content":[)" +
              AdfText("go") + R"(]},{"type":"decisionItem","content":[)" + AdfText("later") + "]}]}"),
       "- Decision: go\n- Open decision: later", false},
      {"ragged table", AdfDoc(R"({"type":"table","content":[)" + row2 + "," + row1 + "]}"),
       "| h\\|1 | h2 |\n| --- | --- |\n| p1 p2 |  |", false},
  });
}

// Blocks nest at most 32 deep; deeper ones become their plain text.
std::string AdfNestedQuotes(int n, std::string_view inner) {
  std::string s;
  for (int i = 0; i < n; i++) s += R"({"type":"blockquote","content":[)";
  s += inner;
  for (int i = 0; i < n; i++) s += "]}";
  return AdfDoc(s);
}

TEST(ADFToMarkdown, DepthLimit) {
  const std::string para = AdfPara(AdfText("deep", R"({"type":"strong"})"));
  ADFResult at31 = ADFToMarkdown(AdfNestedQuotes(31, para));
  EXPECT_FALSE(at31.lossy);
  EXPECT_TRUE(at31.markdown.ends_with("> **deep**")) << at31.markdown;
  ADFResult at32 = ADFToMarkdown(AdfNestedQuotes(32, para));
  EXPECT_TRUE(at32.lossy);
  EXPECT_TRUE(at32.markdown.ends_with("> deep")) << at32.markdown;

  // A million nested nodes: no stack overflow, the text survives.
  ADFResult huge = ADFToMarkdown(AdfNestedQuotes(1000000, AdfPara(AdfText("bottom"))));
  EXPECT_TRUE(huge.lossy);
  EXPECT_TRUE(huge.markdown.ends_with("bottom"));
}

TEST(ADFToMarkdown, LongResultIsCapped) {
  std::string big(kFieldLimit + 10, 'w');
  ADFResult got = ADFToMarkdown(AdfDoc(AdfPara(AdfText(big))));
  EXPECT_LE(got.markdown.size(), kFieldLimit);
  EXPECT_TRUE(got.markdown.ends_with(kCutNote));
}

}  // namespace
}  // namespace keplo::connectors::markup
