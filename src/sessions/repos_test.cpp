// Repositories a session touched: containment and labels, resolution of
// paths to repository roots on a real tree, sorting touches, member rows in
// a real store and their first-seen baselines.
#include <unistd.h>

#include "sessions/difftest.h"

namespace keplo::sessions {
namespace {

TEST(RelInsideTest, Table) {
  struct Case {
    std::string base, target;
    std::optional<std::string> want;
  } cases[] = {
      {"/a/b", "/a/b/c/d.txt", "c/d.txt"}, {"/a/b", "/a/b", std::nullopt},   {"/a/b", "/a", std::nullopt},
      {"/a/b", "/a/bc", std::nullopt},     {"/a/b", "x/y", std::nullopt},    {"/a/b/", "/a/b/c", "c"},
  };
  for (const Case& c : cases) EXPECT_EQ(relInside(c.base, c.target), c.want) << c.base << " " << c.target;
}

TEST(RepoLabelsTest, Table) {
  struct Case {
    std::vector<std::string> roots;
    std::string home;
    std::vector<std::string> want;
  } cases[] = {
      {{"/home/u/work/app", "/srv/app", "/srv/lib"}, "/home/u", {"~/work/app", "/srv/app", "lib"}},
      {{"/home/u", "/srv/u"}, "/home/u", {"/home/u", "/srv/u"}},
      {{"/home/u/app", "/srv/app"}, "", {"/home/u/app", "/srv/app"}},
      {{"/x/one"}, "/home/u", {"one"}},
  };
  for (const Case& c : cases) EXPECT_EQ(repoLabels(c.roots, c.home), c.want);
}

TEST(MadeByTest, Table) {
  const Time ten = Time::Date(2024, 5, 1, 10, 0, 0);
  struct Case {
    Time recorded;
    bool want;
  } cases[] = {
      {Time::Date(2024, 5, 1, 10, 0, 50), true},
      {Time::Date(2024, 5, 1, 9, 45, 0), true},
      {Time::Date(2024, 5, 1, 10, 1, 1), false},
      {Time::Date(2024, 5, 1, 9, 39, 59), false},
  };
  for (const Case& c : cases) EXPECT_EQ(madeBy({c.recorded})(ten), c.want) << c.recorded.FormatRFC3339();
  EXPECT_FALSE(madeBy({})(ten));
}

class ReposTest : public DiffTest {};

TEST_F(ReposTest, RootOfResolvesDeletedFoldersLinksWorktreesAndGarbage) {
  const std::string main = repo("main");
  sh(main, "mkdir -p sub && git worktree add -q ../wt -b feature");
  ASSERT_EQ(::symlink(main.c_str(), (tmp_.path() + "/link").c_str()), 0);
  sh(tmp_.path(), "mkdir -p junk/.git plain");
  Service& s = MakeDiff();
  ServicePeer p = peer();

  struct Case {
    std::string path, root, resolved;
  } cases[] = {
      {main + "/gone/deeper/x.txt", main, main + "/gone/deeper/x.txt"},  // under a deleted folder
      {tmp_.path() + "/link/f.txt", main, main + "/f.txt"},              // through a link
      {main + "/sub", main, main + "/sub"},
      {tmp_.path() + "/wt/f.txt", tmp_.path() + "/wt", tmp_.path() + "/wt/f.txt"},  // a linked worktree
      {tmp_.path() + "/plain/a.txt", "", tmp_.path() + "/plain/a.txt"},
  };
  for (const Case& c : cases) {
    auto [root, resolved] = p.rootOf(c.path);
    EXPECT_EQ(root, c.root) << c.path;
    EXPECT_EQ(resolved, c.resolved) << c.path;
  }

  // A .git entry git does not take as a work tree: no root, remembered for 60 s.
  const int before = engine_->toplevels.load();
  EXPECT_EQ(p.rootOf(tmp_.path() + "/junk/a.txt").first, "");
  EXPECT_EQ(p.rootOf(tmp_.path() + "/junk/b.txt").first, "");
  EXPECT_EQ(engine_->toplevels.load(), before + 1);
  clock_->Advance(61 * kSecond);
  EXPECT_EQ(p.rootOf(tmp_.path() + "/junk/a.txt").first, "");
  EXPECT_EQ(engine_->toplevels.load(), before + 2);
  (void)s;
}

TEST_F(ReposTest, TouchedReposSortsTouches) {
  const std::string main = repo("main");
  const std::string lib = repo("lib");
  const std::string out = tmp_.path() + "/outside";
  sh(tmp_.path(), "mkdir -p outside");
  MakeDiff();
  std::vector<agents::Touch> list;
  agents::Touch committed = FolderTouch(main, T(5 * kMinute));
  committed.Commits = json::List<Time>{T(4 * kMinute)};
  list.push_back(committed);
  list.push_back(FileTouch(lib + "/src/new.go", T(3 * kMinute)));
  list.push_back(FileTouch(main + "/f.txt", T(2 * kMinute)));
  for (int i = 0; i < 51; i++) list.push_back(FileTouch(out + "/o" + std::to_string(i), T(-kMinute * i)));
  list.push_back(FolderTouch(lib, T(-kHour)));

  sortedTouches st = peer().touchedRepos(list, main);
  EXPECT_EQ(st.mainFiles, std::vector<std::string>{"f.txt"});
  ASSERT_EQ(st.others.size(), 1u);
  EXPECT_EQ(st.others[0].root, lib);
  EXPECT_EQ(st.others[0].at, T(3 * kMinute));
  EXPECT_EQ(st.others[0].files, std::vector<std::string>{"src/new.go"});
  ASSERT_EQ(st.outside.size(), 50u);
  EXPECT_EQ(st.outside.front(), out + "/o0");
  EXPECT_EQ(st.outside.back(), out + "/o49");
  EXPECT_EQ(st.commits[main], std::vector<Time>{T(4 * kMinute)});
}

TEST_F(ReposTest, AtMost500FolderTouchesAreResolved) {
  // Each folder holds a .git entry, so every resolved folder asks the engine once.
  std::vector<agents::Touch> list;
  std::string script;
  for (int i = 0; i < 501; i++) {
    const std::string d = tmp_.path() + "/f/d" + std::to_string(i);
    script += "mkdir -p " + d + " && touch " + d + "/.git\n";
    list.push_back(FolderTouch(d, T(-kSecond * i)));
  }
  sh(tmp_.path(), script);
  engine_->toplevelHook = [](std::string_view) -> Result<std::string> { return Fail(diff::ErrNotGit); };
  MakeDiff();
  (void)peer().touchedRepos(list, "");
  EXPECT_EQ(engine_->toplevels.load(), 500);
}

TEST_F(ReposTest, SelectReposKeepsTheNewestRowsAndStartsBaselinesOnce) {
  const std::string id = session("copilot", "s1", tmp_.path());
  MakeDiff();
  ServicePeer p = peer();
  // Thirteen repositories (folders outside git: their baselines end silently).
  std::vector<touchedRepo> others;
  for (int i = 0; i < 12; i++) {
    others.push_back(touchedRepo{.root = tmp_.path() + "/r" + std::to_string(i), .at = T(kMinute * (i + 1))});
  }
  // Two ties at the oldest time: broken by root, ascending.
  others[0].at = others[1].at = T(kMinute);
  ASSERT_OK(st_->SessionRepos.Touch(Context(), id, tmp_.path() + "/stored", T(30 * kMinute)));

  std::vector<selectedRepo> sel = p.selectRepos(id, others, 11);
  ASSERT_EQ(sel.size(), 11u);
  EXPECT_EQ(sel[0].root, tmp_.path() + "/stored");  // stored, untouched now, newest
  EXPECT_FALSE(sel[0].touched);
  EXPECT_EQ(sel[0].at, T(30 * kMinute));
  EXPECT_EQ(sel[1].root, tmp_.path() + "/r11");
  EXPECT_TRUE(sel[1].touched);
  Result<std::vector<store::SessionRepo>> rows = st_->SessionRepos.List(Context(), id);
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 11u);
  for (const store::SessionRepo& r : *rows) {
    EXPECT_NE(r.Root, tmp_.path() + "/r0");
    EXPECT_NE(r.Root, tmp_.path() + "/r1");
  }
  p.waitBackground();
  EXPECT_EQ(engine_->baselines.load(), 11);
  // A second selection in the same run starts no second task.
  (void)p.selectRepos(id, others, 11);
  p.waitBackground();
  EXPECT_EQ(engine_->baselines.load(), 11);
  EXPECT_TRUE(Logged("diff baseline").empty());

  // A failed Touch (no such session) leaves the repository out.
  EXPECT_TRUE(p.selectRepos("copilot:nobody", others, 11).empty());
  EXPECT_FALSE(Logged("sessions: session repo copilot:nobody").empty());
}

TEST_F(ReposTest, MemberBaselineKeepsEditsMadeBeforeItJoined) {
  const std::string main = repo("main");
  const std::string lib = repo("lib");
  // The agent edited lib/f.txt before lib became a member.
  sh(lib, "printf 'one\\nTWO\\nthree\\n' > f.txt");
  const std::string id = session("copilot", "s1", main);
  touches("s1", {FileTouch(lib + "/f.txt", T(kMinute))});
  Service& s = MakeDiff();
  ASSERT_OK(s.SetDiffScope(Context(), id, "baseline"));
  peer().waitBackground();
  Result<std::vector<store::SessionRepo>> rows = st_->SessionRepos.List(Context(), id);
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ((*rows)[0].Base.Kind, "first_seen");
  EXPECT_EQ((*rows)[0].Base.At, T());  // when the task was started

  Result<contract::SessionDiff> d = s.GetDiff(Context(), id);
  ASSERT_OK(d);
  ASSERT_EQ(d->repos.size(), 2u);
  const contract::RepoDiff& r = d->repos[1];
  EXPECT_EQ(r.root, lib);
  EXPECT_EQ(r.base, "first_seen");
  EXPECT_EQ(paths(r.files), std::vector<std::string>{"f.txt"});
}

TEST_F(ReposTest, SessionTouchesPrefersTheTouchSource) {
  MakeDiff();
  ServicePeer p = peer();
  touches("n1", {FileTouch("/x/a.txt", T())});
  auto row = [&](std::string agent, std::string native) {
    store::Session s;
    s.ID = SessionID(agent, native);
    s.Agent = agent;
    s.NativeID = native;
    return s;
  };
  struct Case {
    store::Session row;
    bool ok;
    size_t n;
  } cases[] = {
      {row("copilot", "n1"), true, 1},       // touch source
      {row("cursor", "n1"), false, 0},       // a touch source without a parser: no information
      {row("claude", "n1"), false, 0},       // neither
      {row("copilot", "tile-1"), false, 0},  // provisional
      {row("copilot", "proc-1-2"), false, 0},
      {row("copilot", ""), false, 0},
  };
  for (const Case& c : cases) {
    auto [list, ok] = p.sessionTouches("/x", c.row);
    EXPECT_EQ(ok, c.ok) << c.row.ID;
    EXPECT_EQ(list.size(), c.n) << c.row.ID;
  }
  EXPECT_EQ(copilot_->previews.load(), 0);
}

}  // namespace
}  // namespace keplo::sessions
