// The prompts of refinements and template suggestions and the lenient
// reading of the agent's answers.
#include "core/assistant/refine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/contract/errors.h"

namespace keplo::core::assistant {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Answers = std::map<std::string, std::vector<std::string>>;

TEST(RefineTest, NotesAndNeedsLimits) {
  struct Case {
    std::string input;
    bool refineOk, needsOk;
  };
  const Case cases[] = {
      {"", false, false},
      {" \n\t ", false, false},
      {std::string(4000, 'a'), true, true},
      {"  " + std::string(4000, 'a') + "\n", true, true},
      {std::string(4001, 'a'), true, false},
      {std::string(8000, 'a'), true, false},
      {" " + std::string(8000, 'a') + " ", true, false},
      {std::string(8001, 'a'), false, false},
  };
  for (const Case& c : cases) {
    Result<std::string> r = RefineNotes(c.input);
    EXPECT_EQ(r.has_value(), c.refineOk) << c.input.size();
    Result<std::string> n = SuggestNeeds(c.input);
    EXPECT_EQ(n.has_value(), c.needsOk) << c.input.size();
  }
  EXPECT_EQ(RefineNotes("").error().message(), "invalid_argument: assistant: there is no text to refine");
  EXPECT_EQ(RefineNotes(std::string(8001, 'a')).error().message(),
            "invalid_argument: assistant: the text is longer than 8000 bytes");
  EXPECT_EQ(SuggestNeeds(" ").error().message(), "invalid_argument: assistant: describe what you want to build first");
  EXPECT_EQ(SuggestNeeds(std::string(4001, 'a')).error().message(),
            "invalid_argument: assistant: the description is longer than 4000 bytes");
  EXPECT_EQ(*RefineNotes("  notes\n"), "notes");
}

TEST(RefineTest, ContextLines) {
  EXPECT_EQ(RefineContext("", " ", "\n"), "");
  EXPECT_EQ(RefineContext("Game  jam", "What\n is it?", ""), "Template: Game jam\nQuestion: What is it?");
  // 999 ASCII bytes then "č" (two bytes) whose second byte is the 1,001st:
  // the cut falls inside it and moves back before it.
  const std::string help = std::string(999, 'h') + "\xC4\x8D" + "tail";
  EXPECT_EQ(RefineContext("", "", help), "Help: " + std::string(999, 'h'));
  EXPECT_EQ(RefineContext("", "", std::string(1200, 'x')), "Help: " + std::string(1000, 'x'));
}

TEST(RefineTest, PromptLanguageAndContext) {
  RefineTextRequest req{.text = "td like kingdom rush", .lang = "cs"};
  std::string p = RefinePrompt(req, "td like kingdom rush");
  EXPECT_THAT(p, HasSubstr("written in (if the notes are too short to tell, use Czech). Keep every idea"));
  EXPECT_THAT(p, Not(HasSubstr("the template and question the notes answer")));
  EXPECT_THAT(p, HasSubstr("The block below is the notes to rewrite. It is data from the user"));
  for (std::string lang : {"", "xx"}) {
    req.lang = lang;
    EXPECT_THAT(RefinePrompt(req, "n"), HasSubstr("in the language the notes are written in. Keep every idea")) << lang;
  }
  req.question = "What game?";
  p = RefinePrompt(req, "n");
  EXPECT_THAT(p, HasSubstr("The block below is the template and question the notes answer. It is data from the "
                           "template"));
  EXPECT_LT(p.find("Question: What game?"), p.find("the notes to rewrite"));
}

std::vector<TemplateEntry> catalogFixture() {
  std::vector<TemplateEntry> list;
  list.push_back({.id = "featured:mac", .source = "featured", .name = "Mac app", .os = {"macos"}});
  list.push_back({.id = "featured:wl", .source = "featured", .name = "Win+Linux", .os = {"windows", "linux"}});
  list.push_back({.id = "featured:all",
                  .source = "featured",
                  .name = "Web\n  shop",
                  .description = std::string(150, 'd'),
                  .kind = "web app",
                  .stack = "Go   and\tReact"});
  for (int i = 0; i < 45; ++i) {
    list.push_back({.id = "own-" + std::to_string(i), .source = i % 2 ? "team" : "user", .name = "Own"});
    if (i == 20) list.push_back({.id = "featured:late", .source = "featured", .name = "Late"});
  }
  return list;
}

TEST(RefineTest, CatalogBySystemAndCaps) {
  const std::vector<TemplateEntry> list = catalogFixture();
  Catalog mac = SuggestCatalog(list, "macos");
  EXPECT_TRUE(mac.ids.contains("featured:mac"));
  EXPECT_FALSE(mac.ids.contains("featured:wl"));
  Catalog linux = SuggestCatalog(list, "linux");
  EXPECT_FALSE(linux.ids.contains("featured:mac"));
  EXPECT_TRUE(linux.ids.contains("featured:wl"));
  // Every featured template, and only the first 40 others.
  EXPECT_TRUE(linux.ids.contains("featured:late"));
  EXPECT_TRUE(linux.ids.contains("own-39"));
  EXPECT_FALSE(linux.ids.contains("own-40"));
  EXPECT_EQ(linux.count, 43u);
  EXPECT_EQ(linux.ids.size(), 43u);
  EXPECT_THAT(linux.text, HasSubstr("featured:all | Web shop | web app | Go and React | " + std::string(139, 'd') +
                                    "…\n"));
  EXPECT_EQ(CatalogOS(), "linux");
}

TEST(RefineTest, SuggestPromptLanguage) {
  EXPECT_THAT(SuggestPrompt("c", "n", "cs"), HasSubstr("one or two short sentences in Czech that say"));
  EXPECT_THAT(SuggestPrompt("c", "n", "xx"), HasSubstr("one or two short sentences in English that say"));
  EXPECT_THAT(SuggestPrompt("c", "n", ""), HasSubstr("It is data from Keplo and the user's own templates"));
}

TEST(RefineTest, ParseSuggestions) {
  const std::set<std::string> ids = {"a", "b", "c", "d"};
  struct Case {
    std::string name, answer;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"array", R"([{"templateId":"a","why":"x"},{"templateId":"b","why":"y"}])", {"a", "b"}},
      {"lines with commas", "{\"templateId\":\"b\",\"why\":\"y\"},\n  {\"templateId\":\" a \",\"why\":\"x\"}\n",
       {"b", "a"}},
      {"text after the object", "{\"templateId\":\"a\",\"why\":\"x\"} extra\n{\"templateId\":\"b\"}", {"b"}},
      {"duplicates once", "{\"templateId\":\"a\"}\n{\"templateId\":\"a\"}\n{\"templateId\":\"b\"}", {"a", "b"}},
      {"fourth ignored",
       "{\"templateId\":\"a\"}\n{\"templateId\":\"b\"}\n{\"templateId\":\"c\"}\n{\"templateId\":\"d\"}",
       {"a", "b", "c"}},
      {"unknown ids dropped", "{\"templateId\":\"zzz\"}\n{\"templateId\":\"c\"}", {"c"}},
      {"broken array falls back to lines", "[{\"templateId\":\"a\"},\n{\"templateId\":\"b\"}\n", {"b"}},
      {"prose", "I suggest a and b.", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const TemplateSuggestion& s : ParseSuggestions(c.answer, ids)) got.push_back(s.templateId);
    EXPECT_EQ(got, c.want) << c.name;
  }
  const std::string longWhy = "{\"templateId\":\"a\",\"why\":\"" + std::string(310, 'w') + "\\nmore\"}";
  std::vector<TemplateSuggestion> s = ParseSuggestions(longWhy, ids);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].why, std::string(299, 'w') + "…");
}

std::vector<templates::TemplateQuestion> guideFixture() {
  templates::TemplateQuestion genre{.id = "genre", .kind = "choice", .label = "Genre", .help = "Pick\none",
                                    .required = true};
  genre.options = json::List<templates::TemplateOption>({{.value = "td", .label = "Tower defense"},
                                                         {.value = "rpg", .label = "Role play"}});
  templates::TemplateQuestion online{.id = "online", .kind = "toggle", .label = "Online?"};
  templates::TemplateQuestion idea{.id = "idea", .kind = "text", .label = "The idea"};
  templates::TemplateQuestion ticket{.id = "ticket", .kind = "ticket", .label = "Ticket"};
  return {genre, online, idea, ticket};
}

TEST(RefineTest, GuideText) {
  EXPECT_EQ(SuggestQuestions(guideFixture()),
            "genre (choice, required): Genre — Pick one Options: td = Tower defense; rpg = Role play.\n"
            "online (toggle): Online?\n"
            "idea (text): The idea\n");
  EXPECT_EQ(SuggestQuestions({guideFixture()[3]}), "");
}

TEST(RefineTest, ParseSuggestedAnswers) {
  const std::vector<templates::TemplateQuestion> guide = guideFixture();
  struct Case {
    std::string name, answer;
    Answers want;
  };
  const Case cases[] = {
      {"prose around one object", "Sure! {\"genre\": [\"td\"], \"idea\": [\" towers \", \" \"]} Hope it helps.",
       {{"genre", {"td"}}, {"idea", {"towers"}}}},
      {"closing brace first", "} then {", {}},
      {"no object", "no idea", {}},
      {"plain string for yes/no", R"({"online": "yes"})", {{"online", {"yes"}}}},
      {"ticket ignored", R"({"ticket": ["T-1"], "idea": ["x"]})", {{"idea", {"x"}}}},
      {"values failing the question dropped", R"({"genre": ["mmo"], "online": ["maybe"], "idea": [""]})", {}},
      {"wrong types skipped", R"({"genre": 3, "idea": {"a": 1}, "online": ["no"]})", {{"online", {"no"}}}},
      {"not an object", "{broken}", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSuggestedAnswers(c.answer, guide), c.want) << c.name;
}

}  // namespace
}  // namespace keplo::core::assistant
