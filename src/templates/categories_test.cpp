#include <gtest/gtest.h>

#include "templates/internal.h"
#include "templates/testbody_testing.h"

namespace keplo::templates {
namespace {

using testing::MessageOf;

TEST(CategoriesTest, TableShape) {
  const auto& table = Categories();
  ASSERT_EQ(table.size(), 38u);
  int top = 0;
  for (const Category& c : table) {
    if (c.parent.empty()) {
      ++top;
      EXPECT_FALSE(c.description.empty()) << c.id;
    } else {
      EXPECT_LT(CategoryIndex(c.parent), CategoryIndex(c.id)) << c.id;
      EXPECT_TRUE(c.description.empty()) << c.id;
    }
  }
  EXPECT_EQ(top, 10);
  EXPECT_EQ(CategoryIndex("cross"), 0);
  EXPECT_EQ(CategoryIndex("everyday"), 37);
  EXPECT_EQ(CategoryIndex(""), 38);
  EXPECT_EQ(CategoryIndex("nope"), 38);
}

TEST(CategoriesTest, Placement) {
  struct Case {
    std::string cat, sub, want;
  } cases[] = {
      {"", "", "<ok>"},
      {"web", "web-app", "<ok>"},
      {"shop", "", "<ok>"},
      {"everyday", "", "<ok>"},
      {"web", "", "<ok>"},
      {"web", "saas-product", "invalid template: subcategory \"saas-product\" is not in category \"web\""},
      {"web-app", "", "invalid template: category \"web-app\""},
      {"web", "web", "invalid template: subcategory \"web\" is not in category \"web\""},
      {"", "web-app", "invalid template: subcategory \"web-app\" without a category"},
      {"games", "", "invalid template: category \"games\""},
  };
  for (const auto& c : cases) {
    Error err = validPlacement(c.cat, c.sub);
    EXPECT_EQ(MessageOf(err), c.want) << c.cat << "/" << c.sub;
    if (err) {
      EXPECT_TRUE(Is(err, ErrInvalid));
    }
  }
}

TEST(CategoriesTest, KindOf) {
  struct Case {
    std::string cat, sub, want;
  } cases[] = {
      {"everyday", "", "existing-repo"},   {"everyday", "web-game-2d", "existing-repo"},
      {"native", "native-game-3d", "games"}, {"web", "web-site", "websites"},
      {"saas", "saas-dashboard", "web-apps"}, {"web", "web-app", "web-apps"},
      {"mobile", "mobile-app", "apps"},    {"api", "api-rest", "api"},
      {"ai", "", "ai"},                    {"tools", "tools-cli", "tools"},
      {"shop", "", "shop"},                {"web", "", ""},
      {"cross", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(KindOf(c.cat, c.sub), c.want) << c.cat << "/" << c.sub;
}

}  // namespace
}  // namespace keplo::templates
