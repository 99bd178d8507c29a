#include "core/fenrowmcp/service.h"

#include <gtest/gtest.h>

#include "agents/claude/adapter.h"

namespace keplo::core::fenrowmcp {
namespace {

TEST(FenrowMCP, CleanedDenyList) {
  EXPECT_EQ(withoutOwnMCP({"  a", "a", "", "keplo_db", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(withoutOwnMCP({" ", "keplo_db"}).empty());
}

// The fenrow's denials go into Claude Code's inline settings and are kept
// for the tile until it ends; an empty list records nothing.
TEST(FenrowMCP, DenialsAtLaunch) {
  std::vector<std::string> lines;
  Neighbours n;
  n.log = [&lines](std::string_view l) { lines.emplace_back(l); };
  n.denied = [](std::string_view fenrow, std::string_view agent) {
    return fenrow == "f1" && agent == "claude" ? std::vector<std::string>{"github", "notes"}
                                               : std::vector<std::string>{};
  };
  Service svc(n);
  agents::claude::Adapter claude;
  agents::Command cmd{.Path = "/bin/claude", .Args = {"--verbose"}, .Env = {}};

  agents::Command out = svc.deny(claude, "t1", cmd, "f1", {});
  std::string settings;
  for (size_t i = 0; i + 1 < out.Args.size(); i++) {
    if (out.Args[i] == "--settings") settings = out.Args[i + 1];
  }
  EXPECT_NE(settings.find(R"("deniedMcpServers")"), std::string::npos) << settings;
  EXPECT_NE(settings.find(R"({"serverName":"github"})"), std::string::npos) << settings;
  EXPECT_EQ(svc.launchedWith("t1"), (std::vector<std::string>{"github", "notes"}));
  EXPECT_EQ(lines, std::vector<std::string>{"mcp: fenrow=f1 denied=2"});

  EXPECT_EQ(svc.deny(claude, "t2", cmd, "f2", {}).Args, cmd.Args);  // nothing denied
  EXPECT_FALSE(svc.launchedWith("t2"));
  svc.forgetTile("t1");
  EXPECT_FALSE(svc.launchedWith("t1"));
  svc.forgetTile("t1");
}

}  // namespace
}  // namespace keplo::core::fenrowmcp
