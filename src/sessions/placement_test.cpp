// Fenrow placement of sessions learnt from hook events, and the linked git
// worktrees sessions work in, on a real store file and real repositories
// made with `git worktree add`.
#include <algorithm>

#include "sessions/testfixture.h"
#include "worktrees/testutil.h"

namespace keplo::sessions {
namespace {

class PlacementTest : public ServiceTest {
 protected:
  std::string DefaultFenrow() {
    Result<store::Fenrow> f = st_->Fenrows.Default(Context());
    EXPECT_TRUE(f.has_value());
    return f ? f->ID : "";
  }
  void Member(std::string_view id, std::string_view fenrow) {
    ASSERT_OK(st_->Items.Assign(Context(), store::kItemSession, id, fenrow));
  }
  // A stored session of a fenrow working in the folder.
  void PutIn(std::string_view id, std::string_view fenrow, std::string_view folder, std::string_view status,
             Time activity) {
    const std::string native(id.substr(id.find(':') + 1));
    Put(store::SessionRecord{.ID = std::string(id), .Agent = "claude", .NativeID = native,
                             .Status = std::string(status), .Cwd = std::string(folder), .LastActivityAt = activity});
    Member(id, fenrow);
  }
  // A hook event of a session found outside the application, in the folder.
  Error Live(std::string_view native, std::string_view folder) {
    agents::Event ev = Ev("claude", native, "UserPromptSubmit", agents::kSignalWorking, clock_->Now());
    ev.cwd = std::string(folder);
    ev.transcriptPath = dir_.path() + "/t/" + std::string(native) + ".jsonl";
    return svc().HandleEvent(Context(), ev);
  }
  worktrees::testing::TempDir dir_;
};

// Where a row goes by one event, from its fenrow, the fenrow given by its
// tile, its origin and the event's signal.
TEST_F(PlacementTest, TargetTable) {
  Make();
  const std::string def = DefaultFenrow();  // the store's built-in "ungrouped"
  const std::string mine = Fenrow("Mine");
  const std::string given = Fenrow("Given");
  const std::string gone = Fenrow("Gone");
  ASSERT_OK(st_->Fenrows.Delete(Context(), gone));
  struct Case {
    std::string name;
    std::string has;  // the row's fenrow before
    std::string given, origin, signal;
    std::string want;  // empty: no fenrow
  };
  const std::vector<Case> cases = {
      {"has a fenrow: stays", mine, given, "managed", "working", mine},
      {"given", "", given, "external", "closed", given},
      {"given but deleted: the default", "", gone, "external", "working", def},
      {"managed: the default", "", "", "managed", "working", def},
      {"external and live: ungrouped", "", "", "external", "working", "ungrouped"},
      {"external, first seen as it ends: nowhere", "", "", "external", "closed", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "claude:p" + std::to_string(n++);
    Put(store::SessionRecord{.ID = id, .Agent = "claude", .NativeID = id.substr(7), .Origin = c.origin});
    if (!c.has.empty()) Member(id, c.has);
    agents::Event ev = Ev("claude", id.substr(7), "Stop", c.signal, T());
    ASSERT_OK(peer().assignFenrow(c.given, id, ev)) << c.name;
    EXPECT_EQ(Row(id).FenrowID, c.want) << c.name;
  }
}

// A session found outside the application in a linked worktree joins the
// fenrow whose sessions work there; its view shows the worktree and lists it
// under the main repository's project, made once.
TEST_F(PlacementTest, WorktreeJoinsItsFenrowAndShowsTheMainProject) {
  const std::string main = dir_.path() + "/repo", wt = dir_.path() + "/repo-feature";
  ASSERT_TRUE(worktrees::testing::MakeRepoWithWorktree(main, wt, "feature"));
  Make();
  const std::string team = Fenrow("Team");
  PutIn("claude:w0", team, wt, "working", T());

  ASSERT_OK(Live("w1", wt));
  EXPECT_EQ(Row("claude:w1").FenrowID, team);
  EXPECT_EQ(Logged("by=worktree").size(), 1u);
  SessionView v = em_->views("claude:w1").back();
  ASSERT_TRUE(v.worktree);
  EXPECT_EQ(v.worktree->path, wt);
  EXPECT_EQ(v.worktree->branch, "feature");
  EXPECT_EQ(v.worktree->mainRepo, main);
  EXPECT_EQ(v.worktree->projectId, std::optional<std::string>(Row("claude:w1").ProjectID));
  Result<std::vector<store::Project>> projects = st_->Projects.ListEvery(Context());
  ASSERT_OK(projects);
  auto mains = std::count_if(projects->begin(), projects->end(), [&](const store::Project& p) {
    return p.Path == main;
  });
  ASSERT_EQ(mains, 1);
  const auto mp = std::find_if(projects->begin(), projects->end(), [&](const store::Project& p) {
    return p.Path == main;
  });
  EXPECT_EQ(mp->Source, "discovered");
  EXPECT_EQ(v.projectId, std::optional<std::string>(mp->ID));

  // A second session there: the same main project, not made again.
  ASSERT_OK(Live("w2", wt));
  EXPECT_EQ(em_->views("claude:w2").back().projectId, std::optional<std::string>(mp->ID));
  projects = st_->Projects.ListEvery(Context());
  ASSERT_OK(projects);
  EXPECT_EQ(std::count_if(projects->begin(), projects->end(), [&](const store::Project& p) {
              return p.Path == main;
            }),
            1);

  // The main checkout is no linked worktree: ungrouped, its own project.
  ASSERT_OK(Live("m1", main));
  EXPECT_EQ(Row("claude:m1").FenrowID, "ungrouped");
  v = em_->views("claude:m1").back();
  EXPECT_FALSE(v.worktree);
  EXPECT_EQ(v.projectId, std::optional<std::string>(Row("claude:m1").ProjectID));

  // A fenrow given by the session's tile wins over the worktree.
  const std::string other = Fenrow("Other");
  Put(store::SessionRecord{.ID = "claude:g1", .Agent = "claude", .NativeID = "g1", .Origin = "managed",
                           .Cwd = wt});
  agents::Event ev = Ev("claude", "g1", "UserPromptSubmit", agents::kSignalWorking, T());
  ev.cwd = wt;
  ASSERT_OK(peer().assignFenrow(other, "claude:g1", ev));
  EXPECT_EQ(Row("claude:g1").FenrowID, other);

  // A session launched by another (found by its agent pid) joins the
  // launcher's fenrow before the worktree is asked.
  const std::string boss = Fenrow("Boss");
  Put(store::SessionRecord{.ID = "claude:b1", .Agent = "claude", .NativeID = "b1", .Status = "working",
                           .AgentPID = 300, .Cwd = main});
  Member("claude:b1", boss);
  ancestors_[500] = {300};
  ev = Ev("codex", "c1", "SessionStart", agents::kSignalComplete, T());
  ev.cwd = wt;
  ev.agentPid = 500;
  ASSERT_OK(svc().HandleEvent(Context(), ev));
  EXPECT_EQ(Row("codex:c1").FenrowID, boss);
}

// Which fenrow owns a worktree when several fenrows have sessions there.
TEST_F(PlacementTest, WorktreeFenrowTally) {
  const std::string main = dir_.path() + "/repo", wt = dir_.path() + "/repo-x";
  ASSERT_TRUE(worktrees::testing::MakeRepoWithWorktree(main, wt, "x"));
  Make();
  std::vector<std::string> ids = {Fenrow("A"), Fenrow("B")};
  std::sort(ids.begin(), ids.end());  // byte order: ids[0] wins a full tie
  const std::string lo = ids[0], hi = ids[1];
  struct Sess {
    std::string fenrow, status;
    Time activity;
  };
  struct Case {
    std::string name;
    std::vector<Sess> sessions;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one live each: the latest activity", {{lo, "working", T()}, {hi, "complete", T(kMinute)}}, hi},
      {"equal times: the lower id", {{hi, "working", T()}, {lo, "pending", T()}}, lo},
      {"live beats more closed", {{lo, "closed", T(kHour)}, {lo, "closed", T(kHour)}, {hi, "working", T()}}, hi},
      {"all closed: the most closed", {{hi, "closed", T(kHour)}, {lo, "closed", T()}, {lo, "closed", T()}}, lo},
      {"more live beats a later one", {{lo, "working", T()}, {lo, "working", T()}, {hi, "working", T(kHour)}}, lo},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::vector<std::string> made;
    for (const Sess& s : c.sessions) {
      made.push_back("claude:k" + std::to_string(n++));
      PutIn(made.back(), s.fenrow, wt, s.status, s.activity);
    }
    const std::string native = "new" + std::to_string(n++);
    ASSERT_OK(Live(native, wt)) << c.name;
    EXPECT_EQ(Row("claude:" + native).FenrowID, c.want) << c.name;
    made.push_back("claude:" + native);
    for (const std::string& id : made) ASSERT_OK(st_->Sessions.Delete(Context(), id));
  }
}

// Isolated worktrees the application made show as "fenrow" or "keplo".
TEST_F(PlacementTest, IsolatedWorktreeKinds) {
  const std::string main = dir_.path() + "/repo", wt = dir_.path() + "/iso";
  ASSERT_TRUE(worktrees::testing::MakeRepoWithWorktree(main, wt, "kp/iso"));
  for (bool fenrow : {true, false}) {
    Make(Options{.Isolated = [main, wt, fenrow](std::string_view folder) -> std::optional<IsolatedLink> {
      if (folder != wt) return std::nullopt;
      return IsolatedLink{.Root = wt, .MainRepo = main, .Branch = "kp/iso", .Fenrow = fenrow};
    }});
    ASSERT_OK(Live(fenrow ? "f1" : "k1", wt));
    SessionView v = em_->views(fenrow ? "claude:f1" : "claude:k1").back();
    ASSERT_TRUE(v.worktree);
    EXPECT_EQ(v.worktree->kind, fenrow ? "fenrow" : "keplo");
    EXPECT_EQ(v.worktree->mainRepo, main);
  }
}

}  // namespace
}  // namespace keplo::sessions
