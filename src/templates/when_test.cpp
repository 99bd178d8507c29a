#include <gtest/gtest.h>

#include <functional>

#include "templates/internal.h"
#include "templates/testbody_testing.h"

namespace keplo::templates {
namespace {

using testing::MessageOf;
using testing::Opt;
using testing::Question;

Body WhenBody() {
  Body b = testing::PlainBody();
  b.guide = {Question("db", "choice", {Opt("pg", "Postgres"), Opt("lite", "SQLite")}),
             Question("parts", "multi", {Opt("api", "API"), Opt("web", "Web")}),
             Question("note", "text")};
  b.guide[0].default_ = {"lite"};
  b.brief = "{{db}} {{parts}} {{note}}";
  TemplateTerminal always{.name = "always", .cwd = "project", .start = "auto"};
  TemplateTerminal pg = always;
  pg.name = "pg";
  pg.when = TemplateWhen{"db", "pg"};
  TemplateTerminal web = always;
  web.name = "web";
  web.when = TemplateWhen{"parts", "web"};
  b.terminals = {always, pg, web};
  b.catalog.requires_ = {"node>=22"};
  b.catalog.requiresWhen = {TemplateRequiresWhen{TemplateWhen{"db", "pg"}, {"postgres-docker", "node>=22"}},
                            TemplateRequiresWhen{TemplateWhen{"parts", "web"}, {"postgres-docker", "go"}}};
  return b;
}

TEST(WhenTest, Evaluation) {
  Body b = WhenBody();
  struct Case {
    const char* what;
    Answers answers;
    std::vector<std::string> terminals;
    std::vector<std::string> requires_;
  } cases[] = {
      {"defaults when unanswered", {}, {"always"}, {"node>=22"}},
      {"blank answers count as unanswered", {{"db", {"  "}}}, {"always"}, {"node>=22"}},
      {"answer beats default", {{"db", {" pg "}}}, {"always", "pg"}, {"node>=22", "postgres-docker"}},
      {"multi any match", {{"parts", {"api", "web"}}}, {"always", "web"}, {"node>=22", "postgres-docker", "go"}},
      {"exact case", {{"db", {"PG"}}}, {"always"}, {"node>=22"}},
      {"both groups, deduped in order",
       {{"db", {"pg"}}, {"parts", {"web"}}},
       {"always", "pg", "web"},
       {"node>=22", "postgres-docker", "go"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (const TemplateTerminal& t : TerminalsFor(c.answers, b)) {
      names.push_back(t.name);
      EXPECT_FALSE(t.when.has_value()) << c.what;
    }
    EXPECT_EQ(names, c.terminals) << c.what;
    EXPECT_EQ(RequiresFor(c.answers, b), c.requires_) << c.what;
  }
  EXPECT_TRUE(WhenHolds(std::nullopt, {}, b));
  EXPECT_FALSE(WhenHolds(TemplateWhen{"ghost", "x"}, {}, b));
  EXPECT_FALSE(WhenHolds(TemplateWhen{"note", "x"}, {}, b));
}

TEST(WhenTest, Checks) {
  EXPECT_EQ(MessageOf(Validate(WhenBody())), "<ok>");
  struct Case {
    const char* what;
    std::function<void(Body&)> edit;
    std::string want;
  } cases[] = {
      {"ten plus three", [](Body& b) {
         b.catalog.requires_ = List<std::string>(std::vector<std::string>(10, "node"));
         b.catalog.requiresWhen = {TemplateRequiresWhen{TemplateWhen{"db", "pg"}, {"go", "rust", "php"}}};
       }, "13 requirements with the conditional ones, at most 12"},
      {"empty group", [](Body& b) { b.catalog.requiresWhen[0].requires_ = List<std::string>::Empty(); },
       "catalog requiresWhen 1: no requirements"},
      {"bad requirement", [](Body& b) { b.catalog.requiresWhen[1].requires_ = {"nodejs"}; },
       "catalog requiresWhen 2: requirement \"nodejs\": requirement \"nodejs\": unknown tool \"nodejs\""},
      {"text question", [](Body& b) { b.terminals[1].when = TemplateWhen{"note", "x"}; },
       "terminal pg: when answer note is not a choice or multi question"},
      {"no question", [](Body& b) { b.terminals[1].when = TemplateWhen{"ghost", "x"}; },
       "terminal pg: when names no question \"ghost\""},
      {"not an option", [](Body& b) { b.catalog.requiresWhen[0].when.is = "mysql"; },
       "catalog requiresWhen 1: when db is \"mysql\", which is not an option"},
  };
  for (const auto& c : cases) {
    Body b = WhenBody();
    c.edit(b);
    EXPECT_EQ(MessageOf(Validate(b)), "invalid template: " + std::string(c.want)) << c.what;
  }
}

}  // namespace
}  // namespace keplo::templates
