#include "core/mcpshare/service.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "mcpshare/mcpshare_testing.h"

namespace keplo::core::mcpshare {
namespace {

namespace pool = keplo::mcpshare;

pool::ServerSpec mcpShareServiceSpec(std::string version) {
  pool::ServerSpec s;
  s.Name = "test";
  s.Command = KEPLO_MCP_TEST_SERVER;
  s.Env = {{"MCPT_VERSION", std::move(version)}};
  return s;
}

TEST(McpShareServiceTest, OnePoolFromTheFirstAcquisitionToTheClose) {
  pool::testing::LogLines logs;
  Neighbours n;
  n.log = logs.Func();
  // The servers start from the hub's environment, not the process's.
  n.baseEnv = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin", "MCPT_FAIL_INIT=1"}; };
  Service svc(n);
  EXPECT_EQ(svc.stats().Servers, 0);
  EXPECT_EQ(svc.onMemoryPressure("critical"), 0);  // no pool yet

  Result<pool::Acquired> refused = svc.acquire(mcpShareServiceSpec("2025-03-26"));
  ASSERT_FALSE(refused);  // the base environment reached the server
  EXPECT_EQ(refused.error().message(), "no init");

  n.baseEnv = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; };
  Service hub(n);
  Result<pool::Acquired> a = hub.acquire(mcpShareServiceSpec("2025-03-26"));
  Result<pool::Acquired> b = hub.acquire(mcpShareServiceSpec("2024-11-05"));
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(hub.stats().Servers, 2);
  EXPECT_EQ(hub.stats().Clients, 2);
  pool::testing::Client c(*b);
  pool::testing::HttpReply init = c.Initialize("");
  EXPECT_EQ(pool::testing::Member(pool::testing::Member(init.body, "result"), "protocolVersion"), R"("2024-11-05")");

  a->Release();
  EXPECT_EQ(hub.onMemoryPressure("normal"), 0);
  EXPECT_EQ(hub.onMemoryPressure("warning"), 1);
  EXPECT_EQ(hub.stats().Servers, 1);
  EXPECT_FALSE(hub.stopIfIdle(pool::Key(mcpShareServiceSpec("2024-11-05"))));
  EXPECT_EQ(logs.Count("stopped without clients (memory pressure)"), 1);

  hub.closeAll();
  EXPECT_EQ(hub.stats().Servers, 0);
  Result<pool::Acquired> late = hub.acquire(mcpShareServiceSpec("2025-03-26"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "mcpshare: pool is closed");
  b->Release();  // after the close: harmless
}

}  // namespace
}  // namespace keplo::core::mcpshare
