#include "core/langservers/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/paths.h"

namespace keplo::core::langservers {
namespace {

using namespace std::chrono_literals;

struct LangServersRecorder {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;  // name, payload JSON
  void Add(std::string_view name, const contract::Payload& p) {
    std::lock_guard lock(mu);
    events.emplace_back(name, p.Json());
  }
  bool Has(const std::string& name, const std::string& json) {
    std::lock_guard lock(mu);
    for (const auto& e : events) {
      if (e.first == name && e.second == json) return true;
    }
    return false;
  }
  bool HasPrefix(const std::string& name, const std::string& prefix) {
    std::lock_guard lock(mu);
    for (const auto& e : events) {
      if (e.first == name && e.second.starts_with(prefix)) return true;
    }
    return false;
  }
};

template <class F>
bool LangServersEventually(F pred) {
  for (int i = 0; i < 4000 && !pred(); i++) std::this_thread::sleep_for(5ms);
  return pred();
}

TEST(LangServersServiceTest, ManagerCallbacksBecomePageEvents) {
  ScopedTempDir data("langservers-");
  auto reg = std::make_shared<lsp::Registry>();
  lsp::Server fake;
  fake.ID = "fake";
  fake.Name = "Fake";
  fake.Version = "1";
  fake.Source = "download";
  reg->Servers.push_back(fake);
  (void)MkdirAll(data.Join("lsp"), 0700);
  ASSERT_FALSE(WriteFileAtomic(data.Join("lsp/state.json"), R"({"servers":{"fake":{"custom":")" KEPLO_FAKE_LSP R"("}}})",
                               0600));
  LangServersRecorder rec;
  std::vector<std::string> logs;
  std::mutex logMu;
  Service svc(Neighbours{
      .dataDir = data.path(),
      .log = [&](std::string_view l) {
        std::lock_guard lock(logMu);
        logs.emplace_back(l);
      },
      .env = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; },
      .lookPath = {},
      .emit = [&](std::string_view name, const contract::Payload& p) { rec.Add(name, p); },
      .registry = reg,
      .manager = {},
  });
  EXPECT_EQ(svc.installer().Dir(), data.Join("lsp"));
  std::string root = data.path();
  auto opened = svc.manager().Open(root, "fake");
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  ASSERT_FALSE(svc.manager().Send(opened->ChannelID, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"));
  EXPECT_TRUE(LangServersEventually([&] {
    return rec.Has("lsp:message", R"({"channelId":")" + opened->ChannelID +
                                      R"(","json":"{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{}}}"})");
  }));
  EXPECT_TRUE(rec.HasPrefix("language-server:update", R"({"id":"fake","name":"Fake",)"));
  EXPECT_EQ(svc.onMemoryPressure("normal"), 0);
  EXPECT_EQ(svc.onMemoryPressure("critical"), 1);
  EXPECT_TRUE(rec.Has("lsp:message", R"({"channelId":")" + opened->ChannelID + R"(","closed":true,"reason":"idle"})"));
  svc.stop();
  EXPECT_EQ(svc.manager().Open(root, "fake").error(), lsp::ErrBridgeClosed);
}

TEST(LangServersServiceTest, ViewsOfTheEmbeddedRegistryAndUpdatesForNode) {
  ScopedTempDir data("langservers-");
  LangServersRecorder rec;
  Service svc(Neighbours{.dataDir = data.path(),
                         .emit = [&](std::string_view name, const contract::Payload& p) { rec.Add(name, p); }});
  std::vector<LanguageServerView> views = svc.LanguageServers();
  EXPECT_EQ(views.size(), 18u);
  std::vector<std::string> nodeBased;
  for (const auto& v : views) {
    EXPECT_NE(v.id, "node");
    EXPECT_EQ(v.languageIds.size(), v.languages.size()) << v.id;
    EXPECT_EQ(v.memoryLimitBytes > 0, true);
    EXPECT_EQ(v.node.has_value(), svc.registry().Server(v.id).first.NeedsNode()) << v.id;
    if (v.node) nodeBased.push_back(v.id);
  }
  EXPECT_FALSE(nodeBased.empty());
  // One update per Node.js-based server for "node", none for the node entry.
  svc.emitLanguageServer("node");
  svc.emitLanguageServer("no-such-server");
  {
    std::lock_guard lock(rec.mu);
    ASSERT_EQ(rec.events.size(), nodeBased.size());
    for (size_t i = 0; i < nodeBased.size(); i++) {
      EXPECT_EQ(rec.events[i].first, "language-server:update");
      EXPECT_TRUE(rec.events[i].second.starts_with(R"({"id":")" + nodeBased[i] + R"(",)")) << rec.events[i].second;
    }
  }
  EXPECT_EQ(svc.lspServer("nope").error().message(), R"(not_found: no language server "nope")");
  EXPECT_EQ(svc.lspServer("gopls")->ID, "gopls");
  // The stop happens once; views still answer after it.
  svc.stop();
  svc.stop();
  EXPECT_EQ(svc.LanguageServers().size(), 18u);
}

TEST(LangServersServiceTest, AnEmptyRegistryListsNothing) {
  ScopedTempDir data("langservers-");
  Service svc(Neighbours{.dataDir = data.path(), .registry = std::make_shared<lsp::Registry>()});
  EXPECT_TRUE(svc.LanguageServers().empty());
  EXPECT_FALSE(svc.lspServer("gopls").has_value());
}

TEST(LangServersServiceTest, TheEmbeddedRegistryLoads) {
  ScopedTempDir data("langservers-");
  std::vector<std::string> logs;
  Service svc(Neighbours{.dataDir = data.path(), .log = [&](std::string_view l) { logs.emplace_back(l); }});
  EXPECT_TRUE(logs.empty()) << logs.front();
  EXPECT_TRUE(svc.installer().Registry().Server("gopls").second);
  EXPECT_FALSE(svc.installer().Target().empty());
  EXPECT_EQ(svc.manager().Open(data.path(), "gopls").error(), lsp::ErrNotInstalled);
}

}  // namespace
}  // namespace keplo::core::langservers
