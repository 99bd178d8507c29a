#include "core/langservers/views.h"

#include <gtest/gtest.h>

#include <map>

#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"
#include "json/codec.h"

namespace keplo::core::langservers {
namespace {

// A registry, an installer over a temporary folder with a written state
// file, programs "found" on the PATH by name, and the manager's health
// given per server.
class ViewsFixture {
 public:
  ScopedTempDir tmp{"langservers-views-"};
  std::shared_ptr<lsp::Registry> reg = std::make_shared<lsp::Registry>();
  std::map<std::string, std::string> onPath;  // name -> path
  std::map<std::string, std::string> records;  // id -> record JSON
  std::map<std::string, lsp::Health> health;
  std::string phpVersion = "8.2.7";
  std::shared_ptr<lsp::Installer> inst;

  lsp::Server& Add(const std::string& id, const std::string& source) {
    lsp::Server s;
    s.ID = id;
    s.Name = id;
    s.Version = "1";
    s.Source = source;
    reg->Servers.push_back(s);
    return reg->Servers[reg->Servers.size() - 1];
  }
  // An installed copy of version v.
  void Installed(const std::string& id, const std::string& v = "1") {
    std::string bin = tmp.Join("lsp/" + id + "/" + v + "/server");
    ASSERT_OK(MkdirAll(path::Dir(bin), 0700));
    ASSERT_OK(WriteFileAtomic(bin, "#!/bin/sh\n", 0700));
    records[id] = R"({"version":")" + v + R"(","dir":")" + id + "/" + v + R"(","binary":")" + id + "/" + v +
                  R"(/server"})";
  }
  // A regular file standing for a program.
  std::string Program(const std::string& name) {
    std::string p = tmp.Join("bin/" + name);
    EXPECT_OK(MkdirAll(path::Dir(p), 0700));
    EXPECT_OK(WriteFileAtomic(p, "#!/bin/sh\n", 0700));
    return p;
  }
  void Build(const std::string& target = "linux_x64_gnu") {
    std::string text = R"({"servers":{)";
    bool first = true;
    for (const auto& [id, rec] : records) {
      text += (first ? "\"" : ",\"") + id + "\":" + rec;
      first = false;
    }
    ASSERT_OK(MkdirAll(tmp.Join("lsp"), 0700));
    ASSERT_OK(WriteFileAtomic(tmp.Join("lsp/state.json"), text + "}}", 0600));
    lsp::InstallerOptions io;
    io.Dir = tmp.Join("lsp");
    io.Registry = reg;
    io.Target = target;
    io.Env = [] { return std::vector<std::string>{"PATH=/nowhere"}; };
    io.LookPath = [this](const std::vector<std::string>&, std::string_view name) {
      auto it = onPath.find(std::string(name));
      return it == onPath.end() ? std::string() : it->second;
    };
    io.PHPVersion = [this](const Context&, const std::string&) -> Result<std::string> { return phpVersion; };
    io.NodeVersion = [](const Context&, const std::string&) -> Result<std::string> { return std::string("v22.1.0"); };
    inst = std::make_shared<lsp::Installer>(std::move(io));
  }
  LanguageServerView View(const std::string& id, const std::vector<lsp::Running>& running = {}) {
    ViewSources src{.installer = inst.get(),
                    .health = [this](std::string_view sid) {
                      auto it = health.find(std::string(sid));
                      return it == health.end() ? lsp::Health{} : it->second;
                    },
                    .memoryLimit = 2ULL << 30};
    return languageServerView(src, inst->Registry().Server(id).first, running);
  }
};

lsp::Asset ViewsAsset() {
  return lsp::Asset{.URL = "https://example.com/s.tar.gz",
                    .SHA256 = std::string(64, 'a'),
                    .Size = 1000,
                    .Archive = "tar.gz",
                    .Binary = "s",
                    .Unpacked = 5000};
}

TEST(LangServersViewsTest, StateDecisionInOrderWithReasons) {
  ViewsFixture f;
  auto& node = f.Add("node", "node");
  node.Version = "24.1.0";
  // installing, with the total unknown
  f.Add("busy", "download").Targets["linux_x64_gnu"] = ViewsAsset();
  // needs_node: an npm server whose minimum the PATH Node.js misses
  auto& js = f.Add("js", "npm");
  js.Requires = lsp::Requirement{.Runtime = "node", .Min = "22.13.0"};
  js.Npm = lsp::NpmInstall{.Package = "js", .Lock = "js", .Entry = "e.js", .Size = 10, .Unpacked = 20};
  // crashed: halted and still startable
  f.Add("halted", "download").Targets["linux_x64_gnu"] = ViewsAsset();
  f.Installed("halted");
  f.health["halted"] = {.Halted = "crashed", .LastErr = "exit status 3"};
  // halted but not startable: the reason it cannot start wins
  f.Add("halted-gone", "download").Targets["linux_x64_gnu"] = ViewsAsset();
  f.health["halted-gone"] = {.Halted = "crashed", .LastErr = "exit status 3"};
  auto& haltedPHP = f.Add("halted-php", "download");
  haltedPHP.Requires = lsp::Requirement{.Runtime = "php", .Min = "8.3"};
  haltedPHP.Targets["linux_x64_gnu"] = ViewsAsset();
  f.Installed("halted-php");
  f.health["halted-php"] = {.Halted = "crashed", .LastErr = "x"};
  f.Add("halted-nobuild", "download");
  f.health["halted-nobuild"] = {.Halted = "memory"};
  f.Add("halted-failed", "download").Targets["linux_x64_gnu"] = ViewsAsset();
  f.health["halted-failed"] = {.Halted = "crashed"};
  // running
  f.Add("live", "download").Targets["linux_x64_gnu"] = ViewsAsset();
  f.Installed("live");
  // update_available
  f.Add("old", "download").Targets["linux_x64_gnu"] = ViewsAsset();
  f.Installed("old", "0.9");
  // needs_tool: a go server whose toolchain is missing
  auto& go = f.Add("gotool", "go");
  go.Toolchain = "go";
  go.BuiltSize = 777;
  // ready, with the last start error as the reason
  f.Add("fine", "download").Targets["linux_x64_gnu"] = ViewsAsset();
  f.Installed("fine");
  f.health["fine"] = {.LastErr = "exit status 1"};
  f.onPath["php"] = f.Program("php");
  f.records["node"] = R"({"custom":")" + f.Program("node") + R"(","customVersion":"22.1.0"})";
  f.Build();
  f.inst->setInstallingForTest("busy", [] {});
  f.inst->setLastErrorForTest("halted-failed", "download: 404");

  struct Case {
    std::string id;
    std::string state;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{
           {"busy", "installing", ""},
           {"js", "needs_node", "Needs Node.js 22.13.0 or later; the PATH one is 22.1.0."},
           {"halted", "crashed", "exit status 3"},
           {"halted-gone", "not_installed", ""},
           {"halted-php", "needs_tool", "Needs PHP 8.3 or later; the PATH has PHP 8.2.7."},
           {"halted-nobuild", "unsupported", "There is no build for this operating system and processor."},
           {"halted-failed", "failed", "download: 404"},
           {"live", "running", ""},
           {"old", "update_available", ""},
           {"gotool", "needs_tool", ""},
           {"fine", "ready", "exit status 1"},
       }) {
    LanguageServerView v = f.View(c.id, {{.Server = "live", .Root = "/a", .RSS = 100}});
    EXPECT_EQ(v.state, c.state) << c.id;
    EXPECT_EQ(v.reason, c.reason) << c.id;
  }
  EXPECT_EQ(f.View("busy").progress, -1);
  EXPECT_EQ(f.View("halted-php").toolchain, "php");
  EXPECT_FALSE(f.View("halted-php").toolchainFound);
  EXPECT_EQ(f.View("gotool").diskBytes, 777);
  EXPECT_EQ(f.View("halted").halted, "crashed");
  EXPECT_EQ(f.View("old").installedVersion, "0.9");

  // The npm view: its group and sizes, and the Node.js view inside it.
  LanguageServerView js_view = f.View("js");
  EXPECT_EQ(js_view.installGroup, "npm:js@1");
  EXPECT_EQ(js_view.downloadBytes, 10);
  EXPECT_EQ(js_view.diskBytes, 20);
  ASSERT_TRUE(js_view.node.has_value());
  EXPECT_EQ(js_view.node->state, "path");
  EXPECT_EQ(js_view.node->usingVersion, "22.1.0");
  EXPECT_EQ(js_view.node->version, "24.1.0");
  EXPECT_EQ(js_view.node->minMajor, 20);
  EXPECT_FALSE(f.View("fine").node.has_value());
}

TEST(LangServersViewsTest, PlainFieldsSizesAndMemory) {
  ViewsFixture f;
  auto& ts = f.Add("ts", "download");
  ts.Languages = json::List<std::string>{"typescript", "tsx", "javascript", "jsx"};
  ts.LanguageIDs = json::Map<std::string, std::string>{{"tsx", "typescriptreact"}, {"jsx", "javascriptreact"}};
  ts.MemoryLimitMB = 4096;
  ts.RunsProjectCode = true;
  ts.SafeMode = lsp::SafeMode{};
  ts.Alternative = lsp::Alternative{.Name = "Alt", .Binary = "alt-ls", .Homepage = "https://a", .Install = "npm i alt"};
  ts.Targets["linux_x64_gnu"] = ViewsAsset();
  f.Installed("ts");
  f.Add("plain", "download");
  f.onPath["alt-ls"] = f.Program("alt-ls");
  f.Build();

  LanguageServerView v = f.View("ts", {{.Server = "ts", .Root = "/a", .RSS = 100},
                                       {.Server = "other", .Root = "/a", .RSS = 5},
                                       {.Server = "ts", .Root = "/b", .RSS = 250}});
  EXPECT_EQ(v.running, 2);
  EXPECT_EQ(v.memoryBytes, 350);
  EXPECT_EQ(v.memoryLimitBytes, 4294967296);
  EXPECT_EQ(f.View("plain").memoryLimitBytes, 2147483648);
  EXPECT_EQ(json::ToJson(v.languageIds),
            R"({"javascript":"javascript","jsx":"javascriptreact","tsx":"typescriptreact","typescript":"typescript"})");
  EXPECT_EQ(json::ToJson(f.View("plain").languages), "[]");
  EXPECT_EQ(v.downloadBytes, 1000);
  EXPECT_EQ(v.diskBytes, static_cast<int64_t>(std::string("#!/bin/sh\n").size()));  // measured once installed
  EXPECT_TRUE(v.safeMode);
  ASSERT_TRUE(v.alternative.has_value());
  EXPECT_EQ(v.alternative->found, f.tmp.Join("bin/alt-ls"));
  EXPECT_EQ(json::ToJson(f.View("plain").alternative), "null");
}

TEST(LangServersViewsTest, AnEmptyTargetMakesEveryDownloadUnsupported) {
  ViewsFixture f;
  f.Add("dl", "download").Targets["linux_x64_gnu"] = ViewsAsset();
  auto& npm = f.Add("np", "npm");
  npm.Requires = lsp::Requirement{.Runtime = "node", .Min = "20"};
  f.Add("gp", "go");
  f.Add("node", "node").Targets["linux_x64_gnu"] = ViewsAsset();
  f.Build("");
  EXPECT_EQ(f.View("dl").state, "unsupported");
  EXPECT_EQ(f.View("dl").reason, "There is no build for this operating system and processor.");
  EXPECT_EQ(f.View("np").state, "needs_node");  // no Node.js yet: not unsupported
  EXPECT_EQ(f.View("np").reason, "");
  EXPECT_EQ(f.View("np").node->state, "unsupported");
  EXPECT_EQ(f.View("gp").state, "not_installed");
  EXPECT_EQ(lsp::HostTarget().starts_with("linux_"), !lsp::HostTarget().empty());
#if defined(__x86_64__) && defined(__GLIBC__)
  EXPECT_EQ(lsp::HostTarget(), "linux_x64_gnu");
#endif
}

}  // namespace
}  // namespace keplo::core::langservers
