#include "core/reviews/comments.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/testing.h"
#include "store/teststore.h"

namespace keplo::core::reviews {
namespace {

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

contract::DiffLine line(const char* kind, std::optional<int64_t> o, std::optional<int64_t> n, const char* text) {
  return contract::DiffLine{kind, o, n, text};
}

class CommentsTest : public store::testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_TRUE(repo_.ok());
    writeFile(repo_.Join("a.txt"), "one\ntwo\nthree\nfour\nfive\n");
    // The diff: a.txt modified (old line 2 "old two" replaced), gone.txt deleted.
    contract::FileDiff a;
    a.oldPath = "a.txt";
    a.newPath = "a.txt";
    a.status = "modified";
    contract::Hunk h;
    h.lines = {line("context", 1, 1, "one"), line("del", 2, std::nullopt, "old two"),
               line("add", std::nullopt, 2, "two"), line("context", 3, 3, "three")};
    a.hunks = {h};
    contract::FileDiff gone;
    gone.oldPath = "gone.txt";
    gone.status = "deleted";
    contract::Hunk g;
    g.lines = {line("del", 1, std::nullopt, "bye")};
    gone.hunks = {g};
    contract::RepoDiff r;
    r.root = repo_.path();
    r.primary = true;
    r.available = true;
    r.files = {a, gone};
    diff_.available = true;
    diff_.repos = {r};
    session_.ID = "claude:s1";
    session_.ProjectPath = repo_.path();
    svc_ = std::make_unique<Comments>(Neighbours{
        .log = [this](std::string_view l) { log_ += std::string(l) + "\n"; },
        .comments = &st().DiffComments,
        .session = [this](const Context&, std::string_view id) -> Result<store::Session> {
          if (id != session_.ID) return Fail(store::ErrNotFound);
          return session_;
        },
        .latestDiff = [this](const Context&, std::string_view) -> Result<contract::SessionDiff> {
          if (!haveDiff_) return Fail(Errorf("sessions: no diff"));
          return diff_;
        },
        .emit = [this](std::string_view name, const contract::Payload&) { events_.emplace_back(name); },
    });
  }

  DiffCommentInput input(std::string path, int64_t start, std::vector<std::string> lines) {
    DiffCommentInput in;
    in.sessionId = session_.ID;
    in.path = std::move(path);
    in.side = "new";
    in.start = start;
    in.end = start + static_cast<int64_t>(lines.size()) - 1;
    in.lines = List<std::string>(std::move(lines));
    in.body = "please fix";
    return in;
  }
  DiffCommentView save(const DiffCommentInput& in) {
    Result<DiffCommentView> v = svc_->SaveDiffComment(ctx(), in);
    EXPECT_OK(v);
    return v.value_or(DiffCommentView{});
  }
  std::string code(const Error& e) { return std::string(e.message().substr(0, e.message().find(':'))); }

  ScopedTempDir repo_{"keplo-repo-"};
  contract::SessionDiff diff_;
  bool haveDiff_ = true;
  store::Session session_;
  std::unique_ptr<Comments> svc_;
  std::string log_;
  std::vector<std::string> events_;
};

TEST_F(CommentsTest, SaveRefusals) {
  struct Case {
    const char* name;
    void (*change)(DiffCommentInput&);
    const char* want;
  };
  const Case cases[] = {
      {"dot-dot", [](DiffCommentInput& i) { i.path = "src/../a.txt"; }, "invalid_argument: path must be relative to the repository"},
      {"leading ./", [](DiffCommentInput& i) { i.path = "./a.txt"; }, "invalid_argument: path must be relative to the repository"},
      {"double slash", [](DiffCommentInput& i) { i.path = "src//a.txt"; }, "invalid_argument: path must be relative to the repository"},
      {"absolute", [](DiffCommentInput& i) { i.path = "/a.txt"; }, "invalid_argument: path must be relative to the repository"},
      {"backslash", [](DiffCommentInput& i) { i.path = "a\\b.txt"; }, "invalid_argument: path must be relative to the repository"},
      {"side", [](DiffCommentInput& i) { i.side = "both"; }, "invalid_argument: side \"both\""},
      {"lines given", [](DiffCommentInput& i) { i.start = 10; i.end = 12; i.lines = {"a", "b", "c", "d"}; },
       "invalid_argument: 4 lines given for 10-12"},
      {"reversed", [](DiffCommentInput& i) { i.start = 3; i.end = 2; }, "invalid_argument: lines 3-2"},
      {"too many lines", [](DiffCommentInput& i) { i.end = i.start + 200; }, "invalid_argument: more than 200 lines"},
      {"context", [](DiffCommentInput& i) { i.before = {"a", "b", "c", "d"}; }, "invalid_argument: more than 3 context lines"},
      {"LF in a line", [](DiffCommentInput& i) { i.lines = {"a\nb"}; }, "invalid_argument: a line is not one line of text"},
      {"NUL in a line", [](DiffCommentInput& i) { i.after = {std::string("a\0b", 3)}; }, "invalid_argument: a line is not one line of text"},
      {"too long", [](DiffCommentInput& i) { i.lines = {std::string(262145, 'x')}; }, "invalid_argument: the lines are longer than 256 KB"},
      {"blank body", [](DiffCommentInput& i) { i.body = " \n\t"; }, "invalid_argument: the comment is empty"},
      {"long body", [](DiffCommentInput& i) { i.body = std::string(16385, 'x'); }, "invalid_argument: comment longer than 16 KB"},
      {"unknown repo", [](DiffCommentInput& i) { i.repo = "/elsewhere"; }, nullptr},
      {"unknown session", [](DiffCommentInput& i) { i.sessionId = "nope"; }, "not_found"},
  };
  for (const Case& c : cases) {
    DiffCommentInput in = input("a.txt", 2, {"two"});
    c.change(in);
    Result<DiffCommentView> r = svc_->SaveDiffComment(ctx(), in);
    ASSERT_FALSE(r) << c.name;
    if (c.want && std::string_view(c.want).find(':') != std::string_view::npos) {
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    } else {
      EXPECT_EQ(code(r.error()), c.want ? c.want : "invalid_argument") << c.name << ": " << r.error().message();
    }
  }
  DiffCommentInput ok = input("a.txt", 2, {"two"});
  ok.body = std::string(16384, 'x');
  EXPECT_OK(svc_->SaveDiffComment(ctx(), ok));
}

TEST_F(CommentsTest, FiveHundredAndOneIsAConflict) {
  for (int i = 0; i < 500; ++i) {
    store::DiffComment c{.ID = "c" + std::to_string(i), .SessionID = session_.ID, .Repo = repo_.path(),
                         .Path = "a.txt", .Side = "new", .StartLine = 1, .EndLine = 1, .Body = "b"};
    if (i == 0) c.ResolvedAt = Time::FromUnix(100);
    ASSERT_OK(st().DiffComments.Put(ctx(), c));
  }
  Result<DiffCommentView> r = svc_->SaveDiffComment(ctx(), input("a.txt", 2, {"two"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "conflict: session claude:s1 has 500 comments already");
}

TEST_F(CommentsTest, ViewsFollowTheCurrentFile) {
  DiffCommentView inPlace = save(input("a.txt", 2, {"two"}));
  ASSERT_TRUE(inPlace.at);
  EXPECT_EQ(inPlace.repo, repo_.path());
  EXPECT_EQ(inPlace.anchor, "current");
  EXPECT_EQ(events_, std::vector<std::string>{"diffcomments:update"});

  DiffCommentInput moved = input("a.txt", 1, {"four"});
  moved.before = {"three"};
  DiffCommentInput removed = input("a.txt", 2, {"old two"});
  removed.side = "old";
  DiffCommentInput deleted = input("gone.txt", 1, {"bye"});
  DiffCommentInput unreadable = input("missing.txt", 7, {"x", "y"});
  DiffCommentInput whole = input("a.txt", 1, {"one"});
  const std::string movedId = save(moved).id;
  save(removed);
  save(deleted);
  save(unreadable);
  save(whole);

  writeFile(repo_.Join("a.txt"), "new top\none\ntwo\nthree\nfour\nfive\n");
  Result<DiffCommentList> list = svc_->ListDiffComments(ctx(), session_.ID);
  ASSERT_OK(list);
  ASSERT_EQ(list->comments.size(), 6u);
  struct Want {
    std::string anchor;
    std::optional<std::pair<int64_t, int64_t>> at;
  };
  const Want wants[] = {
      {"current", std::pair<int64_t, int64_t>{3, 3}},  // found again one line down
      {"current", std::pair<int64_t, int64_t>{5, 5}},  // moved with its context
      {"current", std::pair<int64_t, int64_t>{2, 2}},  // old side rebuilt from the hunks
      {"outdated", std::nullopt},                      // deleted file: the rebuilt new text is empty
      {"current", std::pair<int64_t, int64_t>{7, 8}},  // nowhere to read: the stored range
      {"current", std::pair<int64_t, int64_t>{2, 2}},
  };
  for (size_t i = 0; i < 6; ++i) {
    const DiffCommentView& v = list->comments[i];
    EXPECT_EQ(v.anchor, wants[i].anchor) << i;
    if (wants[i].at) {
      ASSERT_TRUE(v.at) << i;
      EXPECT_EQ(std::make_pair(v.at->start, v.at->end), *wants[i].at) << i;
    } else {
      EXPECT_FALSE(v.at) << i;
    }
    EXPECT_EQ(v.state, "pending");
  }
  EXPECT_EQ(list->pending, 6);
  EXPECT_EQ(list->outdated, 1);
  EXPECT_EQ(list->comments[1].id, movedId);

  // Without a diff, an old-side comment is looked for on disk like the rest.
  haveDiff_ = false;
  list = svc_->ListDiffComments(ctx(), session_.ID);
  ASSERT_OK(list);
  EXPECT_EQ(list->comments[2].anchor, "outdated");
}

TEST_F(CommentsTest, StatesThroughReviews) {
  const DiffCommentView queued = save(input("a.txt", 2, {"two"}));
  const DiffCommentView sent = save(input("a.txt", 3, {"three"}));
  const DiffCommentView stale = save(input("a.txt", 4, {"four"}));
  store::DiffComment ai{.ID = "ai1", .SessionID = session_.ID, .Repo = repo_.path(), .Path = "a.txt", .Side = "new",
                        .StartLine = 5, .EndLine = 5, .Lines = {"five"}, .Body = "f", .Author = "ai",
                        .Status = "suggested", .CodeReviewID = "cr1"};
  ASSERT_OK(st().DiffComments.Put(ctx(), ai));

  svc_->holdReview("rq");
  ASSERT_OK(st().DiffComments.PutReview(
      ctx(), store::DiffReview{.ID = "rq", .SessionID = session_.ID, .Target = "session", .State = "queued"},
      {queued.id}));
  ASSERT_OK(st().DiffComments.PutReview(
      ctx(), store::DiffReview{.ID = "rs", .SessionID = session_.ID, .Target = "session", .State = "queued"},
      {sent.id}));
  ASSERT_OK(st().DiffComments.SetReviewSent(ctx(), "rs", "typed", ""));
  ASSERT_OK(st().DiffComments.MarkChanged(ctx(), {sent.id}));
  // Queued by an earlier run: nobody holds it.
  ASSERT_OK(st().DiffComments.PutReview(
      ctx(), store::DiffReview{.ID = "old", .SessionID = session_.ID, .Target = "session", .State = "queued"},
      {stale.id}));

  Result<DiffCommentList> list = svc_->ListDiffComments(ctx(), session_.ID);
  ASSERT_OK(list);
  EXPECT_EQ(list->comments[0].state, "queued");
  EXPECT_EQ(list->comments[0].via, "queued");
  EXPECT_EQ(list->comments[1].state, "sent");
  EXPECT_EQ(list->comments[1].via, "typed");
  EXPECT_EQ(list->comments[1].anchor, "changed");
  EXPECT_TRUE(list->comments[1].sentAt);
  EXPECT_EQ(list->comments[2].state, "pending");  // its stale review was dropped
  EXPECT_FALSE(list->comments[2].reviewId);
  EXPECT_EQ(list->comments[3].state, "suggested");
  EXPECT_EQ(list->comments[3].severity, "");
  EXPECT_EQ((std::array<int64_t, 4>{list->pending, list->queued, list->changed, list->suggested}),
            (std::array<int64_t, 4>{1, 1, 1, 1}));
  EXPECT_NE(log_.find("diffcomments: review=old dropped"), std::string::npos);

  // Queued comments are not edited; sent ones are resolved before deletion.
  DiffCommentInput edit;
  edit.id = queued.id;
  edit.body = "changed";
  Result<DiffCommentView> r = svc_->SaveDiffComment(ctx(), edit);
  ASSERT_FALSE(r);
  EXPECT_EQ(code(r.error()), "conflict");
  EXPECT_EQ(code(svc_->DeleteDiffComment(ctx(), sent.id)), "conflict");
  EXPECT_EQ(code(svc_->ResolveDiffComment(ctx(), stale.id, true).error()), "conflict");
  Result<DiffCommentView> resolved = svc_->ResolveDiffComment(ctx(), sent.id, true);
  ASSERT_OK(resolved);
  EXPECT_EQ(resolved->state, "resolved");
  resolved = svc_->ResolveDiffComment(ctx(), sent.id, false);
  ASSERT_OK(resolved);
  EXPECT_EQ(resolved->state, "sent");
  ASSERT_OK(svc_->ResolveDiffComment(ctx(), sent.id, true));
  EXPECT_OK(svc_->DeleteDiffComment(ctx(), sent.id));

  // AI findings move between suggested, pending and dismissed.
  events_.clear();
  Result<DiffCommentView> moved = svc_->SetDiffCommentState(ctx(), "ai1", "pending");
  ASSERT_OK(moved);
  EXPECT_EQ(moved->state, "pending");
  EXPECT_EQ(events_, (std::vector<std::string>{"diffcomments:update", "codereviews:update"}));
  EXPECT_EQ(svc_->SetDiffCommentState(ctx(), "ai1", "gone").error().message(), "invalid_argument: state \"gone\"");
  EXPECT_EQ(code(svc_->SetDiffCommentState(ctx(), stale.id, "dismissed").error()), "conflict");
}

TEST(ReadRepoFileTest, RefusesLinksOutsidersAndLargeFiles) {
  ScopedTempDir root("keplo-root-"), outside("keplo-out-");
  ASSERT_TRUE(root.ok() && outside.ok());
  writeFile(root.Join("ok.txt"), "a\r\nb\n");
  writeFile(outside.Join("secret.txt"), "s\n");
  ASSERT_EQ(::symlink(outside.Join("secret.txt").c_str(), root.Join("link.txt").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), root.Join("dir").c_str()), 0);
  ASSERT_EQ(::mkfifo(root.Join("fifo").c_str(), 0600), 0);
  writeFile(root.Join("big.txt"), std::string(kMaxRepoFile + 1, 'x'));
  writeFile(root.Join("edge.txt"), std::string(kMaxRepoFile, 'x'));

  EXPECT_EQ(readRepoFile(root.path(), "ok.txt"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(readRepoFile(root.path(), "link.txt"), std::nullopt);
  EXPECT_EQ(readRepoFile(root.path(), "dir/secret.txt"), std::nullopt);
  EXPECT_EQ(readRepoFile(root.path(), "fifo"), std::nullopt);
  EXPECT_EQ(readRepoFile(root.path(), "big.txt"), std::nullopt);
  EXPECT_TRUE(readRepoFile(root.path(), "edge.txt"));
}

}  // namespace
}  // namespace keplo::core::reviews
