#include <gtest/gtest.h>

#include <functional>

#include "templates/internal.h"
#include "templates/testbody_testing.h"

namespace keplo::templates {
namespace {

using testing::MessageOf;

TEST(CatalogTest, CleanListAndRequirements) {
  EXPECT_EQ(cleanList({" Web ", "web", "", "  ", "API"}, true), (std::vector<std::string>{"web", "api"}));
  EXPECT_EQ(cleanList({" Same ", "Same", "", "other"}, false), (std::vector<std::string>{"Same", "Same", "other"}));
  // Unicode lower-casing, not just ASCII.
  EXPECT_EQ(cleanList({"ČESKÝ"}, true), (std::vector<std::string>{"český"}));
  EXPECT_EQ(canonicalRequirements({"NODE >= 22", "node>=22", " node>=22 ", "go", "not valid!"}),
            (std::vector<std::string>{"node>=22", "go", "not valid!"}));
}

TEST(CatalogTest, NormaliseAndEmptiness) {
  TemplateCatalog c;
  EXPECT_TRUE(CatalogIsZero(c));
  normalizeCatalog(c);
  EXPECT_TRUE(CatalogIsZero(c));
  EXPECT_TRUE(c.tags.filled());
  EXPECT_TRUE(c.showcase.filled());
  EXPECT_TRUE(validateCatalog(c).ok());

  c.tags = {" Games", "games", ""};
  c.outcome = {" One ", "One", " "};
  c.dimension = "3D";
  c.kind = " Games ";
  c.featured = TemplateFeatured{" NEW ", 1};
  normalizeCatalog(c);
  EXPECT_EQ(c.tags.items(), (std::vector<std::string>{"games"}));
  EXPECT_EQ(c.outcome.items(), (std::vector<std::string>{"One", "One"}));
  EXPECT_EQ(c.dimension, "3d");
  EXPECT_EQ(c.kind, "games");
  EXPECT_EQ(c.featured->group, "new");
  EXPECT_FALSE(CatalogIsZero(c));
  EXPECT_TRUE(validateCatalog(c).ok()) << MessageOf(validateCatalog(c));
}

TEST(CatalogTest, RuleBoundaries) {
  using Edit = std::function<void(TemplateCatalog&)>;
  auto list = [](int n, std::string prefix) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(prefix + std::to_string(i));
    return List<std::string>(v);
  };
  struct Case {
    const char* what;
    Edit edit;
    std::string want;
  } cases[] = {
      {"8 tags", [&](auto& c) { c.tags = list(8, "t"); }, "<ok>"},
      {"9 tags", [&](auto& c) { c.tags = list(9, "t"); }, "9 tags, at most 8"},
      {"tag pattern", [](auto& c) { c.tags = {"a_b"}; }, "tag \"a_b\""},
      {"level", [](auto& c) { c.level = "expert"; }, "level \"expert\""},
      {"order 0", [](auto& c) { c.order = 0; }, "<ok>"},
      {"order 10000", [](auto& c) { c.order = 10000; }, "<ok>"},
      {"order 10001", [](auto& c) { c.order = 10001; }, "catalog order 10001"},
      {"order -1", [](auto& c) { c.order = -1; }, "catalog order -1"},
      {"kind", [](auto& c) { c.kind = "game"; }, "catalog kind \"game\""},
      {"platform long", [](auto& c) { c.platform = {std::string(31, 'p')}; },
       "catalog platform \"pppppppppppppppppppppppppppppp…\""},
      {"engine 40", [](auto& c) { c.engine = std::string(40, 'e'); }, "<ok>"},
      {"engine 41", [](auto& c) { c.engine = std::string(41, 'e'); }, "catalog engine must be one line of at most 40 characters"},
      {"engine line break", [](auto& c) { c.engine = "Go\ndot"; }, "catalog engine must be one line of at most 40 characters"},
      {"dimension", [](auto& c) { c.dimension = "4d"; }, "catalog dimension \"4d\""},
      {"dimension non-game", [](auto& c) { c.dimension = "2d"; c.kind = "apps"; }, "catalog dimension \"2d\" is for games only"},
      {"featured 0", [](auto& c) { c.featured = TemplateFeatured{"new", 0}; }, "catalog featured order 0"},
      {"featured 10000", [](auto& c) { c.featured = TemplateFeatured{"new", 10000}; }, "<ok>"},
      {"featured 10001", [](auto& c) { c.featured = TemplateFeatured{"new", 10001}; }, "catalog featured order 10001"},
      {"featured group", [](auto& c) { c.featured = TemplateFeatured{"hot", 1}; }, "catalog featured group \"hot\""},
      {"12 requires", [](auto& c) { c.requires_ = List<std::string>(std::vector<std::string>(12, "node")); }, "<ok>"},
      {"13 requires counted before parsing", [](auto& c) { c.requires_ = List<std::string>(std::vector<std::string>(13, "bad!")); },
       "13 requirements, at most 12"},
      {"bad requirement", [](auto& c) { c.requires_ = {"nodejs"}; },
       "catalog requirement \"nodejs\": requirement \"nodejs\": unknown tool \"nodejs\""},
      {"os count", [](auto& c) { c.os = {"macos", "windows", "linux", "bsd"}; }, "catalog os lists 4 systems, at most 3"},
      {"os value", [](auto& c) { c.os = {"bsd"}; }, "catalog os \"bsd\", one of macos, windows, linux"},
      {"outcome 1", [](auto& c) { c.outcome = {"a"}; }, "catalog outcome has 1 points, 2 to 4"},
      {"outcome 2", [](auto& c) { c.outcome = {"a", "b"}; }, "<ok>"},
      {"outcome 4", [](auto& c) { c.outcome = {"a", "b", "c", "d"}; }, "<ok>"},
      {"outcome 5", [](auto& c) { c.outcome = {"a", "b", "c", "d", "e"}; }, "catalog outcome has 5 points, 2 to 4"},
      {"outcome line", [](auto& c) { c.outcome = {"a", std::string(121, 'o')}; },
       "catalog outcome point must be one line of at most 120 characters"},
      {"guideMinutes 30", [](auto& c) { c.guideMinutes = 30; }, "<ok>"},
      {"guideMinutes 31", [](auto& c) { c.guideMinutes = 31; }, "catalog guideMinutes 31, 1 to 30"},
      {"guideMinutes -1", [](auto& c) { c.guideMinutes = -1; }, "catalog guideMinutes -1, 1 to 30"},
      {"showcase http", [](auto& c) { c.showcase = {TemplateShowcase{"image", "http://x.test/a.png", ""}}; },
       "catalog showcase url must be an https address of at most 500 bytes"},
      {"showcase 500 bytes", [](auto& c) { c.showcase = {TemplateShowcase{"image", "https://" + std::string(492, 'a'), ""}}; }, "<ok>"},
      {"showcase 501 bytes", [](auto& c) { c.showcase = {TemplateShowcase{"image", "https://" + std::string(493, 'a'), ""}}; },
       "catalog showcase url must be an https address of at most 500 bytes"},
      {"showcase type before url of a later entry",
       [](auto& c) {
         c.showcase = {TemplateShowcase{"gif", "https://x.test", ""}, TemplateShowcase{"image", "http://x", ""}};
       },
       "catalog showcase type \"gif\""},
      {"stack", [](auto& c) { c.stack = std::string(121, 's'); }, "stack must be one line of at most 120 characters"},
  };
  for (const auto& c : cases) {
    TemplateCatalog cat;
    cat.category = "web";
    c.edit(cat);
    Error err = validateCatalog(cat);
    std::string want = c.want == "<ok>" ? c.want : "invalid template: " + c.want;
    EXPECT_EQ(MessageOf(err), want) << c.what;
  }
}

TEST(CatalogTest, BuiltInRules) {
  auto game = [] {
    Body b = testing::PlainBody();
    b.catalog.category = "web";
    b.catalog.subcategory = "web-game-2d";
    b.catalog.kind = "games";
    b.catalog.dimension = "2d";
    b.catalog.platform = {"browser"};
    b.catalog.outcome = {"A game", "A level"};
    b.catalog.guideMinutes = 3;
    return b;
  };
  EXPECT_EQ(MessageOf(ValidateBuiltIn(game())), "<ok>");

  struct Case {
    const char* what;
    std::function<void(Body&)> edit;
    std::string want;
  } cases[] = {
      {"no category", [](Body& b) { b.catalog = {}; b.catalog.kind = "games"; }, "a built-in template needs a category"},
      {"no kind", [](Body& b) { b.catalog.kind = ""; b.catalog.dimension = ""; }, "a built-in template needs catalog.kind"},
      {"everyday wrong kind", [](Body& b) { b.catalog.category = "everyday"; b.catalog.subcategory = ""; b.catalog.dimension = ""; b.catalog.kind = "tools"; },
       "catalog.kind \"tools\" does not fit everyday/ (\"existing-repo\")"},
      {"no platform", [](Body& b) { b.catalog.platform = List<std::string>::Empty(); }, "a built-in template needs catalog.platform"},
      {"game without dimension", [](Body& b) { b.catalog.dimension = ""; }, "a game needs catalog.dimension"},
      {"no outcome", [](Body& b) { b.catalog.outcome = List<std::string>::Empty(); }, "a built-in template needs catalog.outcome"},
      {"no minutes", [](Body& b) { b.catalog.guideMinutes = 0; }, "a built-in template needs catalog.guideMinutes"},
      {"2d under 3d", [](Body& b) { b.catalog.subcategory = "web-game-3d"; },
       "catalog.dimension \"2d\" does not fit the subcategory web-game-3d"},
      {"document check first", [](Body& b) { b.name = ""; b.catalog.kind = ""; }, "name must be 1-100 characters"},
  };
  for (const auto& c : cases) {
    Body b = game();
    c.edit(b);
    EXPECT_EQ(MessageOf(ValidateBuiltIn(b)), "invalid template: " + c.want) << c.what;
  }
}

}  // namespace
}  // namespace keplo::templates
