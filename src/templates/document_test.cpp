// Writing documents, the deep copy, slugs and branch names.
#include <gtest/gtest.h>

#include "base/testing.h"
#include "templates/body.h"
#include "templates/testbody_testing.h"

namespace keplo::templates {
namespace {

TEST(TemplateSlug, Table) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"Caf\xC3\xA9 D\xC3\xA9j\xC3\xA0 Vu!", "cafe-deja-vu"},
      {"!!!", "fenrow"},
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "fenrow"},  // Cyrillic only
      {"\xCE\xB1\xCE\xB2\xCE\xB3", "fenrow"},                          // Greek only
      {std::string(60, 'a'), std::string(40, 'a')},
      {std::string(39, 'a') + " b", std::string(39, 'a')},  // the cut would end in "-"
      {"  Hello   World 2 ", "hello-world-2"},
  };
  for (const Case& c : cases) EXPECT_EQ(Slug(c.name), c.want) << c.name;
}

TEST(TemplateBranch, Patterns) {
  EXPECT_EQ(Branch("  ", "My App"), "fenrow/my-app");
  EXPECT_EQ(Branch("{slug}/x/{slug}", "My App"), "my-app/x/my-app");
  EXPECT_EQ(Branch("fixed", "My App"), "fixed");
}

TEST(TemplateMarshal, WritesAReadableDocument) {
  Body b;
  b.name = "Demo";
  TemplateSession s;
  s.agent = "claude";
  s.prompt = "a <b> & c";
  b.sessions.push_back(s);
  auto doc = Marshal(b);
  ASSERT_OK(doc);
  EXPECT_EQ(doc->rfind("{\n  \"format\": \"keplo-template\",\n  \"v\": 1,\n  \"name\": \"Demo\"", 0), 0u) << *doc;
  EXPECT_NE(doc->find("a <b> & c"), std::string::npos);
  EXPECT_EQ(doc->back(), '}');
  EXPECT_EQ(doc->find("\"catalog\""), std::string::npos);
  EXPECT_EQ(doc->find("\"i18n\""), std::string::npos);
  auto back = Parse(*doc);
  ASSERT_OK(back);
  EXPECT_EQ(back->body.sessions[0].prompt, "a <b> & c");
  EXPECT_TRUE(back->unknownKeys.empty());
  // A body with a brief is a version 3 document.
  b.brief = "x";
  EXPECT_NE(Marshal(b)->find("\"v\": 3"), std::string::npos);
}

TEST(TemplateClone, SharesNothing) {
  Body b;
  b.name = "a";
  b.rules.push_back({"r", "m"});
  Body c = Clone(b);
  c.rules[0].name = "changed";
  EXPECT_EQ(b.rules[0].name, "r");
}

}  // namespace
}  // namespace keplo::templates
