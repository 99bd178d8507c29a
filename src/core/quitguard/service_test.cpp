#include "core/quitguard/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing.h"
#include "core/contract/errors.h"

namespace keplo::core::quitguard {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

contract::SessionView quitView(std::string id, std::string status, std::string badge, bool tile = true) {
  contract::SessionView v;
  v.id = std::move(id);
  v.agent = "claude";
  v.status = std::move(status);
  v.badge.kind = std::move(badge);
  if (tile) v.tileId = "tile-" + v.id;
  return v;
}

contract::BackgroundTaskView quitTask(std::string kind, std::string status) {
  contract::BackgroundTaskView t;
  t.kind = std::move(kind);
  t.status = std::move(status);
  return t;
}

// A guard over scripted sessions, a fake clock, and a window and page that
// record what they were asked.
struct quitHarness {
  quitHarness() {
    Neighbours n;
    n.liveSessions = [this]() -> Result<std::vector<contract::SessionView>> { return sessions; };
    n.openTransactions = [this] { return consoles; };
    n.readyUpdateVersion = [this] { return readyVersion; };
    n.updateWaiting = [this] { return !readyVersion.empty(); };
    n.installUpdate = [this] {
      did.push_back("install");
      return installErr;
    };
    n.showWindow = [this] { did.push_back("show"); };
    n.quit = [this] { did.push_back("quit"); };
    n.emit = [this](const contract::QuitRequest& r) {
      did.push_back("emit");
      asked.push_back(r);
    };
    n.clock = clock;
    n.log = [this](std::string_view l) { lines.emplace_back(l); };
    guard = std::make_unique<Service>(n);
  }
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::vector<contract::SessionView> sessions;
  std::vector<contract::QuitDbConsole> consoles;
  std::string readyVersion;
  Error installErr;
  std::vector<std::string> did, lines;
  std::vector<contract::QuitRequest> asked;
  std::unique_ptr<Service> guard;
};

TEST(QuitGuard, WhatHoldsAQuit) {
  auto background = [](contract::SessionView v) {
    v.badge.reason = "background";
    v.backgroundTasks.push_back(quitTask("shell", "running"));
    return v;
  };
  struct Case {
    std::string name;
    std::vector<contract::SessionView> sessions;
    bool held;
    std::vector<std::string> listed;  // "id process"
  };
  contract::SessionView with_mcp = background(quitView("c", "complete", "running"));
  with_mcp.backgroundTasks.push_back(quitTask("mcp", "running"));
  std::vector<Case> cases = {
      {"nothing busy", {quitView("a", "complete", "done"), quitView("b", "closed", "idle")}, false, {}},
      {"pending in a tile", {quitView("a", "pending", "waiting")}, true, {"a false"}},
      {"working without a tile", {quitView("a", "working", "running", false)}, false, {}},
      {"complete, running for a shell", {background(quitView("a", "complete", "running"))}, true, {"a true"}},
      {"idle with a shell still running", {background(quitView("a", "complete", "idle"))}, true, {"a true"}},
      {"an MCP call runs too", {with_mcp}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quitHarness h;
    h.sessions = c.sessions;
    EXPECT_EQ(h.guard->BlockQuit(), c.held);
    std::vector<std::string> listed;
    for (const contract::QuitSession& s : h.guard->busySessions()) {
      listed.push_back(s.id + (s.process ? " true" : " false"));
    }
    EXPECT_EQ(listed, c.listed);
    if (!c.held) {
      EXPECT_THAT(h.did, IsEmpty());
      EXPECT_THAT(h.lines, IsEmpty());
      continue;
    }
    EXPECT_THAT(h.did, ElementsAre("show", "emit"));
    ASSERT_EQ(h.asked.size(), 1u);
    EXPECT_EQ(h.asked[0].sessions.size(), 1u);
    EXPECT_THAT(h.lines, ElementsAre("quit: 1 sessions in tiles work or wait, 0 editors have unsaved changes, 0 "
                                     "database transactions are open; asking first"));
  }
}

TEST(QuitGuard, AgentsWorking) {
  struct Case {
    std::string name;
    contract::SessionView v;
    bool working;
  };
  contract::SessionView shell = quitView("a", "complete", "done");
  shell.backgroundTasks.push_back(quitTask("shell", "running"));
  std::vector<Case> cases = {
      {"working", quitView("a", "working", "running"), true},
      {"pending does not count", quitView("a", "pending", "waiting"), false},
      {"running badge", quitView("a", "complete", "running"), true},
      {"done with a shell", shell, true},
      {"working without a tile", quitView("a", "working", "running", false), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quitHarness h;
    h.sessions = {c.v};
    EXPECT_EQ(h.guard->agentsWorking(), c.working);
  }
}

TEST(QuitGuard, ASecondAttemptWithinTheWindowQuits) {
  quitHarness h;
  h.sessions = {quitView("a", "working", "running")};
  EXPECT_TRUE(h.guard->BlockQuit());
  h.clock->Advance(20 * kSecond);
  EXPECT_TRUE(h.guard->BlockQuit());  // too late: asked again
  h.clock->Advance(10 * kSecond);
  EXPECT_FALSE(h.guard->BlockQuit());
  EXPECT_EQ(h.lines.back(), "quit: asked again within 15s; quitting without an answer");
  EXPECT_EQ(h.asked.size(), 2u);
  // Confirmed from now on: every quit goes through.
  EXPECT_FALSE(h.guard->BlockQuit());
  EXPECT_FALSE(h.guard->askBeforeUpdate());
}

TEST(QuitGuard, UnsavedEditors) {
  quitHarness h;
  ASSERT_OK(h.guard->SetUnsavedEditors({{.projectId = "p", .path = "a.go"}}));
  Error err = h.guard->SetUnsavedEditors({{.projectId = "p", .path = "b.go"}, {.projectId = "p", .path = ""}});
  EXPECT_EQ(err.String(), "invalid_argument: an unsaved editor needs a project and a path");
  ASSERT_EQ(h.guard->unsavedEditors().size(), 1u);
  EXPECT_EQ(h.guard->unsavedEditors()[0].path, "a.go");
  EXPECT_TRUE(h.guard->BlockQuit());
  ASSERT_EQ(h.asked.size(), 1u);
  EXPECT_EQ(h.asked[0].editors.size(), 1u);
  ASSERT_OK(h.guard->SetUnsavedEditors({}));
  EXPECT_THAT(h.guard->unsavedEditors(), IsEmpty());
  EXPECT_EQ(h.lines.back(), "quit: 0 editors have unsaved changes");
}

TEST(QuitGuard, UpdateRestartAsksOnlyForUnsavedEditors) {
  quitHarness h;
  h.readyVersion = "1.4.0";
  h.sessions = {quitView("a", "working", "running")};
  h.consoles = {{.consoleId = "c1", .statements = 2}};
  // A working session and an open transaction do not hold an update.
  EXPECT_FALSE(h.guard->askBeforeUpdate());
  ASSERT_OK(h.guard->SetUnsavedEditors({{.projectId = "p", .path = "a.go"}}));
  EXPECT_TRUE(h.guard->askBeforeUpdate());
  ASSERT_EQ(h.asked.size(), 1u);
  EXPECT_EQ(h.asked[0].updateVersion, "1.4.0");
  EXPECT_EQ(h.asked[0].dbConsoles.size(), 1u);
  EXPECT_EQ(h.lines.back(), "update: 1 editors have unsaved changes; asking first");
  // The user agrees: the update installs instead of a plain quit.
  h.did.clear();
  h.guard->ConfirmQuit();
  EXPECT_THAT(h.did, ElementsAre("install"));
}

TEST(QuitGuard, AFailedUpdateInstallStillQuits) {
  quitHarness h;
  h.readyVersion = "1.4.0";
  h.installErr = Error::New("signature mismatch");
  ASSERT_OK(h.guard->SetUnsavedEditors({{.projectId = "p", .path = "a.go"}}));
  ASSERT_TRUE(h.guard->askBeforeUpdate());
  h.did.clear();
  h.guard->ConfirmQuit();
  EXPECT_THAT(h.did, ElementsAre("install", "quit"));
  EXPECT_EQ(h.lines.back(), "quit: the update did not restart; quitting: signature mismatch");
}

TEST(QuitGuard, APlainQuitAttemptClearsTheUpdateRestart) {
  quitHarness h;
  h.readyVersion = "1.4.0";
  ASSERT_OK(h.guard->SetUnsavedEditors({{.projectId = "p", .path = "a.go"}}));
  ASSERT_TRUE(h.guard->askBeforeUpdate());
  EXPECT_TRUE(h.guard->BlockQuit());
  h.did.clear();
  h.guard->ConfirmQuit();
  EXPECT_THAT(h.did, ElementsAre("quit"));
}

}  // namespace
}  // namespace keplo::core::quitguard
