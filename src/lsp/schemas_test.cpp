// The schema catalog over a small tree: one write per version, references
// made local, patterns, bad names and the clean-up of older versions.
#include "lsp/schemas.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/files.h"
#include "base/paths.h"
#include "lsp/uri.h"

namespace keplo::lsp {
namespace {

using ::testing::ElementsAre;

class MapSchemaFiles : public SchemaFiles {
 public:
  std::map<std::string, std::string> files;
  std::vector<std::string> Paths() const override {
    std::vector<std::string> out;
    for (const auto& [p, _] : files) out.push_back(p);
    return out;
  }
  Result<std::string> ReadFile(std::string_view p) const override {
    auto it = files.find(std::string(p));
    if (it == files.end()) return Fail(Errorf("open %s: no such file", p));
    return it->second;
  }
};

MapSchemaFiles fixture() {
  MapSchemaFiles f;
  f.files["index.json"] = R"({"catalog":"x","fetched":"2026-10-26","schemas":[
    {"file":"package.json","url":"https://json.schemastore.org/package.json","licence":"Apache-2.0","source":"SchemaStore"},
    {"file":"workflow.json","url":"https://json.schemastore.org/github-workflow.json","source":"SchemaStore"},
    {"file":"cargo.json","url":"https://example.com/cargo.json","source":"Example"},
    {"file":"base.json","url":"https://json.schemastore.org/base.json","source":"SchemaStore","dependency":true}]})";
  f.files["catalog.json"] = R"({"schemas":[
    {"name":"package","url":"https://json.schemastore.org/package.json","fileMatch":["package.json","/x.json","package.json"]},
    {"name":"wf","url":"https://json.schemastore.org/github-workflow.json","fileMatch":["**/.github/workflows/*.yml"]},
    {"name":"cargo","url":"https://example.com/cargo.json","fileMatch":["Cargo.toml"]},
    {"name":"other","url":"https://example.com/other.json","fileMatch":["other.json"]}]})";
  f.files["json/package.json"] =
      R"({"a":{"$ref":"https://json.schemastore.org/base.json#/definitions/x"},)"
      R"("b":{"$ref":"http://json.schemastore.org/base.json"},"c":{"$ref":"https://www.schemastore.org/base.json#y"},)"
      R"("d":{"$ref":"https://example.com/elsewhere.json"},"e":"https://json.schemastore.org/base.jsonx"})";
  f.files["json/workflow.json"] = "{}";
  f.files["json/cargo.json"] = "{}";
  f.files["json/base.json"] = "{}";
  return f;
}

std::string toURI(std::string_view p) { return PathToURI(p); }

TEST(SchemasTest, ExtractOncePerVersion) {
  ScopedTempDir tmp("lsp-schemas-");
  const std::string dir = tmp.Join("schemas");
  MapSchemaFiles files = fixture();
  Result<std::shared_ptr<const SchemaSet>> set = ExtractSchemas(files, dir, toURI);
  ASSERT_TRUE(set) << set.error().message();
  const std::string version = SchemaVersion(files);
  ASSERT_EQ(version.size(), 12u);
  const std::string root = path::Join(dir, version);
  const std::string base = PathToURI(root + "/base.json");
  EXPECT_EQ(*ReadFile(root + "/package.json"),
            R"({"a":{"$ref":")" + base + R"(#/definitions/x"},"b":{"$ref":")" + base + R"("},"c":{"$ref":")" + base +
                R"(#y"},"d":{"$ref":"https://example.com/elsewhere.json"},"e":"https://json.schemastore.org/base.jsonx"})");

  // Patterns: "**/" in front, one leading slash dropped, each once, sorted;
  // workflows go to YAML only; TOML patterns nowhere.
  ASSERT_EQ((*set)->Associations.size(), 3u);
  EXPECT_THAT((*set)->Associations[0].FileMatch, ElementsAre("**/package.json", "**/x.json"));
  std::vector<JSONSchema> js = (*set)->JSON();
  ASSERT_EQ(js.size(), 1u);
  EXPECT_EQ(js[0].url, PathToURI(root + "/package.json"));
  std::map<std::string, std::vector<std::string>> yaml = (*set)->YAML();
  ASSERT_EQ(yaml.size(), 1u);
  EXPECT_THAT(yaml[PathToURI(root + "/workflow.json")], ElementsAre("**/.github/workflows/*.yml"));

  EXPECT_EQ((*set)->File("https://www.schemastore.org/base.json#/x"), root + "/base.json");
  EXPECT_EQ((*set)->File("https://example.com/cargo.json"), root + "/cargo.json");
  EXPECT_EQ((*set)->File("https://example.com/other.json"), "");

  // A second extraction writes nothing.
  ASSERT_FALSE(WriteFileAtomic(root + "/package.json", "kept", 0600));
  ASSERT_TRUE(ExtractSchemas(files, dir, toURI));
  EXPECT_EQ(*ReadFile(root + "/package.json"), "kept");

  // A changed tree: a new version, the old one removed, staging folders kept.
  ASSERT_TRUE(MkdirAll(dir + "/.staging-other", 0700));
  MapSchemaFiles changed = fixture();
  changed.files["json/base.json"] = "{\"v\":2}";
  ASSERT_TRUE(ExtractSchemas(changed, dir, toURI));
  std::vector<std::string> names;
  Result<std::vector<DirEntry>> entries = ReadDir(dir);
  ASSERT_TRUE(entries.has_value());
  for (const DirEntry& d : *entries) names.push_back(d.name);
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre(".staging-other", SchemaVersion(changed)));
}

TEST(SchemasTest, BadFileNamesStopTheWrite) {
  for (const std::string& bad : std::vector<std::string>{"../x.json", ".hidden", "a/b.json", ""}) {
    ScopedTempDir tmp("lsp-schemas-");
    MapSchemaFiles files = fixture();
    files.files["index.json"] = R"({"schemas":[{"file":")" + bad + R"(","url":"https://example.com/x.json"}]})";
    Result<std::shared_ptr<const SchemaSet>> set = ExtractSchemas(files, tmp.Join("schemas"), toURI);
    ASSERT_FALSE(set) << bad;
    EXPECT_EQ(set.error().message(), "schemas: bad file name \"" + bad + "\"");
    Result<std::vector<DirEntry>> left = ReadDir(tmp.Join("schemas"));
    EXPECT_TRUE(left.has_value() && left->empty()) << bad;
  }
  MapSchemaFiles broken;
  EXPECT_THAT(ExtractSchemas(broken, "/nonexistent", toURI).error().message(), ::testing::StartsWith("schemas: index: "));
}

}  // namespace
}  // namespace keplo::lsp
