#include "runtimes/runtimes.h"

#include <gtest/gtest.h>

#include <map>

#include "base/files.h"

namespace keplo::runtimes {
namespace {

TEST(RuntimesDetect, ProjectFiles) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string id, version, source;
  };
  const std::vector<Case> cases = {
      {"composer: the first candidate with a version wins",
       {{"composer.json", R"({"config":{"platform":{"php":"8.1.3"}},"require":{"php":">=7.4"}})"}}, "php", "8.1",
       "composer.json config.platform.php"},
      {"composer: alternatives give the lowest",
       {{"composer.json", R"({"require":{"php":">=7.4 <8.0 || ^8.1"}})"}}, "php", "7.4", "composer.json require.php"},
      {"composer: * falls through to .php-version",
       {{"composer.json", R"({"require":{"php":"*"}})"}, {".php-version", "8.2\n"}}, "php", "8.2", ".php-version"},
      {"composer.lock platform", {{"composer.lock", R"({"platform":{"php":"^8.3"}})"}}, "php", "8.3",
       "composer.lock platform.php"},
      {"malformed composer.json gives nothing", {{"composer.json", "{nope"}}, "php", "", ""},
      {"php-version with prefix", {{".php-version", "# pinned\nphp-8.4\n"}}, "php", "8.4", ".php-version"},
      {".nvmrc lts name skipped", {{".nvmrc", "lts/iron\n"}, {".tool-versions", "ruby 3.3\nnodejs 20.11.0\n"}}, "node",
       "20", ".tool-versions"},
      {".nvmrc with v", {{".nvmrc", "v18.17.1\n"}}, "node", "18", ".nvmrc"},
      {"engines ranges", {{"package.json", R"({"engines":{"node":">=18 <21 || >=22"}})"}}, "node", "18",
       "package.json engines.node"},
      {"engines x ranges", {{"package.json", R"({"engines":{"node":"16.x || 18.x"}})"}}, "node", "16",
       "package.json engines.node"},
      {"engines not a string", {{"package.json", R"({"engines":{"node":18}})"}}, "node", "", ""},
      {"pyproject requires-python", {{"pyproject.toml", "[project]\nname = \"x\"\nrequires-python = \">=3.9,<4\"\n"}},
       "python", "3.9", "pyproject.toml requires-python"},
      {"pyproject both bounds hold", {{"pyproject.toml", "[project]\nrequires-python = '>=3.8 >=3.10'\n"}}, "python",
       "3.10", "pyproject.toml requires-python"},
      {"poetry", {{"pyproject.toml", "[tool.poetry.dependencies]\npython = \"^3.11\"\n"}}, "python", "3.11",
       "pyproject.toml tool.poetry.dependencies.python"},
      {".python-version", {{".python-version", "python-3.12.1\n"}}, "python", "3.12", ".python-version"},
      {"go.mod with toolchain", {{"go.mod", "module x\n\ngo 1.22.1\n\ntoolchain go1.23.4\n"}}, "go", "1.22",
       "go.mod go (toolchain go1.23.4)"},
      {"go.mod plain", {{"go.mod", "module x\ngo 1.21\n"}}, "go", "1.21", "go.mod go"},
      {"unknown runtime", {{".nvmrc", "20\n"}}, "ruby", "", ""},
      {"nothing", {}, "node", "", ""},
  };
  for (const Case& c : cases) {
    ScopedTempDir dir;
    for (const auto& [name, text] : c.files) ASSERT_FALSE(WriteFileAtomic(dir.path() + "/" + name, text, 0644));
    auto [version, source] = Detect(dir.path(), c.id);
    EXPECT_EQ(version, c.version) << c.name;
    EXPECT_EQ(source, c.source) << c.name;
  }
}

TEST(RuntimesDetect, OversizedPackageJSONGivesNoCandidate) {
  ScopedTempDir dir;
  std::string big = R"({"engines":{"node":">=20"}})";
  big.resize((16u << 20) + 1, ' ');
  ASSERT_FALSE(WriteFileAtomic(dir.path() + "/package.json", big, 0644));
  EXPECT_EQ(Detect(dir.path(), "node"), (std::pair<std::string, std::string>{}));
  big.resize(16u << 20);
  ASSERT_FALSE(WriteFileAtomic(dir.path() + "/package.json", big, 0644));
  EXPECT_EQ(Detect(dir.path(), "node").first, "20");
}

TEST(RuntimesLowest, Constraints) {
  struct Case {
    std::string constraint;
    int parts;
    std::string want;
  };
  const Case cases[] = {
      {"0.9", 2, ""},        {"1000.1", 2, ""},      {"go1.22", 2, "1.22"}, {"18-alpine", 1, "18"},
      {"1.2 - 2.3", 2, "1.2"}, {">= 7.4", 2, "7.4"}, {"<8 !=7.4", 2, ""},   {"~=3.10.2", 2, "3.10"},
      {"", 2, ""},           {"lts/iron", 1, ""},    {"20 || 18", 1, "18"}, {"v20.11.0", 1, "20"},
  };
  for (const Case& c : cases) EXPECT_EQ(Lowest(c.constraint, c.parts), c.want) << c.constraint;
}

TEST(RuntimesAtLeast, Table) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"20.11.0", "18", true}, {"18", "18.0.0", true}, {"1.2.3.4", "1", false}, {"", "1", false},
      {"v8.3.1", "8.1", true}, {"8.0", "8.1", false}, {"22.1.0-nightly", "22", true}, {"x", "1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(AtLeast(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(RuntimesValid, Choices) {
  EXPECT_TRUE(Valid("php", "8.3"));
  EXPECT_FALSE(Valid("php", "8.5"));
  EXPECT_FALSE(Valid("node", "20.11"));
  EXPECT_TRUE(Valid("node", "20"));
  EXPECT_FALSE(Valid("ruby", "3.3"));
  ASSERT_TRUE(Get("go"));
  EXPECT_EQ(Get("go")->name, "Go");
  EXPECT_EQ(All().size(), 4u);
}

}  // namespace
}  // namespace keplo::runtimes
