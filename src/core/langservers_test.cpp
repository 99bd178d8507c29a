// The language servers as the hub assembles them: the installer over the
// data folder's "lsp", the manager's callbacks leaving the hub as events, and
// the hub's stop ending the servers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/files.h"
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

}  // namespace
}  // namespace keplo::core
