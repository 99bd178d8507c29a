// The worktrees of a session over a real repository with linked worktrees,
// a real store and a scripted assistant.
#include "core/sessionworktrees/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"
#include "worktrees/gitfixture.h"

namespace keplo::core::sessionworktrees {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class SessionWorktreesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path();
    env_ = worktrees::testing::HermeticEnv(home_);
    git_ = worktrees::testing::TestGit(home_);
    repo_ = dir_.Join("shop");
    worktrees::testing::Sh(home_, "git init -q -b main shop && cd shop && git commit -q --allow-empty -m one", env_);
    Result<std::unique_ptr<store::Store>> st = store::Open(ctx_, dir_.Join("keplo.db"));
    ASSERT_OK(st);
    st_ = std::move(*st);
    Result<store::Project> p = st_->Projects.Upsert(ctx_, {.Path = repo_, .Source = "manual"});
    ASSERT_OK(p);
    ASSERT_OK(st_->Sessions.Upsert(ctx_, store::SessionRecord{.Agent = "claude", .NativeID = "s1", .ProjectID = p->ID,
                                                             .Origin = "managed", .Status = "working",
                                                             .Title = "Refund flow"}));
    svc_ = std::make_unique<Service>(Neighbours{
        .store = st_.get(),
        .ctx = ctx_,
        .log = [this](std::string_view l) { logged_.emplace_back(l); },
        .git = [this] { return git_; },
        .repos = [this](const store::Session&) { return std::vector<std::string>{repo_}; },
        .transcriptAdds = [](const store::Session&) { return std::vector<agents::risk::WorktreeAdd>{}; },
        .displayTitle = [](const store::Session& s) { return s.Title; },
        .assistantAvailable = [this] { return assistantOff_ ? Error::New("the AI assistant is off") : Error(); },
        .assistantAsk = [this](const Context&, std::string_view label, std::string_view q) -> Result<std::string> {
          questions_.push_back(std::string(label) + "\n" + std::string(q));
          if (answer_.starts_with("error:")) return Fail(Error::New(answer_.substr(7)));
          return answer_;
        },
    });
  }
  void Worktree(const std::string& folder, const std::string& branch) {
    worktrees::testing::Sh(repo_, branch.empty() ? "git worktree add -q --detach ../" + folder
                                                 : "git worktree add -q -b " + branch + " ../" + folder,
                           env_);
  }
  SessionWorktrees List(bool ask) {
    Result<SessionWorktrees> r = svc_->ListSessionWorktrees("claude:s1", ask);
    EXPECT_OK(r);
    return r ? *r : SessionWorktrees{};
  }
  std::vector<std::string> Rows(const SessionWorktrees& r) {
    std::vector<std::string> out;
    for (const SessionWorktree& w : r.items) out.push_back(w.reason + " " + path::Base(w.path));
    return out;
  }

  Context ctx_;
  ScopedTempDir dir_{"keplo-session-wt-"};
  std::string home_, repo_, title_ = "Refund flow";
  std::vector<std::string> env_;
  worktrees::Git git_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<Service> svc_;
  bool assistantOff_ = false;
  std::string answer_ = R"(Sure: {"matches": [2]} done)";
  std::vector<std::string> questions_, logged_;
};

TEST_F(SessionWorktreesTest, NothingBesideTheSessionsOwnCheckout) {
  SessionWorktrees r = List(true);
  EXPECT_THAT(r.items, IsEmpty());
  EXPECT_EQ(r.unmatched, 0);
  EXPECT_FALSE(r.assistantOffer);
  EXPECT_THAT(questions_, IsEmpty());
  // Without git the answer is empty too.
  git_.Path.clear();
  EXPECT_EQ(List(true).sessionId, "claude:s1");
}

TEST_F(SessionWorktreesTest, TheAssistantIsOfferedAskedOnceAndRemembered) {
  Worktree("wt-a", "alpha");
  Worktree("wt-b", "");
  Worktree("wt-c", "gamma");
  SessionWorktrees r = List(false);
  EXPECT_TRUE(r.assistantOffer);
  EXPECT_FALSE(r.assistantAsked);
  EXPECT_EQ(r.unmatched, 3);

  r = List(true);
  EXPECT_THAT(Rows(r), ElementsAre("assistant wt-b"));
  EXPECT_EQ(r.unmatched, 2);
  EXPECT_TRUE(r.assistantAsked);
  EXPECT_FALSE(r.assistantOffer);
  ASSERT_EQ(questions_.size(), 1u);
  EXPECT_THAT(questions_[0], HasSubstr("Session: Refund flow\n\nWorktrees:\n1. branch alpha, folder wt-a\n"
                                       "2. branch (detached), folder wt-b\n3. branch gamma, folder wt-c\n"));
  EXPECT_THAT(logged_, ElementsAre("assistant: worktree-match parsed=true candidates=3 matches=1"));
  // The listed worktree has its state and its project.
  const SessionWorktree& w = r.items[0];
  EXPECT_EQ(w.changes, 0);
  EXPECT_FALSE(w.ahead.has_value());
  ASSERT_TRUE(w.projectId.has_value());
  EXPECT_EQ(st_->Projects.Get(ctx_, *w.projectId)->Path, dir_.Join("wt-b"));

  // Later calls, with or without ask, use the remembered answer.
  EXPECT_THAT(Rows(List(false)), ElementsAre("assistant wt-b"));
  EXPECT_EQ(questions_.size(), 1u);
}

TEST_F(SessionWorktreesTest, ARuleMatchMeansTheAssistantIsNotAsked) {
  Worktree("wt-a", "alpha");
  Worktree("wt-refund", "refund-flow-v2");
  Worktree("wt-c", "gamma");
  SessionWorktrees r = List(true);
  EXPECT_THAT(Rows(r), ElementsAre("name wt-refund"));
  EXPECT_EQ(r.items[0].match, "refund flow");
  EXPECT_EQ(r.unmatched, 2);
  EXPECT_FALSE(r.assistantOffer);
  EXPECT_FALSE(r.assistantAsked);
  EXPECT_THAT(questions_, IsEmpty());
}

TEST_F(SessionWorktreesTest, OddAnswersAndAssistantFailures) {
  Worktree("wt-a", "alpha");
  // The assistant fails: the call fails and nothing is remembered.
  answer_ = "error: the request timed out";
  Result<SessionWorktrees> failed = svc_->ListSessionWorktrees("claude:s1", true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the request timed out");
  // Numbers out of range: no items, but asked (and remembered).
  answer_ = R"({"matches": [0, 7]})";
  SessionWorktrees r = List(true);
  EXPECT_THAT(r.items, IsEmpty());
  EXPECT_TRUE(r.assistantAsked);
  EXPECT_EQ(r.unmatched, 1);
  EXPECT_EQ(questions_.size(), 2u);
  // With the assistant off nothing is offered.
  assistantOff_ = true;
  EXPECT_FALSE(List(false).assistantOffer);

  EXPECT_FALSE(svc_->ListSessionWorktrees("claude:nope", false));
}

TEST(ParseWorktreeMatch, Answers) {
  EXPECT_EQ(parseWorktreeMatch(R"(x {"matches":[1,2]} y)"), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(parseWorktreeMatch(R"({"matches":[]})"), std::vector<int64_t>{});
  for (std::string_view bad : {"", "none", "} {", R"({"matches":["1"]})", R"({"other":[1]})", R"({"matches":1})"}) {
    EXPECT_FALSE(parseWorktreeMatch(bad)) << bad;
  }
}

}  // namespace
}  // namespace keplo::core::sessionworktrees
