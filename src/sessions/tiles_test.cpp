// Tiles bound to sessions: the end of a tile's process, reopening in a live
// tile, and the screen-pending state of agents whose approvals show only on
// their screen.
#include <gtest/gtest.h>

#include "sessions/testfixture.h"

namespace keplo::sessions {
namespace {

using Rows = std::vector<std::string>;

const Rows kDialog = {"Run ls?", "> 1. Yes", "  2. No", ""};
const Rows kClear = {"$ ls", "a b", "", ""};

class TilesTest : public ServiceTest {
 protected:
  void SetUp() override {
    Make(Options{.TurnEndGrace = -kSecond});
    claude_->SetCaps(agents::Capabilities{.PendingFromPTY = true});
    claude_->SetDetects(true);
  }

  // Tile t1 paired with claude:one, whose row has the given status.
  void Paired(std::string_view status) {
    ASSERT_OK(svc().StartManaged(Context(), ManagedStart{.TileID = "t1", .Agent = "claude"}));
    agents::Event e = Ev("claude", "one", "SessionStart", "complete", clock_->Now());
    e.tileId = "t1";
    e.agentPid = 100;
    ASSERT_OK(svc().HandleEvent(Context(), e));
    ASSERT_EQ(svc().TileSession("t1"), "claude:one");
    store::Session row = Row("claude:one");
    row.Status = std::string(status);
    ASSERT_OK(st_->Sessions.Upsert(Context(), row));
    em_->clear();
  }

  void Screen(const Rows& rows, bool typed = false) { svc().PtyScreen(Context(), "t1", rows, typed); }
};

TEST(DialogOnScreenTest, FindsTheDialogUnderBlankRowsAndAboveLaterOutput) {
  ScriptedAdapter::ScreenDetector det;
  struct Case {
    const char* name;
    Rows rows;
    bool want;
  };
  const Case cases[] = {
      {"bottom row", {"Run ls?", "> 1. Yes"}, true},
      {"blank rows below", {"Run ls?", "> 1. Yes", "", "   ", "\x1b[0m \t", "\xc2\xa0\xe3\x80\x80"}, true},
      {"later output below", {"Run ls?", "> 1. Yes", "  2. No", "(esc to cancel)"}, true},
      {"no dialog", {"$ ls", "a b", ""}, false},
      {"empty screen", {}, false},
      {"only blank rows", {"", " ", "\x1b[2K"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(dialogOnScreen(det, c.rows), c.want) << c.name;
}

TEST_F(TilesTest, ProcessEndClosesTheSessionWithItsCode) {
  Paired("working");
  ASSERT_OK(svc().PtyExited(Context(), "t1", 1, false));
  store::Session row = Row("claude:one");
  EXPECT_EQ(row.Status, "closed");
  ASSERT_TRUE(row.ExitCode.has_value());
  EXPECT_EQ(*row.ExitCode, 1);
  EXPECT_FALSE(row.ClosedByUser);
  EXPECT_EQ(row.StatusSource, "process");
  EXPECT_FALSE(row.EndedAt.IsZero());
  ASSERT_EQ(em_->views("claude:one").size(), 1u);
  EXPECT_EQ(svc().TileSession("t1"), "");
  // A second end of the same tile is unknown: no error, nothing changes.
  ASSERT_OK(svc().PtyExited(Context(), "t1", 2, false));
  EXPECT_EQ(*Row("claude:one").ExitCode, 1);
}

TEST_F(TilesTest, ClosedByTheUserShowsNoError) {
  Paired("working");
  ASSERT_OK(svc().PtyExited(Context(), "t1", 1, true));
  store::Session row = Row("claude:one");
  EXPECT_EQ(row.Status, "closed");
  EXPECT_TRUE(row.ClosedByUser);
  EXPECT_EQ(*row.ExitCode, 1);
  std::vector<SessionView> v = em_->views("claude:one");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_NE(v[0].badge.kind, "error");
}

TEST_F(TilesTest, MissingRowIsNoErrorAndTheFenrowIsKept) {
  ASSERT_OK(svc().StartManaged(Context(), ManagedStart{.TileID = "t0", .Agent = "claude"}));
  ASSERT_OK(st_->Sessions.Delete(Context(), "claude:tile-t0"));
  ASSERT_OK(svc().PtyExited(Context(), "t0", 0, false));
  EXPECT_FALSE(Exists("claude:tile-t0"));
  EXPECT_EQ(peer().endedTiles().count("t0"), 0u);  // in no fenrow

  const std::string fenrow = Fenrow("Work");
  ASSERT_OK(svc().StartManaged(Context(), ManagedStart{.TileID = "t1", .Agent = "claude", .FenrowID = fenrow}));
  ASSERT_OK(svc().PtyExited(Context(), "t1", 0, false));
  EXPECT_EQ(peer().endedTiles().at("t1"), fenrow);
  EXPECT_EQ(Row("claude:tile-t1").Status, "closed");

  // The table of ended tiles is emptied when full.
  for (int i = 0; i < 1023; ++i) peer().endedTiles()["old" + std::to_string(i)] = fenrow;
  ASSERT_EQ(peer().endedTiles().size(), 1024u);
  ASSERT_OK(svc().StartManaged(Context(), ManagedStart{.TileID = "t2", .Agent = "claude", .FenrowID = fenrow}));
  ASSERT_OK(svc().PtyExited(Context(), "t2", 0, false));
  EXPECT_EQ(peer().endedTiles().size(), 1u);
  EXPECT_EQ(peer().endedTiles().at("t2"), fenrow);
}

TEST_F(TilesTest, LiveTileOfReopensAClosedSessionStillRunningThere) {
  Paired("working");
  std::optional<std::string> tile = svc().LiveTileOf(Context(), "claude:one");
  ASSERT_TRUE(tile.has_value());
  EXPECT_EQ(*tile, "t1");
  EXPECT_EQ(Row("claude:one").Status, "working");  // not closed: unchanged
  EXPECT_TRUE(em_->views("claude:one").empty());

  store::Session row = Row("claude:one");
  row.Status = "closed";
  row.ClosedByUser = true;
  row.EndedAt = clock_->Now();
  row.ExitCode = 0;
  row.TileID.clear();
  ASSERT_OK(st_->Sessions.Upsert(Context(), row));
  tile = svc().LiveTileOf(Context(), "claude:one");
  ASSERT_TRUE(tile.has_value());
  row = Row("claude:one");
  EXPECT_EQ(row.Status, "complete");
  EXPECT_FALSE(row.ClosedByUser);
  EXPECT_TRUE(row.EndedAt.IsZero());
  EXPECT_EQ(row.TileID, "t1");
  EXPECT_EQ(peer().live().at("claude:one"), "alive");
  EXPECT_EQ(em_->views("claude:one").size(), 1u);

  EXPECT_FALSE(svc().LiveTileOf(Context(), "claude:other").has_value());
  // An unpaired tile answers for its provisional record.
  ASSERT_OK(svc().StartManaged(Context(), ManagedStart{.TileID = "t2", .Agent = "claude"}));
  EXPECT_EQ(svc().LiveTileOf(Context(), "claude:tile-t2").value_or(""), "t2");
}

TEST_F(TilesTest, DialogRaisesAndTwoSecondsWithoutItRestore) {
  struct Case {
    const char* status;
    const char* before;  // the stored status to restore
    const char* restored;
  };
  for (Case c : {Case{"working", "working", "working"}, Case{"complete", "complete", "complete"},
                 Case{"complete", "", "working"}}) {
    SCOPED_TRACE(std::string(c.status) + "/" + c.before);
    SetUp();
    Paired(c.status);
    Screen(kDialog);
    store::Session row = Row("claude:one");
    EXPECT_EQ(row.Status, "pending");
    EXPECT_EQ(row.StatusSource, "pty");
    EXPECT_EQ(row.PendingKind, "approval");
    EXPECT_EQ(row.StatusBeforePTY, c.status);
    EXPECT_EQ(em_->views("claude:one").size(), 1u);
    row.StatusBeforePTY = c.before;
    ASSERT_OK(st_->Sessions.Upsert(Context(), row));

    Screen(kClear);  // gone: the re-check is armed
    Advance(std::chrono::milliseconds(1999));
    EXPECT_EQ(Row("claude:one").Status, "pending");
    Advance(std::chrono::milliseconds(1));
    row = Row("claude:one");
    EXPECT_EQ(row.Status, c.restored);
    EXPECT_EQ(row.StatusSource, "hook");
    EXPECT_EQ(row.PendingKind, "");
    EXPECT_EQ(row.StatusBeforePTY, "");
    EXPECT_EQ(em_->views("claude:one").size(), 2u);
    ASSERT_OK(svc().PtyExited(Context(), "t1", 0, true));
    ASSERT_OK(st_->Sessions.Delete(Context(), "claude:one"));
  }
}

TEST_F(TilesTest, FlickerKeepsPendingAndCancelsTheRecheck) {
  Paired("working");
  Screen(kDialog);
  Screen(kClear);
  Advance(std::chrono::seconds(1));
  Screen(kDialog);  // back within 2 s
  Advance(std::chrono::seconds(5));
  EXPECT_EQ(Row("claude:one").Status, "pending");
  // Gone again: a fresh 2 s count, also met by a later observation.
  Screen(kClear);
  Advance(std::chrono::seconds(1));
  Screen(kClear);
  EXPECT_EQ(Row("claude:one").Status, "pending");
  Advance(std::chrono::seconds(1));
  EXPECT_EQ(Row("claude:one").Status, "working");
}

TEST_F(TilesTest, TypingRestoresAtOnce) {
  Paired("working");
  Screen(kDialog);
  Screen(kClear, /*typed=*/true);
  EXPECT_EQ(Row("claude:one").Status, "working");
  Screen(kDialog);  // re-armed by the clear screen: raised again
  EXPECT_EQ(Row("claude:one").Status, "pending");

  // Typing with the dialog still shown restores without re-arming.
  Screen(kDialog, /*typed=*/true);
  EXPECT_EQ(Row("claude:one").Status, "working");
  Screen(kDialog);
  EXPECT_EQ(Row("claude:one").Status, "working");
  Screen(kClear);
  Screen(kDialog);
  EXPECT_EQ(Row("claude:one").Status, "pending");
}

TEST_F(TilesTest, HookSettleDisarmsAndForeignRowsStayUntouched) {
  Paired("working");
  Screen(kDialog);
  // A hook answered it: the row is the hook's, the dialog still shown.
  store::Session row = Row("claude:one");
  row.Status = "working";
  row.StatusSource = "hook";
  row.PendingKind.clear();
  ASSERT_OK(st_->Sessions.Upsert(Context(), row));
  peer().clearedByHook("t1");
  Screen(kDialog);
  Advance(std::chrono::seconds(3));
  EXPECT_EQ(Row("claude:one").Status, "working");
  EXPECT_EQ(Row("claude:one").StatusSource, "hook");

  // Closed and already pending rows change nothing.
  for (const char* status : {"closed", "pending"}) {
    Screen(kClear);
    row = Row("claude:one");
    row.Status = status;
    row.StatusSource = "hook";
    ASSERT_OK(st_->Sessions.Upsert(Context(), row));
    em_->clear();
    Screen(kDialog);
    EXPECT_EQ(Row("claude:one").Status, status);
    EXPECT_EQ(Row("claude:one").StatusSource, "hook");
    EXPECT_TRUE(em_->views("claude:one").empty());
  }
}

TEST_F(TilesTest, NoStateWithoutScreenDetectionOrPairing) {
  Paired("working");
  claude_->SetDetects(false);
  Screen(kDialog);
  EXPECT_EQ(Row("claude:one").Status, "working");
  EXPECT_FALSE(peer().hasPty("t1"));  // asked again next time
  claude_->SetDetects(true);
  Screen(kDialog);
  EXPECT_EQ(Row("claude:one").Status, "pending");
  svc().PtyScreen(Context(), "unknown", kDialog, false);
  EXPECT_FALSE(peer().hasPty("unknown"));
  // The end of the process drops the state and stops its timer.
  Screen(kClear);
  ASSERT_OK(svc().PtyExited(Context(), "t1", 0, false));
  EXPECT_FALSE(peer().hasPty("t1"));
  Advance(std::chrono::seconds(5));
  EXPECT_EQ(Row("claude:one").Status, "closed");
}

}  // namespace
}  // namespace keplo::sessions
