#include "lsp/schemaset.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "base/testing.h"
#include "json/codec.h"
#include "lsp/registry.h"

namespace keplo::lsp {
namespace {

std::shared_ptr<const SchemaSet> SchemaTestSet() {
  auto s = std::make_shared<SchemaSet>();
  s->Associations = {
      {"file:///s/package.json", {"package.json"}},
      {"file:///s/compose.json", {"compose.yml", "compose.yaml", "docker-compose.json"}},
      {"file:///s/workflow.json", {".github/workflows/*.yml"}},
      {"file:///s/pyproject.json", {"pyproject.toml"}},
  };
  return s;
}

Server SchemaTestServer(const std::string& id, const std::string& schemas, const std::string& settings = "") {
  Server s;
  s.ID = id;
  s.Schemas = schemas;
  if (!settings.empty()) s.Settings[schemas.empty() ? "x" : schemas] = json::RawJson::Make(settings).value();
  return s;
}

TEST(SchemaSetTest, JsonAndYamlAssociations) {
  auto set = SchemaTestSet();
  EXPECT_EQ(json::ToJson(json::List<JSONSchema>(set->JSON())),
            R"([{"fileMatch":["package.json"],"url":"file:///s/package.json"},)"
            R"({"fileMatch":["docker-compose.json"],"url":"file:///s/compose.json"}])");
  auto yaml = set->YAML();
  EXPECT_EQ(yaml.size(), 2u);
  EXPECT_EQ(yaml["file:///s/compose.json"], (std::vector<std::string>{"compose.yml", "compose.yaml"}));
  EXPECT_EQ(yaml["file:///s/workflow.json"], (std::vector<std::string>{".github/workflows/*.yml"}));
}

TEST(SchemaSetTest, SettingsForJsonYamlAndOthers) {
  ScopedTempDir tmp("lsp-schemas-");
  std::atomic<int> runs{0};
  SchemaExtractFunc extract = [&](const std::string& dir, const std::function<std::string(std::string_view)>& uri)
      -> Result<std::shared_ptr<const SchemaSet>> {
    runs++;
    EXPECT_EQ(dir, tmp.Join("schemas"));
    EXPECT_EQ(uri("/a b"), "file:///a%20b");
    return SchemaTestSet();
  };
  std::vector<std::string> logs;
  LogFunc logf = [&](std::string_view l) { logs.emplace_back(l); };
  auto js = settingsFor(SchemaTestServer("vscode-json", "json", R"({"format":{"enable":true}})"), tmp.Join("schemas"),
                        extract, logf);
  EXPECT_EQ(js.size(), 1u);
  EXPECT_EQ(js["json"],
            R"({"format":{"enable":true},"schemas":[{"fileMatch":["package.json"],"url":"file:///s/package.json"},)"
            R"({"fileMatch":["docker-compose.json"],"url":"file:///s/compose.json"}]})");
  auto yaml = settingsFor(SchemaTestServer("yaml", "yaml"), tmp.Join("schemas"), extract, logf);
  EXPECT_EQ(yaml["yaml"],
            R"({"schemas":{"file:///s/compose.json":["compose.yml","compose.yaml"],)"
            R"("file:///s/workflow.json":[".github/workflows/*.yml"]}})");
  EXPECT_TRUE(settingsFor(SchemaTestServer("marksman", ""), tmp.Join("schemas"), extract, logf).empty());
  EXPECT_EQ(runs, 1);  // once per folder for the process
  EXPECT_TRUE(logs.empty());
}

TEST(SchemaSetTest, AFailedExtractionStaysFailedAndLeavesRegistrySettings) {
  ScopedTempDir tmp("lsp-schemas-");
  std::atomic<int> runs{0};
  SchemaExtractFunc extract = [&](const std::string&, const std::function<std::string(std::string_view)>&)
      -> Result<std::shared_ptr<const SchemaSet>> {
    runs++;
    return Fail(Errorf("schemas: open %s: permission denied", "x"));
  };
  std::vector<std::string> logs;
  LogFunc logf = [&](std::string_view l) { logs.emplace_back(l); };
  for (int i = 0; i < 2; i++) {
    auto js = settingsFor(SchemaTestServer("vscode-json", "json", R"({"validate":true})"), tmp.Join("schemas"),
                          extract, logf);
    EXPECT_EQ(js["json"], R"({"validate":true})");
  }
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(logs, (std::vector<std::string>{"lsp: vscode-json: bundled schemas: schemas: open x: permission denied",
                                            "lsp: vscode-json: bundled schemas: schemas: open x: permission denied"}));
  // Without an extraction this build says so.
  ScopedTempDir other("lsp-schemas-");
  logs.clear();
  (void)settingsFor(SchemaTestServer("yaml", "yaml"), other.Join("schemas"), nullptr, logf);
  EXPECT_EQ(logs, (std::vector<std::string>{"lsp: yaml: bundled schemas: schemas: this build carries no schema catalog"}));
}

TEST(SchemaSetTest, ConcurrentFirstCallersShareOneExtraction) {
  ScopedTempDir tmp("lsp-schemas-");
  std::atomic<int> runs{0};
  SchemaExtractFunc extract = [&](const std::string&, const std::function<std::string(std::string_view)>&)
      -> Result<std::shared_ptr<const SchemaSet>> {
    runs++;
    return SchemaTestSet();
  };
  std::vector<std::shared_ptr<const SchemaSet>> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] { got[i] = schemaSet(tmp.Join("schemas"), extract).value(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs, 1);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

}  // namespace
}  // namespace keplo::lsp
