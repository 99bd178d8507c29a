#include <gtest/gtest.h>

#include <map>

#include "templates/internal.h"
#include "templates/testbody_testing.h"

namespace keplo::templates {
namespace {

// A featured set held in memory.
class FeaturedMapFiles final : public FeaturedFiles {
 public:
  std::map<std::string, std::string> files;
  std::vector<std::string> Paths() const override {
    std::vector<std::string> out;
    for (auto it = files.rbegin(); it != files.rend(); ++it) out.push_back(it->first);  // any order
    return out;
  }
  Result<std::string> Read(std::string_view path) const override {
    auto it = files.find(std::string(path));
    if (it == files.end()) return Fail(Errorf("open %s: file does not exist", path));
    return it->second;
  }
};

// A document that passes the built-in checks, placed in category/subcategory.
std::string FeaturedDoc(std::string category, std::string subcategory, std::string kind, int order,
                        std::string extra = "") {
  return R"({"format":"keplo-template","v":3,"name":"Demo",)" + extra + R"("catalog":{"category":")" + category +
         R"(","subcategory":")" + subcategory + R"(","kind":")" + kind + R"(","order":)" + std::to_string(order) +
         R"(,"platform":["server"],"outcome":["One","Two"],"guideMinutes":1}})";
}

TEST(FeaturedTest, SlugAndOrder) {
  EXPECT_EQ(featuredSlug("featured/api/7-demo-api.json"), "demo-api");
  EXPECT_EQ(featuredSlug("featured/api/plain.json"), "plain");

  FeaturedMapFiles fs;
  fs.files["featured/api/9-alpha.json"] = FeaturedDoc("api", "api-rest", "api", 2);
  fs.files["featured/api/1-beta.json"] = FeaturedDoc("api", "api-rest", "api", 1);
  fs.files["featured/api/5-gamma.json"] = FeaturedDoc("api", "api-rest", "api", 1);
  fs.files["featured/api/2-bare.json"] = FeaturedDoc("api", "", "api", 0);
  fs.files["featured/web/1-site.json"] = FeaturedDoc("web", "web-site", "websites", 0);
  fs.files["featured/api/notes.txt"] = "ignored";
  fs.files["featured/api/deep/1-x.json"] = "ignored";
  fs.files["featured/top.json"] = "ignored";
  auto list = LoadFeatured(fs);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  std::vector<std::string> ids;
  for (const Featured& f : *list) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"featured:site", "featured:beta", "featured:gamma", "featured:alpha",
                                           "featured:bare"}));
}

TEST(FeaturedTest, OneBadFileFailsTheLoad) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::string want;
  } cases[] = {
      {"parse failure", {{"featured/api/1-a.json", "{"}}, "featured featured/api/1-a.json: invalid template: not a template file: "},
      {"unknown keys", {{"featured/api/1-a.json", FeaturedDoc("api", "", "api", 0, R"("extra":1,"sessions":[{"agent":"claude","colour":"red"}],)")}},
       "featured featured/api/1-a.json: unknown fields [extra sessions.colour]"},
      {"built-in check", {{"featured/api/1-a.json", FeaturedDoc("api", "", "tools", 0)}},
       "featured featured/api/1-a.json: invalid template: catalog.kind \"tools\" does not fit api/ (\"api\")"},
      {"folder", {{"featured/web/1-a.json", FeaturedDoc("saas", "", "web-apps", 0)}},
       "featured featured/web/1-a.json: category \"saas\" is not its folder"},
      {"slug taken across folders",
       {{"featured/api/1-demo.json", FeaturedDoc("api", "", "api", 0)}, {"featured/web/2-demo.json", FeaturedDoc("web", "web-site", "websites", 0)}},
       "featured featured/web/2-demo.json: the id featured:demo is taken"},
      {"slug taken in one folder",
       {{"featured/api/1-demo.json", FeaturedDoc("api", "", "api", 0)}, {"featured/api/2-demo.json", FeaturedDoc("api", "", "api", 0)}},
       "featured featured/api/2-demo.json: the id featured:demo is taken"},
  };
  for (const auto& c : cases) {
    FeaturedMapFiles fs;
    fs.files = c.files;
    auto list = LoadFeatured(fs);
    ASSERT_FALSE(list.has_value()) << c.what;
    EXPECT_TRUE(list.error().message().starts_with(c.want)) << c.what << ": " << list.error().message();
  }
}

TEST(FeaturedTest, EmbeddedSetLoads) {
  auto list = LoadFeatured();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  std::map<std::string, int> per_folder;
  for (const std::string& p : EmbeddedFeatured().Paths()) {
    auto data = EmbeddedFeatured().Read(p);
    ASSERT_TRUE(data.has_value()) << p;
    EXPECT_NE(data->find("\"v\": 3"), std::string::npos) << p << " declares format version 3";
    per_folder[p.substr(9, p.find('/', 9) - 9)]++;
  }
  EXPECT_EQ(list->size(), EmbeddedFeatured().Paths().size());
  for (const auto& [folder, n] : per_folder) EXPECT_LT(CategoryIndex(folder), 38) << folder;
  auto it = std::find_if(list->begin(), list->end(), [](const Featured& f) { return f.id == "featured:build-test-review-fix"; });
  ASSERT_NE(it, list->end());
  ASSERT_TRUE(it->body.workflow.has_value());
  EXPECT_EQ(it->body.workflow->steps.size(), 8u);
  EXPECT_TRUE(it->body.sessions.empty());
}

}  // namespace
}  // namespace keplo::templates
