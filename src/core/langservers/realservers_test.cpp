// Real language servers from the embedded registry: installed by a real
// `npm ci` from their embedded lockfiles (the npm registry is reached),
// run on the machine's Node.js and spoken to through editor channels.
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "core/langservers/langtest.h"
#include "lsp/uri.h"

namespace keplo::core::langservers {
namespace {

using namespace std::chrono_literals;

class RealServersTest : public langtest::LangFixture {
 protected:
  // Waits (bounded generously: npm downloads) for the server's record.
  bool Installed(const std::string& id) {
    for (int i = 0; i < 3000; i++) {
      if (svc_->installer().Record(id).second && !svc_->installer().Status(id).Installing) return true;
      if (!svc_->installer().Status(id).Err.empty()) return false;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // The first page message of the channel holding every part.
  std::optional<std::string> Message(const std::string& channel, const std::vector<std::string>& parts) {
    for (int i = 0; i < 3000; i++) {
      {
        std::lock_guard lock(mu_);
        for (const auto& [name, json] : events_) {
          if (name != "lsp:message" || json.find(channel) == std::string::npos) continue;
          bool all = true;
          for (const auto& p : parts) all = all && json.find(p) != std::string::npos;
          if (all) return json;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
};

TEST_F(RealServersTest, NpmServersInstallAndAnswer) {
  auto embedded = lsp::Embedded();
  ASSERT_TRUE(embedded.has_value()) << embedded.error().message();
  reg_ = std::make_shared<lsp::Registry>(std::move(*embedded));
  env_ = Environ();
  Start();

  // The machine's Node.js runs the npm servers; choosing it installs one.
  Result<LanguageServerView> v = svc_->UseNodeFromPath("dockerfile");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_TRUE(Installed("dockerfile")) << svc_->installer().Status("dockerfile").Err;
  const std::string dir = data_.Join("lsp/npm/dockerfile-language-server-nodejs/0.15.0");
  EXPECT_TRUE(Lstat(path::Join(dir, ".keplo-complete")).has_value());
  EXPECT_TRUE(Lstat(path::Join(dir, "node_modules/dockerfile-language-server-nodejs/bin/docker-langserver")).has_value());

  Result<LspChannel> ch = svc_->LspOpen("p", "dockerfile", "");
  ASSERT_TRUE(ch.has_value()) << ch.error().message();
  ASSERT_FALSE(svc_->LspSend(ch->channelId, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{
      "processId":null,"rootUri":null,"capabilities":{}}})"));
  EXPECT_TRUE(Message(ch->channelId, {R"(\"id\":1)", "capabilities"}).has_value());

  // A session of the shell server with ShellCheck: a faulty script gets
  // diagnostics.
  ASSERT_TRUE(svc_->InstallLanguageServer("bash").has_value());
  ASSERT_TRUE(Installed("bash")) << svc_->installer().Status("bash").Err;
  Result<LspChannel> sh = svc_->LspOpen("p", "shell", "");
  ASSERT_TRUE(sh.has_value()) << sh.error().message();
  const std::string root = sh->rootUri;
  ASSERT_FALSE(svc_->LspSend(sh->channelId, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{
      "processId":null,"rootUri":")" + root + R"(","capabilities":{}}})"));
  ASSERT_TRUE(Message(sh->channelId, {R"(\"id\":1)", "capabilities"}).has_value());
  const std::string doc = root + "/faulty.sh";
  nlohmann::json open = {{"jsonrpc", "2.0"},
                         {"method", "textDocument/didOpen"},
                         {"params",
                          {{"textDocument",
                            {{"uri", doc}, {"languageId", sh->languageId}, {"version", 1},
                             {"text", "#!/bin/bash\nfiles=$(ls *.txt)\nrm $files\n"}}}}}};
  ASSERT_FALSE(svc_->LspSend(sh->channelId, R"({"jsonrpc":"2.0","method":"initialized","params":{}})"));
  ASSERT_FALSE(svc_->LspSend(sh->channelId, open.dump()));
  std::optional<std::string> diag = Message(sh->channelId, {"textDocument/publishDiagnostics", "faulty.sh", "SC"});
  ASSERT_TRUE(diag.has_value());
}

}  // namespace
}  // namespace keplo::core::langservers
