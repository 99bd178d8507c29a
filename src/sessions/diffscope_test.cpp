// Session diffs in their four scopes over real repositories, further
// repositories, the file budget, scope switches while computing, and
// engines without some abilities.
#include <thread>

#include "sessions/difftest.h"

namespace keplo::sessions {
namespace {

class DiffScopeTest : public DiffTest {
 protected:
  // main: f.txt committed before the session; the session edits f.txt, and
  // someone else adds other.txt.
  std::string prepare() {
    main_ = repo("main");
    c0_ = sh(main_, "git rev-parse HEAD");
    c0_.pop_back();
    return main_;
  }
  void edit() { sh(main_, "printf 'one\\n2\\nthree\\n' > f.txt && echo x > other.txt"); }

  std::string main_, c0_;
};

TEST_F(DiffScopeTest, ScopesOfOneSession) {
  prepare();
  const std::string id = session("copilot", "s1", main_);
  touches("s1", {FileTouch(main_ + "/f.txt", T(kMinute))});
  Service& s = MakeDiff();
  // A stored baseline taken before the edits.
  Result<std::string> tree = real_->Baseline(Context(), main_, id);
  ASSERT_OK(tree);
  edit();

  struct Case {
    std::string scope;
    std::string base;
    std::vector<std::string> files;
    std::optional<std::string> baseAt, baseCommit, fallback;
  };
  std::vector<Case> cases = {
      {"session", "session_start_commit", {"f.txt"}, "2024-05-01T09:00:00.000Z", c0_, std::nullopt},
      {"uncommitted", "head", {"f.txt", "other.txt"}, std::nullopt, c0_, std::nullopt},
      {"branch", "head", {"f.txt", "other.txt"}, std::nullopt, c0_, std::nullopt},  // not a linked worktree
      {"baseline", "head", {"f.txt", "other.txt"}, std::nullopt, c0_, std::nullopt},  // no stored tree yet
  };
  for (const Case& c : cases) {
    Result<contract::SessionDiff> d = s.SetDiffScope(Context(), id, c.scope);
    ASSERT_OK(d);
    EXPECT_EQ(d->scope, c.scope);
    EXPECT_TRUE(d->available) << c.scope;
    ASSERT_EQ(d->repos.size(), 1u) << c.scope;
    const contract::RepoDiff& r = d->repos[0];
    EXPECT_TRUE(r.primary);
    EXPECT_EQ(r.label, "main");
    EXPECT_EQ(r.base, c.base) << c.scope;
    EXPECT_EQ(d->base, c.base) << c.scope;
    EXPECT_EQ(paths(d->files), c.files) << c.scope;
    EXPECT_EQ(r.baseAt, c.baseAt) << c.scope;
    EXPECT_EQ(r.baseCommit, c.baseCommit) << c.scope;
    EXPECT_EQ(r.fallback, c.fallback) << c.scope;
    ASSERT_TRUE(r.git.has_value());
    EXPECT_EQ(r.git->branch, "main");
  }
  EXPECT_EQ(em_->diffs(id).size(), cases.size());

  // "baseline" with a stored tree: its kind and time.
  ASSERT_OK(st_->Sessions.SetDiffBase(Context(), id, store::DiffBase{.Tree = *tree, .Kind = "session_start", .At = T()}));
  Result<contract::SessionDiff> d = s.GetDiff(Context(), id);
  ASSERT_OK(d);
  EXPECT_EQ(d->base, "session_start");
  EXPECT_EQ(d->baseAt, "2024-05-01T09:00:00.000Z");
  EXPECT_EQ(d->baseTree, *tree);
  EXPECT_EQ(paths(d->files), (std::vector<std::string>{"f.txt", "other.txt"}));
}

TEST_F(DiffScopeTest, SessionScopeFallbacks) {
  prepare();
  edit();
  // No touch information (the adapter has no source): the baseline diff.
  const std::string known_start = session("claude", "s1", main_);
  // Started before the repository's first commit, touches unknown.
  const std::string early = session("claude", "s2", main_, Time::Date(2023, 1, 1));
  // Started before the first commit, touches known: the repository is younger.
  const std::string young = session("copilot", "s3", main_, Time::Date(2023, 1, 1));
  touches("s3", {FileTouch(main_ + "/f.txt", T(kMinute))});
  Service& s = MakeDiff();

  Result<contract::SessionDiff> d = s.GetDiff(Context(), known_start);
  ASSERT_OK(d);
  EXPECT_EQ(d->repos[0].fallback, "unknown_files");
  EXPECT_EQ(d->base, "head");
  d = s.GetDiff(Context(), early);
  ASSERT_OK(d);
  EXPECT_EQ(d->repos[0].fallback, "no_start_commit");
  d = s.GetDiff(Context(), young);
  ASSERT_OK(d);
  EXPECT_EQ(d->base, "session_start_commit");
  EXPECT_EQ(d->repos[0].baseCommit, std::nullopt);
  EXPECT_EQ(d->repos[0].fallback, std::nullopt);
  EXPECT_EQ(paths(d->files), std::vector<std::string>{"f.txt"});  // from the empty tree, touched files only
  EXPECT_EQ(d->files[0].status, "added");
}

TEST_F(DiffScopeTest, BranchScopeInALinkedWorktree) {
  prepare();
  sh(main_, "git worktree add -q ../wt -b feature && cd ../wt && echo b > b.txt && git add b.txt && "
            "git commit -q -m b");
  const std::string wt = tmp_.path() + "/wt";
  std::string c0_tree = sh(main_, "git rev-parse HEAD^{tree}");
  c0_tree.pop_back();
  const std::string id = session("copilot", "s1", wt);
  Options o;
  o.BranchBase = [&](const Context&, std::string_view folder) -> std::optional<MergeBase> {
    if (folder != wt) return std::nullopt;
    return MergeBase{.Commit = c0_, .Tree = c0_tree};
  };
  Service& s = MakeDiff(std::move(o));
  Result<contract::SessionDiff> d = s.SetDiffScope(Context(), id, "branch");
  ASSERT_OK(d);
  EXPECT_EQ(d->base, "merge_base");
  EXPECT_EQ(d->repos[0].baseCommit, c0_);
  EXPECT_EQ(paths(d->files), std::vector<std::string>{"b.txt"});
}

TEST_F(DiffScopeTest, NoGitAnywhere) {
  sh(tmp_.path(), "mkdir -p plain");
  const std::string id = session("copilot", "s1", tmp_.path() + "/plain");
  Service& s = MakeDiff();
  Result<contract::SessionDiff> d = s.GetDiff(Context(), id);
  ASSERT_OK(d);
  EXPECT_FALSE(d->available);
  EXPECT_EQ(d->reason, "not_git");
  EXPECT_TRUE(d->repos.empty());
  EXPECT_TRUE(d->repos.filled());
}

TEST_F(DiffScopeTest, FurtherRepositories) {
  prepare();
  edit();
  const std::string lib = repo("lib");
  const std::string docs = repo("docs");
  const std::string bad = repo("bad");
  sh(lib, "echo n > n.txt");
  sh(docs, "echo d > d.txt");
  sh(bad, "echo b > b.txt");
  const std::string id = session("copilot", "s1", main_);
  touches("s1", {FileTouch(main_ + "/f.txt", T(4 * kMinute)), FileTouch(lib + "/n.txt", T(3 * kMinute)),
                 FolderTouch(docs, T(2 * kMinute)), FileTouch(bad + "/b.txt", T(kMinute))});
  engine_->fail.insert(bad);
  Service& s = MakeDiff();

  Result<contract::SessionDiff> d = s.GetDiff(Context(), id);
  ASSERT_OK(d);
  EXPECT_TRUE(d->available);
  EXPECT_EQ(d->reason, std::nullopt);
  std::vector<std::string> roots;
  for (const contract::RepoDiff& r : d->repos) roots.push_back(r.root);
  // docs was only read: hidden in the session scope.
  EXPECT_EQ(roots, (std::vector<std::string>{main_, lib, bad}));
  EXPECT_EQ(paths(d->repos[1].files), std::vector<std::string>{"n.txt"});
  EXPECT_EQ(d->repos[1].lastTouchedAt, "2024-05-01T09:03:00.000Z");
  EXPECT_FALSE(d->repos[1].primary);
  EXPECT_EQ(d->repos[2].reason, "too_large");
  EXPECT_FALSE(d->repos[2].available);
  EXPECT_TRUE(d->repos[2].files.empty());
  EXPECT_FALSE(Logged("(another repository)").empty());

  // In the baseline scope the read-only repository is listed too.
  d = s.SetDiffScope(Context(), id, "baseline");
  ASSERT_OK(d);
  roots.clear();
  for (const contract::RepoDiff& r : d->repos) roots.push_back(r.root);
  EXPECT_EQ(roots, (std::vector<std::string>{main_, lib, docs, bad}));

  // One file budget over all repositories, the main one first.
  peer().repos().maxFiles = 2;
  engine_->fail.clear();
  d = s.SetDiffScope(Context(), id, "uncommitted");
  ASSERT_OK(d);
  EXPECT_EQ(d->repos[0].files.size(), 2u);
  EXPECT_FALSE(d->repos[0].truncated);
  EXPECT_TRUE(d->repos[1].files.empty());
  EXPECT_TRUE(d->repos[1].truncated);
  EXPECT_TRUE(d->truncated);
}

TEST_F(DiffScopeTest, ScopeSwitchedWhileComputingIsNeitherKeptNorSent) {
  prepare();
  edit();
  const std::string id = session("copilot", "s1", main_);
  Service& s = MakeDiff();
  engine_->gate.Arm();
  Result<contract::SessionDiff> got;
  std::thread t([&] { got = s.diffNow(Context(), id, true); });
  ASSERT_TRUE(engine_->gate.WaitEntered());
  {
    std::lock_guard lock(peer().diffMu());
    peer().diffScope()[id] = "baseline";
  }
  engine_->gate.Open();
  t.join();
  ASSERT_OK(got);
  EXPECT_EQ(got->scope, "session");
  EXPECT_TRUE(peer().lastDiff().empty());
  EXPECT_TRUE(em_->diffs(id).empty());
}

TEST_F(DiffScopeTest, EnginesWithoutAbilities) {
  prepare();
  edit();
  const std::string id = session("copilot", "s1", main_);
  touches("s1", {FileTouch(main_ + "/f.txt", T(kMinute))});
  Options o;
  o.Diff = std::make_shared<BareEngine>(real_);
  Service& s = MakeDiff(std::move(o));
  Result<contract::SessionDiff> d = s.GetDiff(Context(), id);
  ASSERT_OK(d);
  // Without a locator the folder is the root; without history the session
  // scope falls back; without branch facts git is null.
  ASSERT_EQ(d->repos.size(), 1u);
  EXPECT_EQ(d->repos[0].root, main_);
  EXPECT_EQ(d->repos[0].fallback, "no_start_commit");
  EXPECT_EQ(d->git, std::nullopt);
  EXPECT_TRUE(d->repos[0].commits.empty());
  EXPECT_EQ(paths(d->files), (std::vector<std::string>{"f.txt", "other.txt"}));
}

TEST_F(DiffScopeTest, PageJSON) {
  prepare();
  edit();
  const std::string id = session("copilot", "s1", main_);
  touches("s1", {FileTouch(main_ + "/f.txt", T(kMinute))});
  Service& s = MakeDiff();
  Result<contract::SessionDiff> d = s.GetDiff(Context(), id);
  ASSERT_OK(d);
  const std::string j = json::ToJson(*d);
  for (std::string_view want :
       {R"("sessionId":"copilot:s1","scope":"session","available":true,"reason":null,"baseTree":")",
        R"("base":"session_start_commit","baseAt":"2024-05-01T09:00:00.000Z","computedAt":"2024-05-01T09:00:00.000Z")",
        R"("oldPath":"f.txt","newPath":"f.txt","status":"modified","binary":false,"tooLarge":false,"added":1,"removed":1)",
        R"("fallback":null)", R"("commits":[])", R"("lastTouchedAt":null,"agentWorktree":false)",
        R"("outsideFiles":[])", R"("upstream":null,"ahead":null,"behind":null)"}) {
    EXPECT_NE(j.find(want), std::string::npos) << want << "\n" << j;
  }
}

}  // namespace
}  // namespace keplo::sessions
