#include "core/agentswitches/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agents/agy/install.h"
#include "agents/claude/adapter.h"
#include "agents/codex/install.h"
#include "agents/hookinstall/fake_records.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"
#include "core/contract/errors.h"

namespace keplo::core::agentswitches {
namespace {

// An approval installer standing in for an agent whose adapter is not in
// this build: records what it was asked and can be told to fail.
class switchesFakeInstaller final : public agents::HookInstaller {
 public:
  Result<agents::InstallReport> Install(std::string_view exe) override {
    calls.push_back("install " + std::string(exe));
    if (fail) return Fail(Error::New("disk full"));
    state = agents::kHookInstalled;
    return agents::InstallReport{.Changed = true};
  }
  Result<agents::HookStatus> Status() override {
    agents::HookStatus st;
    st.State = state;
    return st;
  }
  Error Uninstall() override {
    calls.push_back("uninstall");
    state = agents::kHookNotInstalled;
    return {};
  }
  std::vector<std::string> calls;
  std::string state = std::string(agents::kHookNotInstalled);
  bool fail = false;
};

// A temporary HOME with Claude Code's real installers, the real ordinary
// hook installer of codex, the Antigravity relay installer, and stand-in
// approval installers for copilot and codex.
struct switchesHome {
  switchesHome() {
    EXPECT_OK(tmp);
    home = tmp.Join("home");
    EXPECT_OK(MkdirAll(home, 0700));
    exe = tmp.Join("keplo");
    EXPECT_OK(WriteFileAtomic(exe, "#!/bin/sh\n", 0755));
    link = tmp.Join("keplo-link");
    EXPECT_EQ(::symlink(exe.c_str(), link.c_str()), 0);
    opts.Home = home;
    opts.Getenv = [](std::string_view) { return std::string(); };
    opts.Records = std::make_shared<agents::hookinstall::testing::FakeRecords>();
    claude.HookOptions = opts;
    codexHooks = agents::codex::Installer(opts);
    agyRelay = agents::agy::Statusline(opts);
  }

  Service make() {
    Neighbours n;
    n.statusline = [this](std::string_view agent) -> std::shared_ptr<agents::HookInstaller> {
      if (agent == "claude") return claude.Statusline();
      if (agent == "agy") return agyRelay;
      return nullptr;
    };
    n.approvals = [this](std::string_view agent) -> std::shared_ptr<agents::HookInstaller> {
      if (agent == "claude") return claude.Approvals();
      if (agent == "copilot") return copilot;
      if (agent == "codex") return codex;
      return nullptr;
    };
    n.hooks = [this](std::string_view agent) -> std::shared_ptr<agents::HookInstaller> {
      if (agent == "codex") return codexHooks;
      return nullptr;  // copilot: its hooks are not in place
    };
    n.executable = [this]() -> Result<std::string> { return executable; };
    n.getenv = [this](std::string_view name) { return name == "APPIMAGE" ? appimage : std::string(); };
    n.refreshHealth = [this](std::string_view agent) { refreshed.emplace_back(agent); };
    n.log = [this](std::string_view line) { lines.emplace_back(line); };
    return Service(n);
  }

  std::string claudeSettings() { return ReadFile(path::Join(home, ".claude/settings.json")).value_or(""); }

  ScopedTempDir tmp;
  std::string home, exe, link, executable, appimage;
  agents::hookinstall::Options opts;
  agents::claude::Adapter claude;
  std::shared_ptr<agents::HookInstaller> codexHooks, agyRelay;
  std::shared_ptr<switchesFakeInstaller> copilot = std::make_shared<switchesFakeInstaller>();
  std::shared_ptr<switchesFakeInstaller> codex = std::make_shared<switchesFakeInstaller>();
  std::vector<std::string> refreshed, lines;
};

TEST(AppBinary, ResolvesLinksAndRefusesTemporaryCopies) {
  switchesHome h;
  const GetenvFunc none = [](std::string_view) { return std::string(); };
  const GetenvFunc image = [&](std::string_view n) { return n == "APPIMAGE" ? h.exe : std::string(); };
  struct Case {
    std::string name;
    Result<std::string> exe;
    GetenvFunc env;
    std::string want;  // a path, or the page code of the refusal
  };
  std::vector<Case> cases = {
      {"link resolved", h.link, none, h.exe},
      {"missing file kept as given", std::string("/nowhere/keplo"), none, "/nowhere/keplo"},
      {"translocated copy", std::string("/private/var/folders/x/AppTranslocation/A/Keplo.app/keplo"), none,
       "app_translocated"},
      {"AppImage mount with $APPIMAGE", std::string("/tmp/.mount_KeploX1/usr/bin/keplo"), image, h.exe},
      {"AppImage mount without $APPIMAGE", std::string("/tmp/.mount_KeploX1/usr/bin/keplo"), none,
       "app_translocated"},
      {"AppImage mount with a $APPIMAGE that does not exist", std::string("/tmp/.mount_KeploX1/usr/bin/keplo"),
       [](std::string_view n) { return n == "APPIMAGE" ? std::string("/nowhere/Keplo.AppImage") : std::string(); },
       "app_translocated"},
      {"executable unknown", Fail(Error::New("no /proc")), none, "internal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = appBinaryFrom(c.exe, c.env);
    if (c.want.starts_with("/")) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(contract::CodeOf(got.error()), c.want);
    }
  }
  EXPECT_EQ(appBinaryFrom(Fail(Error::New("no /proc")), none).error().String(), "internal: app binary: no /proc");
}

TEST(Relays, InstallPointsAtTheRealExecutableAndRefreshesHealth) {
  switchesHome h;
  h.executable = h.link;
  Service s = h.make();
  EXPECT_FALSE(s.statuslineInstalled());
  ASSERT_OK(s.setStatusline(true));
  EXPECT_TRUE(s.statuslineInstalled());
  EXPECT_NE(h.claudeSettings().find(h.exe), std::string::npos);
  EXPECT_EQ(h.claudeSettings().find(h.link), std::string::npos);
  ASSERT_OK(s.setAgyStatusline(true));
  EXPECT_TRUE(s.agyStatuslineInstalled());
  ASSERT_OK(s.setStatusline(false));
  EXPECT_FALSE(s.statuslineInstalled());
  EXPECT_EQ(h.refreshed, (std::vector<std::string>{"claude", "agy", "claude"}));
}

TEST(Relays, TranslocatedExecutableWritesNothingButStillRefreshes) {
  switchesHome h;
  h.executable = "/Volumes/x/AppTranslocation/1/Keplo.app/Contents/MacOS/keplo";
  Service s = h.make();
  Error err = s.setStatusline(true);
  EXPECT_EQ(contract::CodeOf(err), "app_translocated");
  EXPECT_EQ(h.claudeSettings(), "");
  EXPECT_FALSE(s.statuslineInstalled());
  EXPECT_EQ(h.refreshed, std::vector<std::string>{"claude"});
}

TEST(Relays, StatusErrorIsLoggedAndReadsAsNotInstalled) {
  switchesHome h;
  h.executable = h.exe;
  ASSERT_OK(MkdirAll(path::Join(h.home, ".claude"), 0700));
  ASSERT_OK(WriteFileAtomic(path::Join(h.home, ".claude/settings.json"), "{not json", 0600));
  Service s = h.make();
  EXPECT_FALSE(s.statuslineInstalled());
  EXPECT_FALSE(s.approvalsInstalledFor("claude"));
  ASSERT_EQ(h.lines.size(), 2u);
  EXPECT_TRUE(h.lines[0].starts_with("core: statusline status: ")) << h.lines[0];
  EXPECT_TRUE(h.lines[1].starts_with("core: approvals hook status claude: ")) << h.lines[1];
  // An agent without an approval hook: false and no line.
  EXPECT_FALSE(s.approvalsInstalledFor("cursor"));
  EXPECT_EQ(h.lines.size(), 2u);
}

TEST(Approvals, OnOnlyWhereTheOrdinaryHooksAreInPlace) {
  switchesHome h;
  h.executable = h.exe;
  Service s = h.make();
  // Neither codex nor copilot has its hooks: only claude changes.
  ASSERT_OK(s.setApprovals(true));
  EXPECT_TRUE(s.approvalsInstalledFor("claude"));
  EXPECT_TRUE(h.copilot->calls.empty());
  EXPECT_TRUE(h.codex->calls.empty());
  EXPECT_EQ(h.refreshed, std::vector<std::string>{"claude"});
  // codex's hooks installed in its real file: now codex is visited too.
  ASSERT_OK(h.codexHooks->Install(h.exe));
  ASSERT_OK(s.setApprovals(true));
  EXPECT_TRUE(h.copilot->calls.empty());
  EXPECT_EQ(h.codex->calls, std::vector<std::string>{"install " + h.exe});
}

TEST(Approvals, OffVisitsAllAndRemovesOnlyWhatIsInstalled) {
  switchesHome h;
  h.executable = h.exe;
  Service s = h.make();
  h.codex->state = std::string(agents::kHookModified);  // edited by the user: still installed
  EXPECT_TRUE(s.anyApprovalsInstalled());
  ASSERT_OK(s.setApprovals(false));
  EXPECT_TRUE(h.copilot->calls.empty());
  EXPECT_EQ(h.codex->calls, std::vector<std::string>{"uninstall"});
  EXPECT_EQ(h.refreshed, (std::vector<std::string>{"claude", "copilot", "codex"}));
  EXPECT_FALSE(s.anyApprovalsInstalled());
}

TEST(Approvals, FirstFailureStopsAndEarlierAgentsStayChanged) {
  switchesHome h;
  h.executable = h.exe;
  Service s = h.make();
  // Every agent's ordinary hooks in place; copilot's install fails.
  ASSERT_OK(h.codexHooks->Install(h.exe));
  auto hooks = std::make_shared<switchesFakeInstaller>();
  hooks->state = std::string(agents::kHookInstalled);
  Service all = [&] {
    switchesHome& hh = h;
    Neighbours m;
    m.statusline = [&](std::string_view) { return nullptr; };
    m.approvals = [&](std::string_view agent) -> std::shared_ptr<agents::HookInstaller> {
      if (agent == "claude") return hh.claude.Approvals();
      if (agent == "copilot") return hh.copilot;
      return hh.codex;
    };
    m.hooks = [&](std::string_view) { return hooks; };
    m.executable = [&]() -> Result<std::string> { return hh.exe; };
    m.refreshHealth = [&](std::string_view agent) { hh.refreshed.emplace_back(agent); };
    return Service(m);
  }();
  h.copilot->fail = true;
  Error err = all.setApprovals(true);
  ASSERT_TRUE(err);
  EXPECT_NE(err.String().find("disk full"), std::string::npos);
  EXPECT_TRUE(all.approvalsInstalledFor("claude"));
  EXPECT_TRUE(h.codex->calls.empty());
  EXPECT_EQ(h.refreshed, (std::vector<std::string>{"claude", "copilot"}));
}

TEST(StatuslineUpgrade, OnlyTheRelayOfThisExecutableIsBroughtUpToDate) {
  switchesHome h;
  const std::string settings = path::Join(h.home, ".claude/settings.json");
  // A relay installed by another copy of the application is left alone.
  h.executable = h.tmp.Join("old-keplo");
  ASSERT_OK(WriteFileAtomic(h.executable, "", 0755));
  Service old = h.make();
  ASSERT_OK(old.setStatusline(true));
  std::string text = h.claudeSettings();
  size_t at = text.find("\"refreshInterval\": 300");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, std::string("\"refreshInterval\": 300").size(), "\"refreshInterval\": 0");
  ASSERT_OK(WriteFileAtomic(settings, text, 0600));
  h.executable = h.exe;
  h.refreshed.clear();
  Service s = h.make();
  s.upgradeStatuslineNow();
  EXPECT_EQ(h.claudeSettings(), text);
  EXPECT_TRUE(h.lines.empty());
  EXPECT_TRUE(h.refreshed.empty());

  // The relay of this executable with a bad refresh interval is installed again.
  h.executable = h.tmp.Join("old-keplo");
  s.upgradeStatuslineNow();
  EXPECT_NE(h.claudeSettings().find("\"refreshInterval\": 300"), std::string::npos);
  ASSERT_EQ(h.lines.size(), 1u);
  EXPECT_EQ(h.lines[0], "core: statusline relay: added refreshInterval to " + settings);
  EXPECT_EQ(h.refreshed, std::vector<std::string>{"claude"});
}

}  // namespace
}  // namespace keplo::core::agentswitches
