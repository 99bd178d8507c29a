#include "core/health/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "agents/claude/adapter.h"
#include "agents/codex/adapter.h"
#include "base/files.h"
#include "base/testing.h"
#include "core/pageerr/errors.h"

namespace keplo::core::health {
namespace {

class healthBus final : public contract::Emitter {
 public:
  void Emit(std::string_view name, const contract::Payload& payload) override {
    std::lock_guard lock(mu_);
    got_.emplace_back(std::string(name), payload.Json());
  }
  std::vector<std::pair<std::string, std::string>> take() {
    std::lock_guard lock(mu_);
    return std::exchange(got_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> got_;
};

int healthRunLines(const std::string& path, std::string_view word) {
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(word) != std::string::npos;
  return n;
}

// The stand-in claude and codex programs on a temporary PATH, found by the
// real adapters; their configuration folders in a temporary home.
class HubHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(dir_);
    ASSERT_OK(MkdirAll(dir_.Join("bin"), 0755));
    ASSERT_OK(MkdirAll(dir_.Join("home"), 0755));
    ASSERT_EQ(::symlink(KEPLO_FAKE_CLAUDE, dir_.Join("bin/claude").c_str()), 0);
    ASSERT_EQ(::symlink(KEPLO_FAKE_CODEX, dir_.Join("bin/codex").c_str()), 0);
    agents::hookinstall::Options ho;
    ho.Home = dir_.Join("home");
    ho.Getenv = [](std::string_view) { return std::string(); };
    auto claude = std::make_shared<agents::claude::Adapter>();
    claude->HookOptions = ho;
    claude->Root = dir_.Join("home/.claude");
    auto codex = std::make_shared<agents::codex::Adapter>();
    codex->HookOptions = ho;
    reg_ = {{"claude", claude}, {"codex", codex}};
  }
  std::vector<std::string> env() {
    return {"PATH=" + dir_.Join("bin"), "HOME=" + dir_.Join("home"), "KEPLO_AGENTS_PATH_ONLY=1",
            "FAKE_CLAUDE_LOG=" + dir_.Join("claude.log")};
  }
  ports::HealthDeps deps() {
    return ports::HealthDeps{
        .adapters = &reg_, .bus = &bus_, .Env = [this] { return env(); }, .logf = {}};
  }

  ScopedTempDir dir_{"core-health-"};
  ports::Adapters reg_;
  healthBus bus_;
};

TEST_F(HubHealthTest, ListsStandInAgentsAndPublishesChanges) {
  HubHealth h(deps());
  Result<std::vector<json::RawJson>> list = h.List(Context());
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  const std::string claude = (*list)[0].text();
  const std::string codex = (*list)[1].text();
  EXPECT_NE(claude.find("{\"agent\":\"claude\",\"installed\":true,\"binaryPath\":\"" + dir_.Join("bin/claude") +
                        "\",\"version\":\"2.1.326\",\"testedVersion\":\"2.1.326\""),
            std::string::npos)
      << claude;
  EXPECT_NE(claude.find("\"versionStatus\":\"tested\",\"hooks\":\"not_installed\",\"auth\":\"unknown\","
                        "\"signedIn\":null,\"capabilities\":{"),
            std::string::npos)
      << claude;
  EXPECT_NE(codex.find("\"agent\":\"codex\",\"installed\":true"), std::string::npos) << codex;
  EXPECT_NE(codex.find("\"version\":\"0.166.0\""), std::string::npos) << codex;

  // Each record went to the page once, as the list shows it.
  auto events = bus_.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "agent-health:update");
  EXPECT_EQ(events[0].second, claude);
  EXPECT_EQ(events[1].second, codex);

  // A second check sends nothing and runs no agent again.
  ASSERT_OK(h.List(Context()));
  EXPECT_TRUE(bus_.take().empty());
  EXPECT_EQ(healthRunLines(dir_.Join("claude.log"), "version"), 1);

  // A live session of claude is published alone.
  h.SetLiveSessions({{"claude", 1}});
  events = bus_.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].second.find("\"agent\":\"claude\""), std::string::npos);
  EXPECT_NE(events[0].second.find("\"liveSessions\":1}"), std::string::npos);
}

TEST_F(HubHealthTest, MissingAgentAndCodedErrors) {
  ASSERT_EQ(::unlink(dir_.Join("bin/codex").c_str()), 0);
  HubHealth h(deps());
  Result<std::vector<json::RawJson>> list = h.List(Context());
  ASSERT_OK(list);
  EXPECT_NE((*list)[1].text().find("\"installed\":false,\"binaryPath\":null,\"version\":null"), std::string::npos);

  struct Case {
    std::string agent, want;
  } cases[] = {
      {"nope", "not_found: unknown agent \"nope\""},
      {"codex", "agent_not_installed: codex is not installed"},
  };
  for (const Case& c : cases) {
    Result<json::RawJson> r = h.Install(Context(), c.agent);
    ASSERT_FALSE(r);
    EXPECT_EQ(mapErr(r.error()).message(), c.want);
    EXPECT_EQ(errCode(r.error()), c.want.substr(0, c.want.find(':')));
  }
}

}  // namespace
}  // namespace keplo::core::health
