#include "agents/claude/remote.h"

#include <gtest/gtest.h>

#include "agents/claude/controls.h"
#include "agents/fake_tile.h"
#include "base/testing.h"

namespace keplo::agents::claude {
namespace {

using agents::testing::FakeTile;
using Sent = FakeTile::Sent;

std::string Rule(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += "─";
  return s;
}

// A session screen: the rows above, the prompt box and the mode footer.
ScreenRows Session(ScreenRows above, std::string footer = "  ⏸ manual mode on") {
  ScreenRows rows = std::move(above);
  for (std::string r : {Rule(60), std::string("❯"), Rule(60), footer}) rows.push_back(r);
  return rows;
}

const std::string kLogo = " ▘▘   ▝▝    ~/project";

TEST(ScreenRemote, Table) {
  struct Case {
    const char* name;
    ScreenRows rows;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"footer mark", Session({"● hi"}, "  ⏸ manual mode on · /rc"), true},
      {"mark below the footer",
       [] {
         ScreenRows r = Session({"● hi"});
         r.push_back("   /rc");
         return r;
       }(),
       true},
      {"logo connecting", Session({kLogo + " · /rc connecting", "● hi"}), true},
      {"logo on", Session({kLogo + " · /rc", "● hi"}), true},
      {"logo without mark, 60 wide", Session({kLogo, "● hi"}), false},
      {"logo without mark, 59 wide",
       [] {
         ScreenRows r = {kLogo, "● hi", Rule(59), "❯", Rule(59), "  ⏸ manual mode on"};
         return r;
       }(),
       std::nullopt},
      {"59 wide, a transcript line decides",
       [] {
         ScreenRows r = {
             kLogo, "/remote-control is active · open the app", Rule(59), "❯", Rule(59), "  ⏸ manual mode on"};
         return r;
       }(),
       true},
      {"only the first logo row counts", Session({kLogo, kLogo + " · /rc"}), false},
      {"latest line: disconnected", Session({"/remote-control is active", "⎿  Remote Control disconnected."}), false},
      {"latest line: active", Session({"⎿  Remote Control disconnected.", "  /remote-control is active"}), true},
      {"nothing tells", Session({"● hi"}), std::nullopt},
      {"no footer", {"/remote-control is active", "something /rc"}, std::nullopt},
      {"footer fourth-last",
       [] {
         ScreenRows r = {"/remote-control is active", "  ⏸ manual mode on · /rc", "a", "b", "c"};
         return r;
       }(),
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ScreenRemote(c.rows), c.want) << c.name;
}

// The remote-control panel with the cursor on the given row.
ScreenRows Panel(std::string_view cursor_on) {
  ScreenRows rows = {"● hi", Rule(60), " Remote Control", ""};
  for (std::string_view item : {"Continue", "Show QR code", "Disconnect this session"}) {
    rows.push_back((item == cursor_on ? "❯ " : "  ") + std::string(item));
  }
  rows.push_back("");
  rows.push_back(std::string(kRemotePanelHint));
  return rows;
}

const Sent kTypeCommand{"type", "/remote-control"};
const Sent kUp{"keys", "\x1b[A"};
const Sent kEnterKey{"keys", "\r"};
const Sent kEsc{"keys", "\x1b"};

TEST(DriveRemote, AlreadyOnSendsNothing) {
  FakeTile tile(Session({"● hi"}, "  ⏸ manual mode on · /rc"));
  EXPECT_OK(driveRemote(tile, true));
  EXPECT_TRUE(tile.sent().empty());
  FakeTile off(Session({"⎿  Remote Control disconnected."}));
  EXPECT_OK(driveRemote(off, false));
  EXPECT_TRUE(off.sent().empty());
}

// Off but unknown: the first command turns it on, the second opens the
// panel, the cursor goes up twice and Enter disconnects.
TEST(DriveRemote, OffFromUnknown) {
  FakeTile tile(Session({"● hi"}));
  int typed = 0;
  tile.React([&](FakeTile& t, const Sent& s) {
    if (s == kTypeCommand) {
      t.Then(++typed == 1 ? Session({"● hi", "/remote-control is active"}) : Panel("Continue"));
    } else if (s == kUp) {
      t.Then(Panel(t.Rows() == Panel("Continue") ? "Show QR code" : "Disconnect this session"));
    } else if (s == kEnterKey) {
      t.Then(Session({"/remote-control is active", "⎿  Remote Control disconnected."}));
    }
  });
  ASSERT_OK(driveRemote(tile, false));
  EXPECT_EQ(tile.sent(), (std::vector<Sent>{kTypeCommand, kTypeCommand, kUp, kUp, kEnterKey}));
  // Every wait used the default limits: reply, reply, cursor, cursor, reply.
  using std::chrono::seconds;
  EXPECT_EQ(tile.waits(),
            (std::vector<std::chrono::nanoseconds>{seconds(10), seconds(10), seconds(3), seconds(3), seconds(10)}));
}

TEST(DriveRemote, OnFromUnknown) {
  FakeTile tile(Session({"● hi"}));
  tile.React([](FakeTile& t, const Sent&) { t.Then(Session({"/remote-control is active"})); });
  ASSERT_OK(driveRemote(tile, true));
  EXPECT_EQ(tile.sent(), std::vector<Sent>{kTypeCommand});
}

// On but unknown, asked for on: the command opens the panel, Escape closes it.
TEST(DriveRemote, PanelClosedWhenAlreadyOn) {
  FakeTile tile(Session({"● hi"}));
  tile.React([](FakeTile& t, const Sent& s) {
    if (s == kTypeCommand) t.Then(Panel("Continue"));
    if (s == kEsc) t.Then(Session({"● hi"}));
  });
  ASSERT_OK(driveRemote(tile, true));
  EXPECT_EQ(tile.sent(), (std::vector<Sent>{kTypeCommand, kEsc}));
}

TEST(DriveRemote, Failures) {
  struct Case {
    const char* name;
    bool want;
    FakeTile::Reaction react;
    std::string error;
    std::vector<Sent> sent;
  };
  const std::string tail = ": agents: unsupported by this agent";
  const Case cases[] = {
      {"no reply",
       true,
       nullptr,
       "claude: remote control: no reply to /remote-control on screen" + tail,
       {kTypeCommand}},
      {"panel stays open",
       true,
       [](FakeTile& t, const Sent& s) {
         if (s == kTypeCommand) t.Then(Panel("Continue"));
       },
       "claude: remote control: the panel did not close" + tail,
       {kTypeCommand, kEsc}},
      {"cursor stuck",
       false,
       [](FakeTile& t, const Sent& s) {
         if (s == kTypeCommand) t.Then(Panel("Continue"));
       },
       "claude: remote control: the panel's cursor did not move" + tail,
       {kTypeCommand, kUp, kEsc}},
      {"never disconnected",
       false,
       [](FakeTile& t, const Sent& s) {
         if (s == kTypeCommand) t.Then(Panel("Continue"));
         if (s == kUp) t.Then(Panel(t.Rows() == Panel("Continue") ? "Show QR code" : "Disconnect this session"));
       },
       "claude: remote control: no \"⎿  Remote Control disconnected.\" on screen" + tail,
       {kTypeCommand, kUp, kUp, kEnterKey}},
  };
  for (const Case& c : cases) {
    FakeTile tile(Session({"● hi"}));
    tile.React(c.react);
    Error err =
        driveRemote(tile, c.want, {.reply = std::chrono::milliseconds(5), .cursor = std::chrono::milliseconds(2)});
    EXPECT_EQ(err.message(), c.error) << c.name;
    EXPECT_TRUE(Is(err, ErrUnsupported)) << c.name;
    EXPECT_EQ(tile.sent(), c.sent) << c.name;
    for (std::chrono::nanoseconds w : tile.waits()) {
      EXPECT_LE(w, std::chrono::milliseconds(5)) << c.name << ": the injected limits are used";
    }
  }
}

TEST(DriveRemote, TileErrorsComeBackUnchanged) {
  const Error boom = Error::New("tile: write: broken pipe");
  FakeTile tile(Session({"● hi"}));
  tile.FailType(boom);
  Error err = driveRemote(tile, true);
  EXPECT_TRUE(Is(err, boom));
  EXPECT_FALSE(Is(err, ErrUnsupported));

  FakeTile keys(Session({"● hi"}));
  keys.React([](FakeTile& t, const Sent& s) {
    if (s == kTypeCommand) t.Then(Panel("Continue"));
  });
  keys.FailKeys(boom);
  EXPECT_TRUE(Is(driveRemote(keys, true), boom));
}

TEST(DriveControl, OnlyRemoteIsDriven) {
  FakeTile tile(Session({"● hi"}));
  for (std::string_view control : {"model", "mode", "effort", "ultracode", "rename"}) {
    Result<bool> handled = DriveControl(tile, control, "on");
    ASSERT_OK(handled);
    EXPECT_FALSE(*handled) << control;
  }
  EXPECT_TRUE(tile.sent().empty());

  tile.React([](FakeTile& t, const Sent&) { t.Then(Session({"/remote-control is active"})); });
  Result<bool> handled = DriveControl(tile, "remote", "on");
  ASSERT_OK(handled);
  EXPECT_TRUE(*handled);
  EXPECT_EQ(tile.sent(), std::vector<Sent>{kTypeCommand});

  // Any value but "on" means off; a failed drive is still handled.
  FakeTile stuck(Session({"/remote-control is active"}));
  Result<bool> off = DriveControl(stuck, "remote", "yes", {.reply = std::chrono::milliseconds(1)});
  ASSERT_FALSE(off);
  EXPECT_TRUE(Is(off.error(), ErrUnsupported));
  EXPECT_EQ(stuck.sent(), std::vector<Sent>{kTypeCommand});
}

}  // namespace
}  // namespace keplo::agents::claude
