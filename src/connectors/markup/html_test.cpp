#include <gtest/gtest.h>

#include <string>

#include "connectors/markup/markup.h"

namespace keplo::connectors::markup {
namespace {

TEST(HTMLToMarkdown, Table) {
  const struct {
    const char* name;
    std::string html, want;
  } cases[] = {
      {"empty", "", ""},
      {"paragraphs and loose text", "<p>one</p>loose <b>bold</b><p>two</p>", "one\n\nloose **bold**\n\ntwo"},
      {"white space", "<p>  a \t\n b\u00a0\u00a0c&nbsp; d<br>next </p>", "a b c d\nnext"},
      {"entities", "<p>&lt;tag&gt; &amp; &quot;q&quot;</p>", "<tag> & \"q\""},
      {"links",
       "<p><a href=\"https://x.example\">https://x.example</a> <a href=\"https://y.example\"> y </a> "
       "<a href=\"/rel\">rel</a> <a href=\"mailto:a@b.example\"></a> <a href=\"javascript:alert(1)\">js</a> "
       "<a href=\"HTTPS://z.example\">up</a></p>",
       "https://x.example [y](https://y.example) rel mailto:a@b.example js up"},
      {"image in link", "<a href=\"https://i.example\"><img alt=\"logo\"></a>", "[[image: logo]](https://i.example)"},
      {"img without alt", "<img src=x>", "[image: image]"},
      {"img with blank alt lines", "<img alt=\" a\nb \">", "[image: a b]"},
      {"scripts", "<script>x()</script><p>a<script>y()</script>b<style>p{}</style></p>", "ab"},
      {"inline marks", "<p><i>i</i> <em> e </em> <s>s</s><del>d</del> <strong>st</strong></p>",
       "*i* *e* ~~s~~~~d~~ **st**"},
      {"ol ignores start", "<ol start=\"7\">\n <li>a</li>\n <li>b</li>\n</ol>", "1. a\n2. b"},
      {"nested lists", "<ul><li>top<ul><li>in</li></ul></li><li>next</li></ul>", "- top\n\n  - in\n- next"},
      {"stray li", "<li>a<p>b</p></li>", "- a\n\nb"},
      {"pre", "<pre>  x\n```\n\ty</pre>", "````\n  x\n```\n\ty\n````"},
      {"code with backtick", "<p>use <code>a`b</code></p>", "use ``a`b``"},
      {"h2 padding", "<h2>  Title  </h2>", "## Title"},
      {"h6 and hr", "<h6>x</h6><hr>", "###### x\n\n---"},
      {"blockquote", "<blockquote><p>a</p><p>b</p></blockquote>", "> a\n>\n> b"},
      {"table",
       "<table><thead><tr><th>h1</th><th>h|2</th></tr></thead><tbody><tr><td><p>p1</p><p>p2</p></td></tr><tr></tr>"
       "</tbody></table>",
       "| h1 | h\\|2 |\n| --- | --- |\n| p1 p2 |  |\n|  |  |"},
      {"tr without tbody", "<table><tr><td>a</td></tr></table>", "| a |\n| --- |"},
      {"empty table", "<table></table><p>x</p>", "x"},
      {"div in span", "<span>before<div>inside</div>after</span>", "before\ninside\nafter"},
      {"comment", "<p>a<!-- hidden -->b</p>", "ab"},
      {"unknown element", "<p><custom-tag>kept</custom-tag></p>", "kept"},
  };
  for (const auto& c : cases) EXPECT_EQ(HTMLToMarkdown(c.html), c.want) << c.name;
}

std::string HtmlNested(int n, std::string_view open, std::string_view close, std::string_view inner) {
  std::string s;
  for (int i = 0; i < n; i++) s += open;
  s += inner;
  for (int i = 0; i < n; i++) s += close;
  return s;
}

TEST(HTMLToMarkdown, DepthLimits) {
  // The innermost of 33 nested divs is a block inside 32 others: plain text.
  EXPECT_EQ(HTMLToMarkdown(HtmlNested(31, "<div>", "</div>", "<h1>x</h1>")), "# x");
  EXPECT_EQ(HTMLToMarkdown(HtmlNested(32, "<div>", "</div>", "<h1>x</h1>")), "x");
  EXPECT_EQ(HTMLToMarkdown(HtmlNested(29, "<div>", "</div>", "<h1><b>x</b></h1>")), "# **x**");
  EXPECT_EQ(HTMLToMarkdown(HtmlNested(30, "<div>", "</div>", "<h1><b>x</b></h1>")), "# x");
  // Inline elements beyond the limit keep their text.
  EXPECT_EQ(HTMLToMarkdown("<p>" + HtmlNested(40, "<b>", "</b>", "y") + "</p>").find('y') != std::string::npos, true);

  // Beyond the parser's 512 open elements the raw input comes back.
  const std::string fine = HtmlNested(400, "<span>", "</span>", "ok");
  EXPECT_EQ(HTMLToMarkdown(fine), "ok");
  const std::string deep = HtmlNested(600, "<span>", "</span>", "deep");
  EXPECT_EQ(HTMLToMarkdown("  " + deep + "\n"), deep);

  // A million nested elements: no stack overflow.
  for (std::string_view tag : {"<span>", "<div>", "<i>", "<table>"}) {
    std::string got = HTMLToMarkdown(HtmlNested(1000000, tag, "", "bottom"));
    EXPECT_TRUE(got.ends_with(kCutNote)) << tag << ": the raw input, capped";
  }
  // Tags that close their open sibling and closed elements do not add up.
  std::string siblings;
  for (int i = 0; i < 600; i++) siblings += "<p>para<li>item<span>s</span><div><p>x</div>";
  EXPECT_TRUE(HTMLToMarkdown(siblings).starts_with("para\n\n- items\n\nx\n\npara")) << "converted, not refused";
  std::string table = "<table>";
  for (int i = 0; i < 600; i++) table += "<tr><td>a<td>b";
  EXPECT_TRUE(HTMLToMarkdown(table).starts_with("| a | b |")) << "converted, not refused";
  // Tags inside a script are its text.
  EXPECT_EQ(HTMLToMarkdown("<script>" + HtmlNested(600, "<div>", "", "") + "</SCRIPT><p>after</p>"), "after");
}

TEST(HTMLToMarkdown, LongResultIsCapped) {
  std::string got = HTMLToMarkdown("<p>" + std::string(kFieldLimit + 1, 'h') + "</p>");
  EXPECT_LE(got.size(), kFieldLimit);
  EXPECT_TRUE(got.ends_with(kCutNote));
}

}  // namespace
}  // namespace keplo::connectors::markup
