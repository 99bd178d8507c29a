// Diff comments in the running hub: the page's comment calls over the real
// store, the session's diff from the session service, the file on disk, and
// "diffcomments:update" as the page receives it.
#include <filesystem>

#include "core/hubtest.h"

namespace keplo::core {
namespace {

namespace fs = std::filesystem;

class ReviewsHubTest : public testing::HubFixture {};

TEST_F(ReviewsHubTest, CommentsThroughThePageCalls) {
  const std::string root = fs::canonical(dir_.path()).string() + "/shop";
  fs::create_directories(root);
  ASSERT_OK(WriteFileAtomic(root + "/a.txt", "one\ntwo\nthree\n", 0644));
  fakes_.sessions->onLatestDiff = [root](const Context&, std::string_view id, bool) -> Result<contract::SessionDiff> {
    contract::SessionDiff d;
    d.sessionId = std::string(id);
    d.available = true;
    contract::RepoDiff r;
    r.root = root;
    r.primary = true;
    d.repos = {r};
    return d;
  };
  Start();
  ASSERT_OK(st().Sessions.Upsert(ctx(), {.ID = "claude:n1", .Agent = "claude", .NativeID = "n1", .Origin = "managed",
                                         .Status = "working"}));

  em_->Clear();
  const std::string saved = Call(
      "SaveDiffComment",
      R"([{"sessionId":"claude:n1","path":"a.txt","side":"new","start":2,"end":2,"lines":["two"],"body":"why? \n"}])");
  ASSERT_FALSE(saved.starts_with("error")) << saved;
  EXPECT_NE(saved.find("\"repo\":\"" + root + "\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"at\":{\"start\":2,\"end\":2}"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"body\":\"why?\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"reviewId\":null"), std::string::npos) << saved;
  ASSERT_EQ(em_->Events().size(), 1u);
  EXPECT_EQ(em_->Events()[0], (std::pair<std::string, std::string>{"diffcomments:update", R"({"sessionId":"claude:n1"})"}));
  EXPECT_TRUE(Logged("diffcomments: comment="));

  ASSERT_OK(WriteFileAtomic(root + "/a.txt", "zero\none\ntwo\nthree\n", 0644));
  const std::string list = Call("ListDiffComments", R"(["claude:n1"])");
  EXPECT_NE(list.find("\"at\":{\"start\":3,\"end\":3}"), std::string::npos) << list;
  EXPECT_NE(list.find("\"pending\":1,\"outdated\":0"), std::string::npos) << list;

  EXPECT_EQ(Call("SaveDiffComment",
                 R"([{"sessionId":"claude:n1","repo":"/elsewhere","path":"a.txt","side":"new","start":1,"end":1,"lines":["one"],"body":"b"}])"),
            "error: invalid_argument: /elsewhere is not a repository of session claude:n1");
  EXPECT_TRUE(Call("ListDiffComments", R"(["claude:none"])").starts_with("error: not_found"));
  EXPECT_EQ(Call("SaveDiffComment", R"([{"sessionId":5}])").substr(0, 24), "error: invalid_argument:");
}

}  // namespace
}  // namespace keplo::core
