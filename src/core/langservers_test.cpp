// The language servers as the hub assembles them: the installer over the
// data folder's "lsp", the manager's callbacks leaving the hub as events, and
// the hub's stop ending the servers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/files.h"
#include "lsp/npmfiles.h"
#include <nlohmann/json.hpp>
#include "core/hubtest.h"

namespace keplo::core {
namespace {

using namespace std::chrono_literals;

class LangServersHubTest : public testing::HubFixture {};

bool LangServersHubEventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 4000 && !pred(); i++) std::this_thread::sleep_for(5ms);
  return pred();
}

TEST_F(LangServersHubTest, AServerRunsBehindTheHubAndStopsWithIt) {
  // The user's own executable for a registry server: the stand-in server.
  ASSERT_TRUE(MkdirAll(dir_.Join("data/lsp"), 0700).has_value());
  ASSERT_FALSE(WriteFileAtomic(dir_.Join("data/lsp/state.json"),
                               R"({"servers":{"gopls":{"custom":")" KEPLO_FAKE_LSP R"("}}})", 0600));
  Start();
  auto& svc = core_->langServerService();
  EXPECT_EQ(svc.installer().Dir(), dir_.Join("data/lsp"));
  auto opened = svc.manager().Open(dir_.path(), "gopls");
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  ASSERT_FALSE(svc.manager().Send(opened->ChannelID, R"({"jsonrpc":"2.0","id":"a","method":"initialize"})"));
  auto has = [&](const std::string& name, const std::string& json) {
    for (const auto& [n, j] : em_->Events()) {
      if (n == name && j == json) return true;
    }
    return false;
  };
  EXPECT_TRUE(LangServersHubEventually([&] {
    return has("lsp:message", R"({"channelId":")" + opened->ChannelID +
                                  R"(","json":"{\"id\":\"a\",\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{}}}"})");
  }));
  // The update carries the server's view, computed afresh.
  EXPECT_TRUE(LangServersHubEventually([&] {
    for (const auto& [n, j] : em_->Events()) {
      if (n == "language-server:update" && j.starts_with(R"({"id":"gopls","name":"gopls",)") &&
          j.find(R"("state":"running")") != std::string::npos && j.find(R"("running":1,)") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_TRUE(LangServersHubEventually([&] { return Logged("lsp: gopls started (pid "); }));
  stop_();
  stop_ = nullptr;
  EXPECT_TRUE(Logged("lsp: gopls stopped"));
  EXPECT_TRUE(has("lsp:message", R"({"channelId":")" + opened->ChannelID + R"(","closed":true,"reason":"stopped"})"));
  EXPECT_EQ(svc.manager().Open(dir_.path(), "gopls").error(), lsp::ErrBridgeClosed);
}


TEST_F(LangServersHubTest, TheEditorsCallsReachTheServers) {
  // A registry of the test's own: for "go", a download that is not
  // installed ranks above the stand-in server; an npm server installs
  // through a stand-in Node.js whose npm writes the entry.
  auto reg = std::make_shared<lsp::Registry>();
  lsp::Server a;
  a.ID = "aa";
  a.Name = "AA";
  a.Version = "1";
  a.Source = "download";
  a.Languages = json::List<std::string>({"go"});
  a.Priority = 5;
  lsp::Server b = a;
  b.ID = "bb";
  b.Name = "BB";
  b.Priority = 0;
  lsp::Server n = a;
  n.ID = "nn";
  n.Name = "NN";
  n.Source = "npm";
  n.Languages = json::List<std::string>({"dockerfile"});
  n.Requires = lsp::Requirement{.Runtime = "node", .Min = "20"};
  n.Npm = lsp::NpmInstall{.Package = "pkg", .Lock = "lk", .Entry = "node_modules/pkg/cli.js", .Size = 5};
  lsp::Server node = a;
  node.ID = "node";
  node.Source = "node";
  node.Languages = json::List<std::string>();
  reg->Servers = json::List<lsp::Server>({a, b, n, node});
  ASSERT_TRUE(MkdirAll(dir_.Join("locks/lk"), 0755).has_value());
  ASSERT_TRUE(MkdirAll(dir_.Join("lib/node_modules/npm/bin"), 0755).has_value());
  ASSERT_TRUE(MkdirAll(dir_.Join("bin"), 0755).has_value());
  ASSERT_TRUE(MkdirAll(dir_.Join("proj"), 0755).has_value());
  ASSERT_FALSE(WriteFileAtomic(dir_.Join("locks/lk/package.json"), "{}", 0644));
  ASSERT_FALSE(WriteFileAtomic(dir_.Join("locks/lk/package-lock.json"), "{}", 0644));
  ASSERT_FALSE(WriteFileAtomic(dir_.Join("lib/node_modules/npm/bin/npm-cli.js"), "", 0644));
  ASSERT_FALSE(WriteFileAtomic(dir_.Join("bin/node"),
                               "#!/bin/sh\nif [ \"$1\" = --version ]; then echo v20.3.0; exit 0; fi\n"
                               "mkdir -p node_modules/pkg && echo run > node_modules/pkg/cli.js\n",
                               0755));
  ASSERT_TRUE(MkdirAll(dir_.Join("data/lsp"), 0700).has_value());
  ASSERT_FALSE(WriteFileAtomic(dir_.Join("data/lsp/state.json"),
                               R"({"servers":{"bb":{"custom":")" KEPLO_FAKE_LSP R"("}}})", 0600));
  Options o = Base();
  o.Env = {"PATH=" + dir_.Join("bin") + ":/usr/bin:/bin", "HOME=" + dir_.path()};
  auto lspOpts = std::make_shared<LSPOptions>();
  lspOpts->Registry = reg;
  lspOpts->Target = "linux_x64_gnu";
  lspOpts->NpmFiles = lsp::DirNpmFiles(dir_.Join("locks"));
  o.LSP = lspOpts;
  Start(o);

  auto project = nlohmann::json::parse(Call("AddProject", nlohmann::json::array({dir_.Join("proj")}).dump()),
                                       nullptr, false);
  ASSERT_TRUE(project.is_object()) << Call("AddProject", nlohmann::json::array({dir_.Join("proj")}).dump());
  const std::string id = project["id"];
  // The preferred server is not installed: the one that can start opens.
  EXPECT_EQ(Call("SetUIState", R"(["global","lsp.preferred","{\"go\":\"aa\"}"])"), "null");
  auto ch = nlohmann::json::parse(Call("LspOpen", nlohmann::json::array({id, "go", ""}).dump()), nullptr, false);
  ASSERT_TRUE(ch.is_object()) << Call("LspOpen", nlohmann::json::array({id, "go", ""}).dump());
  EXPECT_EQ(ch["serverId"], "bb");
  const std::string channel = ch["channelId"];
  EXPECT_EQ(Call("LspSend", nlohmann::json::array({channel, R"({"jsonrpc":"2.0","id":3,"method":"initialize"})"}).dump()),
            "null");
  EXPECT_TRUE(LangServersHubEventually([&] {
    for (const auto& [name, json] : em_->Events()) {
      if (name == "lsp:message" && json.find(channel) != std::string::npos && json.find("capabilities") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(Call("LspReadFile", nlohmann::json::array({channel, "file:///etc/hostname"}).dump()),
            "error: invalid_argument: the language server did not point to this file");
  EXPECT_EQ(Call("LspClose", nlohmann::json::array({channel}).dump()), "null");
  EXPECT_EQ(Call("LspClose", nlohmann::json::array({channel}).dump()), "null");
  EXPECT_EQ(Call("LspOpen", nlohmann::json::array({id, "cobol", ""}).dump()),
            "error: unsupported: no language server for \"cobol\"");

  // Installs run as the hub's background tasks.
  EXPECT_EQ(Call("InstallLanguageServer", R"(["aa"])"),
            "error: unsupported: There is no build for this operating system and processor.");
  EXPECT_EQ(Call("InstallLanguageServer", R"(["nn"])"), "error: unavailable: NN needs Node.js");
  const std::string used = Call("UseNodeFromPath", R"(["nn"])");
  auto view = nlohmann::json::parse(used, nullptr, false);
  ASSERT_TRUE(view.is_object()) << used;
  EXPECT_EQ(view["id"], "nn");
  EXPECT_TRUE(LangServersHubEventually([&] { return Logged("lsp: installed nn 1"); }));
  EXPECT_TRUE(LangServersHubEventually([&] {
    for (const auto& [name, json] : em_->Events()) {
      if (name == "language-server:update" && json.starts_with(R"({"id":"nn",)") &&
          json.find(R"("state":"ready")") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(Call("UseOwnLanguageServer", R"(["bb"])"), "error: unsupported: no native file dialog here");
  EXPECT_EQ(Call("RemoveLanguageServer", R"(["nn"])").find(R"("state":"not_installed")") != std::string::npos, true);
  EXPECT_FALSE(Lstat(dir_.Join("data/lsp/npm/lk/1")).has_value());
}

}  // namespace
}  // namespace keplo::core
