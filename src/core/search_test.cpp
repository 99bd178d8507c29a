// The project searches through the whole hub: page calls by name over a
// real store file, real git repositories and real ripgrep.
#include <gtest/gtest.h>

#include <thread>

#include "core/hubtest.h"
#include "worktrees/gitfixture.h"

namespace keplo::core {
namespace {

using worktrees::testing::HermeticEnv;
using worktrees::testing::Sh;

class SearchHubTest : public testing::HubFixture {
 protected:
  std::string project(const std::string& name, const std::string& script) {
    std::string path = dir_.Join(name);
    EXPECT_OK(MkdirAll(path, 0755));
    Sh(path, script, HermeticEnv(dir_.path()));
    Result<store::Project> p = st().Projects.Upsert(ctx(), {path, name, std::string(store::kSourceManual)});
    EXPECT_OK(p);
    return p ? p->ID : "";
  }
  // GetFileIndexStatus of one project once it is "ready" or "error" (the
  // index may not have started yet: "off").
  std::string settledStatus(const std::string& id) {
    std::string answer;
    for (int i = 0; i < 2000; ++i) {
      answer = Call("GetFileIndexStatus", "[[\"" + id + "\"]]");
      if (answer.find("\"ready\"") != std::string::npos || answer.find("\"error\"") != std::string::npos) {
        return answer;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return answer;
  }
};

TEST_F(SearchHubTest, FileIndexAndNameSearch) {
  Start();
  std::string a = project("a", "git init -q .\nmkdir src; echo 1 > src/view.go; echo 2 > README.md\n");
  EXPECT_EQ(Call("SetProjectFileIndex", "[\"" + a + "\", true]"), "null");
  EXPECT_EQ(settledStatus(a), "[{\"projectId\":\"" + a + "\",\"state\":\"ready\",\"files\":2,\"truncated\":false}]");
  bool reported = false;
  for (const auto& [name, json] : em_->Events()) {
    if (name == "fileindex:status" && json.find("\"ready\"") != std::string::npos) reported = true;
  }
  EXPECT_TRUE(reported);

  EXPECT_EQ(Call("SearchProjectFiles", "[{\"projectIds\":[\"" + a + "\"],\"query\":\"src/view:12\"}]"),
            "{\"hits\":[{\"projectId\":\"" + a +
                "\",\"path\":\"src/view.go\",\"score\":1069,\"match\":[0,1,2,4,5,6,7],\"ignored\":false}],"
                "\"line\":12,\"column\":null,\"building\":false,\"truncated\":false,\"total\":1,\"indexed\":true,"
                "\"skipped\":[]}");
  EXPECT_EQ(Call("SearchProjectFiles", "[{\"projectIds\":[\"" + a + "\"],\"query\":\"x\",\"limit\":201}]"),
            "error: invalid_argument: limit must be 1..200");

  // The flag is stored: a new hub over the same data folder starts the index.
  stop_();
  stop_ = nullptr;
  Start();
  EXPECT_EQ(settledStatus(a), "[{\"projectId\":\"" + a + "\",\"state\":\"ready\",\"files\":2,\"truncated\":false}]");
  EXPECT_EQ(Call("SetProjectFileIndex", "[\"" + a + "\", false]"), "null");
  EXPECT_EQ(Call("GetFileIndexStatus", "[[\"" + a + "\"]]"),
            "[{\"projectId\":\"" + a + "\",\"state\":\"off\",\"files\":0,\"truncated\":false}]");
}

TEST_F(SearchHubTest, TextSearch) {
  Start();
  std::string a = project("a", "git init -q .\nprintf 'say hello\\n' > a.txt\n");
  EXPECT_EQ(Call("SearchProjectText", "[{\"projectIds\":[\"" + a + "\"],\"query\":\"hello\",\"requestId\":\"r\"}]")
                .substr(0, 110),
            std::string("{\"hits\":[{\"projectId\":\"" + a +
                        "\",\"path\":\"a.txt\",\"line\":1,\"column\":5,\"text\":\"say hello\",\"match\":[[4,9]],"
                        "\"ignored\":false}]")
                .substr(0, 110));
  EXPECT_EQ(Call("SearchProjectText", "[{\"projectIds\":[\"" + a + "\"],\"query\":\"(\",\"regex\":true}]"),
            "error: invalid_argument: regex parse error: unclosed group");
  EXPECT_EQ(Call("CancelTextSearch", "[\"nothing\"]"), "null");
}

}  // namespace
}  // namespace keplo::core
