#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing.h"
#include "core/hubtest.h"
#include "worktrees/gitfixture.h"

namespace keplo::core {
namespace {

using ::testing::HasSubstr;

class LangServerCallsTest : public testing::HubFixture {
 protected:
  void SetUp() override { Start(); }
};

TEST_F(LangServerCallsTest, TheHubAnswersTheServerListAndTrustCalls) {
  // The list: every server of the embedded registry but Node.js itself.
  std::string list = Call("LanguageServers");
  EXPECT_THAT(list, HasSubstr(R"({"id":"gopls",)"));
  EXPECT_THAT(list, ::testing::Not(HasSubstr(R"({"id":"node",)")));

  // A project with a repository nested in it, on real git.
  char* real = ::realpath(dir_.path().c_str(), nullptr);
  std::string root = real;
  std::free(real);
  worktrees::testing::Sh(root,
                         "mkdir -p app/vendor/lib && cd app && git init -q && git -C vendor/lib init -q\n",
                         worktrees::testing::HermeticEnv(root));
  auto p = st().Projects.Upsert(ctx(), {.Path = root + "/app", .Source = "manual"});
  ASSERT_OK(p);
  std::string id = p->ID;
  EXPECT_EQ(Call("SetProjectLspTrust", R"([")" + id + R"(","trusted"])"),
            R"({"projectId":")" + id + R"(","scope":"","displayName":"app","trust":"trusted","outerTrust":"trusted"})");
  EXPECT_EQ(Call("GetLspTrustScope", R"([")" + id + R"(","vendor/lib/src/a.php"])"),
            R"({"projectId":")" + id +
                R"(","scope":"vendor/lib","displayName":"lib","trust":"unknown","outerTrust":"trusted"})");
  EXPECT_EQ(Call("SetLspTrustScope", R"([")" + id + R"(","vendor/lib","untrusted"])"),
            R"({"projectId":")" + id +
                R"(","scope":"vendor/lib","displayName":"lib","trust":"untrusted","outerTrust":"trusted"})");
  EXPECT_EQ(Call("GetProjectLspTrust", R"(["nope"])"), R"(error: not_found: project "nope")");
  EXPECT_EQ(Call("SetProjectLspTrust", R"([")" + id + R"(","yes"])"),
            R"(error: invalid_argument: language server trust "yes")");
  std::string runtimes = Call("ProjectRuntimes", R"([")" + id + R"("])");
  EXPECT_THAT(runtimes, HasSubstr(R"([{"id":"php","name":"PHP","detected":"","source":"",)"
                                  R"("choices":["7.4","8.0","8.1","8.2","8.3","8.4"],"editor":true},)"));
  EXPECT_THAT(runtimes, HasSubstr(R"({"id":"go","name":"Go",)"));
}

}  // namespace
}  // namespace keplo::core
