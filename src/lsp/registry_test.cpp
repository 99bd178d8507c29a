#include "lsp/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/testing.h"

namespace keplo::lsp {
namespace {

using ::testing::ElementsAre;

Registry RegistryEmbedded() {
  auto reg = Embedded();
  EXPECT_OK(reg);
  return reg ? *reg : Registry{};
}

Server& RegistryEntry(Registry& r, std::string_view id) {
  for (auto& s : r.Servers) {
    if (s.ID == id) return s;
  }
  ADD_FAILURE() << "no entry " << id;
  static Server none;
  return none;
}

std::vector<std::string> RegistryIDs(const std::vector<Server>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.ID);
  return out;
}

json::RawJson RegistryRaw(std::string_view text) {
  auto r = json::RawJson::Make(text);
  EXPECT_OK(r);
  return r ? *r : json::RawJson{};
}

TEST(RegistryTest, EmbeddedHoldsTheNineteenServersAndPassesEveryRule) {
  Registry reg = RegistryEmbedded();
  std::vector<std::string> ids;
  for (const auto& s : reg.Servers) ids.push_back(s.ID);
  EXPECT_THAT(ids, ElementsAre("typescript", "phpantom", "pyrefly", "gopls", "rust-analyzer", "clangd", "marksman",
                               "taplo", "vscode-json", "vscode-css", "vscode-html", "eslint", "yaml", "bash",
                               "basedpyright", "typescript-language-server", "dockerfile", "phpactor", "node"));
  EXPECT_OK(reg.validate());
  // Every download entry accounts for all eight targets.
  for (const auto& s : reg.Servers) {
    if (s.Source != kSourceDownload && s.Source != kSourceNode) continue;
    for (std::string_view t : kTargets) {
      EXPECT_NE(s.Targets.items().contains(t), s.Unsupported.items().contains(t)) << s.ID << " " << t;
    }
  }
  // Raw members keep their original text for placeholder scanning.
  auto ts = reg.Server("typescript-language-server");
  ASSERT_TRUE(ts.second);
  ASSERT_TRUE(ts.first.SafeMode);
  EXPECT_NE(ts.first.SafeMode->InitializationOptions.text().find("${install}/node_modules/typescript/lib/tsserver.js"),
            std::string::npos);
}

TEST(RegistryTest, Lookups) {
  Registry reg = RegistryEmbedded();
  struct Case {
    std::string language;
    std::vector<std::string> ids;
  } cases[] = {
      {"typescript", {"typescript", "typescript-language-server", "eslint"}},
      {"jsx", {"typescript", "typescript-language-server", "eslint"}},
      {"python", {"pyrefly", "basedpyright"}},
      {"php", {"phpantom", "phpactor"}},
      {"go", {"gopls"}},
      {"TypeScript", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RegistryIDs(reg.ServersFor(c.language)), c.ids) << c.language;
    auto [first, found] = reg.ForLanguage(c.language);
    EXPECT_EQ(found, !c.ids.empty()) << c.language;
    if (found) {
      EXPECT_EQ(first.ID, c.ids.front());
    }
  }
  EXPECT_EQ(reg.Node().first.ID, "node");
  EXPECT_FALSE(reg.Server("Node").second);
  EXPECT_EQ(reg.Server("Node").first.ID, "");

  auto ts = reg.Server("typescript").first;
  EXPECT_EQ(ts.LanguageID("tsx"), "typescriptreact");
  EXPECT_EQ(ts.LanguageID("jsx"), "javascriptreact");
  EXPECT_EQ(ts.LanguageID("typescript"), "typescript");
  EXPECT_EQ(reg.Server("clangd").first.MemoryLimit(), 4294967296u);
  EXPECT_EQ(reg.Server("gopls").first.MemoryLimit(), 0u);
  EXPECT_TRUE(reg.Server("yaml").first.NeedsNode());
  EXPECT_TRUE(reg.Server("phpactor").first.NeedsPHP());
  EXPECT_FALSE(reg.Server("phpactor").first.NeedsNode());

  struct SafeCase {
    std::string id;
    bool custom;
    bool want;
  } safe[] = {
      {"gopls", false, true},   {"gopls", true, true},     {"eslint", false, false},
      {"eslint", true, false},  {"pyrefly", false, true},  {"pyrefly", true, false},
  };
  for (const auto& c : safe) EXPECT_EQ(reg.Server(c.id).first.HasSafeMode(c.custom), c.want) << c.id << c.custom;

  EXPECT_TRUE(reg.Server("typescript-language-server").first.SafeMode->NeedsInstall());
  EXPECT_FALSE(reg.Server("pyrefly").first.SafeMode->NeedsInstall());
  SafeMode env_only;
  env_only.Env = {{"X", "${install}/bin"}};
  EXPECT_TRUE(env_only.NeedsInstall());

  // Lookups give copies: changing one leaves the registry as it was.
  auto copy = reg.Server("taplo").first;
  copy.Name = "changed";
  EXPECT_EQ(reg.Server("taplo").first.Name, "Taplo");
}

TEST(RegistryTest, EveryRuleReportsItsViolation) {
  const std::string id32(32, 'a');
  struct Case {
    std::string name;
    std::function<void(Registry&)> mutate;
    std::string want;  // the whole joined error
  };
  std::vector<Case> cases = {
      {"one-character id", [](Registry& r) { RegistryEntry(r, "marksman").ID = "m"; },
       "lsp: registry: m: bad or repeated id"},
      {"32-character id", [&](Registry& r) { RegistryEntry(r, "marksman").ID = id32; }, ""},
      {"33-character id", [&](Registry& r) { RegistryEntry(r, "marksman").ID = id32 + "a"; },
       "lsp: registry: " + id32 + "a: bad or repeated id"},
      {"capital letter", [](Registry& r) { RegistryEntry(r, "marksman").ID = "Marksman"; },
       "lsp: registry: Marksman: bad or repeated id"},
      {"underscore", [](Registry& r) { RegistryEntry(r, "marksman").ID = "mark_sman"; },
       "lsp: registry: mark_sman: bad or repeated id"},
      {"repeated id", [](Registry& r) { RegistryEntry(r, "marksman").ID = "clangd"; },
       "lsp: registry: clangd: bad or repeated id"},
      {"language clash", [](Registry& r) { RegistryEntry(r, "marksman").Languages = {"toml"}; },
       "lsp: registry: taplo: language toml is served by marksman already at priority 0"},
      {"language at another priority",
       [](Registry& r) {
         RegistryEntry(r, "marksman").Languages = {"toml"};
         RegistryEntry(r, "marksman").Priority = -5;
       },
       ""},
      {"negative memory limit", [](Registry& r) { RegistryEntry(r, "marksman").MemoryLimitMB = -1; },
       "lsp: registry: marksman: memoryLimitMB must not be negative"},
      {"requires runtime", [](Registry& r) { RegistryEntry(r, "marksman").Requires = Requirement{"ruby", "3"}; },
       "lsp: registry: marksman: requires needs runtime node or php and a numeric min version"},
      {"requires version", [](Registry& r) { RegistryEntry(r, "marksman").Requires = Requirement{"node", "1.2.3.4"}; },
       "lsp: registry: marksman: requires needs runtime node or php and a numeric min version"},
      {"requires on go", [](Registry& r) { RegistryEntry(r, "gopls").Requires = Requirement{"node", "20"}; },
       "lsp: registry: gopls: requires is for downloaded and npm servers"},
      {"reserved id", [](Registry& r) { RegistryEntry(r, "marksman").ID = "schemas"; },
       "lsp: registry: schemas: the id names a directory of the installer"},
      {"notifyAfterInit", [](Registry& r) { RegistryEntry(r, "yaml").NotifyAfterInit = {"yaml/ok", "9bad", "a b"}; },
       "lsp: registry: yaml: notifyAfterInit \"9bad\" is not a method name\n"
       "lsp: registry: yaml: notifyAfterInit \"a b\" is not a method name"},
      {"schemas", [](Registry& r) { RegistryEntry(r, "yaml").Schemas = "xml"; },
       "lsp: registry: yaml: schemas must be \"json\" or \"yaml\""},
      {"typeAcquisition missing",
       [](Registry& r) { RegistryEntry(r, "typescript").TypeAcquisition = "userPreferences.other"; },
       "lsp: registry: typescript: typeAcquisition \"userPreferences.other\" must name a true boolean of "
       "initializationOptions (off by default)"},
      {"typeAcquisition false",
       [](Registry& r) {
         RegistryEntry(r, "typescript").InitializationOptions =
             RegistryRaw(R"({"userPreferences":{"disableAutomaticTypeAcquisition":false}})");
       },
       "lsp: registry: typescript: typeAcquisition \"userPreferences.disableAutomaticTypeAcquisition\" must name a "
       "true boolean of initializationOptions (off by default)"},
      {"childDiscovery", [](Registry& r) { RegistryEntry(r, "rust-analyzer").ChildDiscovery->Option = ""; },
       "lsp: registry: rust-analyzer: childDiscovery needs rootManifests, childManifest and option"},
      {"settings not JSON", [](Registry& r) { RegistryEntry(r, "taplo").Settings.mutable_items()["evenBetterToml"] = {}; },
       "lsp: registry: taplo: settings \"evenBetterToml\" must be valid JSON"},
      {"safe mode without project code",
       [](Registry& r) { RegistryEntry(r, "marksman").SafeMode = SafeMode{}; },
       "lsp: registry: marksman: safeMode is for a server that runs project code"},
      {"safe mode options not an object",
       [](Registry& r) { RegistryEntry(r, "pyrefly").SafeMode->InitializationOptions = RegistryRaw("[1]"); },
       "lsp: registry: pyrefly: safeMode.initializationOptions must be a JSON object"},
      {"safe mode config path",
       [](Registry& r) { RegistryEntry(r, "pyrefly").SafeMode->ConfigFiles.mutable_items()["../x"] = ""; },
       "lsp: registry: pyrefly: safeMode config file \"../x\": must be clean and stay inside"},
      {"placeholder in capitals",
       [](Registry& r) { RegistryEntry(r, "pyrefly").SafeMode->Env = {{"A", "${ROOT}"}}; },
       "lsp: registry: pyrefly: safeMode names a placeholder other than ${root}, ${safe} and ${install}"},
      {"placeholder of another name, in two texts",
       [](Registry& r) {
         auto& sm = *RegistryEntry(r, "pyrefly").SafeMode;
         sm.Env = {{"A", "${home}"}};
         sm.Settings = {{"s", RegistryRaw(R"({"p":"${root}/${user}"})")}};
       },
       "lsp: registry: pyrefly: safeMode names a placeholder other than ${root}, ${safe} and ${install}\n"
       "lsp: registry: pyrefly: safeMode names a placeholder other than ${root}, ${safe} and ${install}"},
      {"dollar name without braces",
       [](Registry& r) { RegistryEntry(r, "pyrefly").SafeMode->Env = {{"A", "$root/$HOME:${safe}"}}; }, ""},
      {"runs project code without saying how", [](Registry& r) { RegistryEntry(r, "eslint").ProjectCode = ""; },
       "lsp: registry: eslint: a server that runs project code says how (projectCode)"},
      {"configFiles without configEnv", [](Registry& r) { RegistryEntry(r, "phpantom").ConfigEnv = ""; },
       "lsp: registry: phpantom: configFiles and configEnv go together"},
      {"configEnv without configFiles", [](Registry& r) { RegistryEntry(r, "marksman").ConfigEnv = "X"; },
       "lsp: registry: marksman: configFiles and configEnv go together"},
      {"config file path",
       [](Registry& r) {
         auto& s = RegistryEntry(r, "marksman");
         s.ConfigEnv = "X";
         s.ConfigFiles = {{"/etc/x", ""}};
       },
       "lsp: registry: marksman: config file \"/etc/x\": must be a relative slash path"},
      {"phpVersionFile", [](Registry& r) { RegistryEntry(r, "phpantom").PHPVersionFile = "other.toml"; },
       "lsp: registry: phpantom: phpVersionFile \"other.toml\" is not one of its config files"},
      {"go version", [](Registry& r) { RegistryEntry(r, "gopls").Version = "0.24.0"; },
       "lsp: registry: gopls: go install needs module, toolchain go and a v-version"},
      {"npm lock name", [](Registry& r) { RegistryEntry(r, "bash").Npm->Lock = "Bash"; },
       "lsp: registry: bash: an npm server needs npm.package and npm.lock"},
      {"npm entry", [](Registry& r) { RegistryEntry(r, "bash").Npm->Entry = "out/cli.js"; },
       "lsp: registry: bash: npm.entry must be a clean path under node_modules/"},
      {"npm sizes", [](Registry& r) { RegistryEntry(r, "bash").Npm->Unpacked = 0; },
       "lsp: registry: bash: npm.size and npm.unpacked are required"},
      {"npm without node", [](Registry& r) { RegistryEntry(r, "bash").Requires.reset(); },
       "lsp: registry: bash: an npm server requires node"},
      {"npm with targets",
       [](Registry& r) { RegistryEntry(r, "bash").Targets = RegistryEntry(r, "typescript").Targets; },
       "lsp: registry: bash: an npm server has no targets"},
      {"shared lock at another version", [](Registry& r) { RegistryEntry(r, "vscode-css").Version = "4.10.1"; },
       "lsp: registry: vscode-css: npm lock vscode-langservers-extracted is shared with vscode-json at another "
       "package or version\n"
       "lsp: registry: vscode-html: npm lock vscode-langservers-extracted is shared with vscode-css at another "
       "package or version"},
      {"download without targets", [](Registry& r) { RegistryEntry(r, "typescript").Targets = {}; },
       "lsp: registry: typescript: no targets"},
      {"unknown target",
       [](Registry& r) {
         auto& s = RegistryEntry(r, "typescript");
         s.Targets.mutable_items()["plan9"] = s.Targets.items().at("linux_x64_gnu");
       },
       "lsp: registry: typescript: unknown target plan9"},
      {"asset checks",
       [](Registry& r) {
         auto& t = RegistryEntry(r, "typescript").Targets.mutable_items();
         t["darwin_arm64"].URL = "http://example.com/x.tgz";
         t["darwin_x64"].SHA256[0] = 'A';
         t["linux_arm64_gnu"].Size = 0;
         t["linux_x64_gnu"].Archive = "rar";
         t["win_x64"].Binary = "a/../b";
       },
       "lsp: registry: typescript: darwin_arm64: url must be https\n"
       "lsp: registry: typescript: darwin_x64: sha256 must be 64 lowercase hex digits\n"
       "lsp: registry: typescript: linux_arm64_gnu: size and unpacked are required\n"
       "lsp: registry: typescript: linux_x64_gnu: unknown archive \"rar\"\n"
       "lsp: registry: typescript: win_x64: binary: must be clean and stay inside"},
      {"supported and unsupported", [](Registry& r) { RegistryEntry(r, "typescript").Unsupported = {{"win_x64", "No."}}; },
       "lsp: registry: typescript: target win_x64 is both supported and unsupported"},
      {"unknown unsupported target",
       [](Registry& r) { RegistryEntry(r, "marksman").Unsupported.mutable_items()["amiga"] = "No."; },
       "lsp: registry: marksman: unknown unsupported target amiga"},
      {"unknown source", [](Registry& r) { RegistryEntry(r, "marksman").Source = "cargo"; },
       "lsp: registry: marksman: unknown source \"cargo\""},
      {"a language-less server", [](Registry& r) { RegistryEntry(r, "marksman").Languages = json::List<std::string>::Empty(); },
       "lsp: registry: marksman: every server but the Node runtime serves languages"},
      {"several rules of one entry, in rule order",
       [](Registry& r) {
         auto& s = RegistryEntry(r, "marksman");
         s.ID = "npm";
         s.Host = "";
         s.MemoryLimitMB = -4;
         s.Schemas = "toml";
       },
       "lsp: registry: npm: name, label, version, licence and host are required\n"
       "lsp: registry: npm: memoryLimitMB must not be negative\n"
       "lsp: registry: npm: the id names a directory of the installer\n"
       "lsp: registry: npm: schemas must be \"json\" or \"yaml\""},
  };
  Registry base = RegistryEmbedded();
  for (const auto& c : cases) {
    Registry r = base;
    c.mutate(r);
    Error err = r.validate();
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
}

TEST(RegistryTest, WithoutTheNodeEntryEveryNpmServerSaysItNeedsNode) {
  Registry r = RegistryEmbedded();
  auto& list = r.Servers.mutable_items();
  std::erase_if(list, [](const Server& s) { return s.ID == "node"; });
  std::string want;
  for (const char* id : {"vscode-json", "vscode-css", "vscode-html", "eslint", "yaml", "bash", "basedpyright",
                         "typescript-language-server", "dockerfile"}) {
    if (!want.empty()) want += '\n';
    want += std::string("lsp: registry: ") + id + " needs Node, and the registry has no \"node\" entry";
  }
  // Per-entry errors come first; the missing runtime is reported after them.
  RegistryEntry(r, "marksman").MemoryLimitMB = -1;
  EXPECT_EQ(r.validate().message(), "lsp: registry: marksman: memoryLimitMB must not be negative\n" + want);
}

TEST(RegistryTest, ParseDecodesIgnoringUnknownKeysAndWrapsDecoderErrors) {
  const char* doc = R"({"servers":[{"id":"node","name":"Node.js","label":"x","licence":"MIT","homepage":"h",
    "version":"1","source":"node","host":"h","futureKey":{"a":1},
    "unsupported":{"darwin_arm64":"a","darwin_x64":"a","linux_x64_gnu":"a","linux_x64_musl":"a",
    "linux_arm64_gnu":"a","linux_arm64_musl":"a","win_x64":"a","win_arm64":"a"}}],"other":true})";
  auto reg = Parse(doc);
  ASSERT_OK(reg);
  ASSERT_EQ(reg->Servers.size(), 1u);
  EXPECT_TRUE(reg->Servers[0].Languages.empty());
  EXPECT_FALSE(reg->Servers[0].Requires.has_value());

  for (const char* bad : {"", "{", R"({"servers":{}})", R"({"servers":[{"priority":"high"}]})"}) {
    auto r = Parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("lsp: registry: ")) << r.error().message();
    ASSERT_EQ(r.error().causes().size(), 1u) << bad;
  }
  // A decodable document breaking a rule gives the rule's error unchanged.
  auto broken = Parse(R"({"servers":[{"id":"x"}]})");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "lsp: registry: x: bad or repeated id\n"
            "lsp: registry: x: name, label, version, licence and host are required\n"
            "lsp: registry: x: every server but the Node runtime serves languages\n"
            "lsp: registry: x: unknown source \"\"");
}

TEST(RegistryTest, CheckRel) {
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"a/b", ""},
      {"..a", ""},
      {"a", ""},
      {"", "must be a relative slash path"},
      {"/a", "must be a relative slash path"},
      {"a\\b", "must be a relative slash path"},
      {"a/../b", "must be clean and stay inside"},
      {"./a", "must be clean and stay inside"},
      {"a/", "must be clean and stay inside"},
      {"a//b", "must be clean and stay inside"},
      {".", "must be clean and stay inside"},
      {"..", "must be clean and stay inside"},
      {"../a", "must be clean and stay inside"},
  };
  for (const auto& c : cases) EXPECT_EQ(checkRel(c.path).message(), c.want) << c.path;
}

TEST(RegistryTest, Placeholders) {
  auto p = placeholders("${root}/a ${safe} ${install} $root");
  EXPECT_TRUE(p.ok);
  EXPECT_THAT(p.names, ElementsAre("${root}", "${safe}", "${install}"));
  auto bad = placeholders("${root} ${Root} ${safe}");
  EXPECT_FALSE(bad.ok);
  EXPECT_THAT(bad.names, ElementsAre("${root}"));
  EXPECT_FALSE(placeholders("${}").ok);
  EXPECT_TRUE(placeholders("${root").ok);
}

}  // namespace
}  // namespace keplo::lsp
