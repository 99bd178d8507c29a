// The settings service on its own: a real store in a temporary folder and
// neighbours that record what the service asks of them. The page's settings
// read through the whole hub is tested with the hub (core/settings_test.cpp).
#include "core/settings/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "base/testing.h"
#include "core/contract/errors.h"
#include "json/codec.h"
#include "pagestate/flags.h"
#include "store/store.h"

namespace keplo::core::settings {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class SettingServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<store::Store>> st = store::Open(ctx_, dir_.Join("keplo.db"));
    ASSERT_OK(st);
    st_ = std::move(*st);
    svc_ = std::make_unique<Service>(Neighbours{
        .store = st_.get(),
        .root = dir_.path(),
        .ctx = ctx_,
        .log = [this](std::string_view line) { Note("log " + std::string(line)); },
        .syncSwitches =
            [this] {
              Note("sync");
              return contract::SyncSwitches{.settings = true};
            },
        .remoteSwitches =
            [this] {
              Note("remote");
              return contract::RemoteSwitches{.enabled = true};
            },
        .statuslineInstalled =
            [this] {
              Note("statusline");
              return statusline_;
            },
        .agyStatuslineInstalled =
            [this] {
              Note("agy");
              return agy_;
            },
        .approvalsInstalledFor =
            [this](std::string_view agent) {
              Note("approvals " + std::string(agent));
              return agent == approvalsFor_;
            },
        .assistantAgent = [](std::string_view agent) -> std::optional<AssistantAgent> {
          if (agent != "claude") return std::nullopt;
          return AssistantAgent{.displayName = "Claude Code", .efforts = {"low", "high"}};
        },
        .setStatusline = [this](bool on) { return Switch("setStatusline", on); },
        .setAgyStatusline = [this](bool on) { return Switch("setAgyStatusline", on); },
        .setApprovals = [this](bool on) { return Switch("setApprovals", on); },
        .dbAgentSettingsChanged =
            [this](const contract::Settings& prev, const contract::Settings& next) {
              Note("db " + std::to_string(prev.databases.agentAccess) + std::to_string(next.databases.agentAccess));
            },
        .dropWordIndexes = [this] { Note("dropWordIndexes"); },
        .restartTypeAcquisition = [this] { Note("restartTypeAcquisition"); },
        .trayChanged = [this] { Note("tray"); },
        .syncChanged = [this] { Note("syncChanged"); },
    });
  }
  void Note(std::string what) {
    std::lock_guard lock(askedMu_);
    asked_.push_back(std::move(what));
  }
  Error Switch(std::string name, bool on) {
    Note(name + (on ? " on" : " off"));
    return switchErr_;
  }
  // What the service asked of its neighbours since the last call.
  std::vector<std::string> Asked() {
    std::lock_guard lock(askedMu_);
    return std::exchange(asked_, {});
  }
  void Store(std::string_view text) {
    ASSERT_OK(st_->w().Exec(ctx_, "INSERT OR REPLACE INTO settings (key, value_json) VALUES (?, ?)",
                            std::string(kSettingsKey), std::string(text)));
  }

  ScopedTempDir dir_{"keplo-setting-service-"};
  Context ctx_ = Background();
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<Service> svc_;
  std::mutex askedMu_;
  std::vector<std::string> asked_;
  bool statusline_ = false;
  bool agy_ = false;
  std::string approvalsFor_;
  Error switchErr_;
};

TEST_F(SettingServiceTest, AnEmptyStoreReadsAsTheDefaultsWithTheLiveFields) {
  contract::Settings s = svc_->settings(ctx_);
  contract::Settings want = defaultSettings();
  pagestate::normalizeFlags(want);
  want.dataDir = dir_.path();
  want.sync = contract::SyncSwitches{.settings = true};
  want.remote = contract::RemoteSwitches{.enabled = true};
  EXPECT_EQ(json::ToJson(s), json::ToJson(want));
  EXPECT_THAT(Asked(), ElementsAre("sync", "remote"));
}

TEST_F(SettingServiceTest, StoredRecordsAreRepairedOnRead) {
  struct Case {
    std::string name;
    std::string stored;
    std::function<void(const contract::Settings&)> check;
    bool logged;
  };
  std::vector<Case> cases = {
      {"not JSON applies nothing", "{not json", [](const contract::Settings& s) { EXPECT_EQ(s.theme, "dark"); }, true},
      {"a wrong type skips only its key", R"({"theme":"light","uiScale":"big"})",
       [](const contract::Settings& s) {
         EXPECT_EQ(s.theme, "light");
         EXPECT_EQ(s.uiScale, 100);
       },
       true},
      {"the older notification form", R"({"notifications":{"onPending":false}})",
       [](const contract::Settings& s) {
         EXPECT_EQ(s.notifications.pending, "in_app");
         EXPECT_EQ(s.notifications.context, "critical");
         EXPECT_EQ(s.notificationRetentionDays, 30);
       },
       false},
      {"a stored retention stays", R"({"notificationRetentionDays":5,"notifications":{"pending":"off"}})",
       [](const contract::Settings& s) {
         EXPECT_EQ(s.notifications.pending, "off");
         EXPECT_EQ(s.notificationRetentionDays, 5);
       },
       false},
      {"old and empty values", R"({"theme":"system","darkTheme":"","branchPrefix":"  ","editor":{"tabSize":0}})",
       [](const contract::Settings& s) {
         EXPECT_EQ(s.theme, "dark");
         EXPECT_EQ(s.darkTheme, "dark");
         EXPECT_EQ(s.branchPrefix, "kp/");
         EXPECT_EQ(json::ToJson(s.editor), json::ToJson(defaultEditor()));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store(c.stored);
    Asked();
    contract::Settings s = svc_->load(ctx_);
    c.check(s);
    std::vector<std::string> asked = Asked();
    bool logged = !asked.empty() && asked.front().starts_with("log core: settings: ");
    EXPECT_EQ(logged, c.logged);
  }
}

TEST_F(SettingServiceTest, UpdatesStoreTheWholeRecordAndNeverLoseOneAnother) {
  Store(R"({"theme":"light"})");
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([this, i] {
      EXPECT_OK(svc_->update(ctx_, [i](contract::Settings& s) { s.lastModelByAgent["agent" + std::to_string(i)] = "m"; }));
    });
  }
  for (std::thread& t : writers) t.join();
  contract::Settings s = svc_->settings(ctx_);
  EXPECT_EQ(s.theme, "light");
  EXPECT_EQ(s.lastModelByAgent.size(), 8u);
  // The stored text is the repaired record, live fields included as they were read.
  Result<std::optional<std::string>> raw = st_->Settings.GetRaw(ctx_, kSettingsKey);
  ASSERT_OK(raw);
  ASSERT_TRUE(raw->has_value());
  EXPECT_THAT(**raw, HasSubstr(R"("branchPrefix":"kp/")"));
}

TEST_F(SettingServiceTest, ThePageReadAddsWhatIsInstalledAfterTheRecord) {
  struct Case {
    bool statusline;
    bool agy;
    std::string approvalsFor;
    bool approvals;
    std::vector<std::string> asked;
  };
  std::vector<Case> cases = {
      {false, false, "", false,
       {"sync", "remote", "statusline", "agy", "approvals claude", "approvals copilot", "approvals codex"}},
      {true, false, "claude", true, {"sync", "remote", "statusline", "agy", "approvals claude"}},
      {false, true, "codex", true,
       {"sync", "remote", "statusline", "agy", "approvals claude", "approvals copilot", "approvals codex"}},
      {false, false, "gemini", false,
       {"sync", "remote", "statusline", "agy", "approvals claude", "approvals copilot", "approvals codex"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.approvalsFor);
    statusline_ = c.statusline;
    agy_ = c.agy;
    approvalsFor_ = c.approvalsFor;
    Result<contract::Settings> s = svc_->GetSettings();
    ASSERT_OK(s);
    EXPECT_EQ(s->claudeStatuslineRelay, c.statusline);
    EXPECT_EQ(s->agyStatuslineRelay, c.agy);
    EXPECT_EQ(s->approvalsInKeplo, c.approvals);
    EXPECT_EQ(Asked(), c.asked);
  }
}

// What the page holds after a read: the record GetSettings answered.
contract::Settings updatePageRecord(Service& svc) {
  Result<contract::Settings> s = svc.GetSettings();
  EXPECT_OK(s);
  return s ? *s : contract::Settings{};
}

std::vector<std::string> updateWithout(std::vector<std::string> asked, std::string_view prefix) {
  std::erase_if(asked, [&](const std::string& a) { return !a.starts_with(prefix); });
  return asked;
}

TEST_F(SettingServiceTest, UpdateRefusesBeforeAnyAgentFileIsTouched) {
  struct Case {
    std::string name;
    std::function<void(contract::Settings&)> edit;
    std::string error;
  };
  std::vector<Case> cases = {
      {"a bad main key", [](contract::Settings& s) { s.theme = "blue"; }, R"(invalid_argument: theme "blue")"},
      {"an assistant without an agent", [](contract::Settings& s) { s.assistant.enabled = true; },
       "invalid_argument: assistant: pick an agent to turn it on"},
      {"an effort the agent does not offer",
       [](contract::Settings& s) {
         s.assistant.agent = "claude";
         s.assistant.effort = "max";
       },
       R"(invalid_argument: assistant: Claude Code has no effort "max")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    contract::Settings s = updatePageRecord(*svc_);
    s.claudeStatuslineRelay = true;  // would install the relay
    c.edit(s);
    Asked();
    Result<contract::Settings> got = svc_->UpdateSettings(s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().String(), c.error);
    EXPECT_THAT(Asked(), ::testing::IsEmpty());
  }
}

TEST_F(SettingServiceTest, UpdateStopsAtAFailedSwitchAndStoresNothing) {
  contract::Settings s = updatePageRecord(*svc_);
  s.theme = "light";
  s.claudeStatuslineRelay = true;
  switchErr_ = contract::Coded(contract::code::kAppTranslocated, "Keplo runs from a temporary copy");
  Asked();
  Result<contract::Settings> got = svc_->UpdateSettings(s);
  ASSERT_FALSE(got);
  EXPECT_EQ(contract::CodeOf(got.error()), "app_translocated");
  EXPECT_THAT(Asked(), ElementsAre("statusline", "setStatusline on"));
  Result<std::optional<std::string>> raw = st_->Settings.GetRaw(ctx_, kSettingsKey);
  ASSERT_OK(raw);
  EXPECT_FALSE(raw->has_value());
}

TEST_F(SettingServiceTest, UpdateSwitchesOnlyWhatDiffersFromTheInstalledState) {
  // Only claude's approval hook is in place: the switch already reads as on.
  approvalsFor_ = "claude";
  statusline_ = true;
  contract::Settings s = updatePageRecord(*svc_);
  ASSERT_TRUE(s.approvalsInKeplo);
  s.agyStatuslineRelay = true;
  Asked();
  ASSERT_OK(svc_->UpdateSettings(s));
  EXPECT_THAT(updateWithout(Asked(), "set"), ElementsAre("setAgyStatusline on"));
  s.claudeStatuslineRelay = false;
  s.approvalsInKeplo = false;
  s.agyStatuslineRelay = false;
  ASSERT_OK(svc_->UpdateSettings(s));
  EXPECT_THAT(updateWithout(Asked(), "set"), ElementsAre("setStatusline off", "setApprovals off"));
}

TEST_F(SettingServiceTest, AnEqualRecordChangesNoFileButStillMarksSyncAndTheMenu) {
  contract::Settings s = updatePageRecord(*svc_);
  ASSERT_OK(svc_->UpdateSettings(s));
  Result<std::optional<std::string>> first = st_->Settings.GetRaw(ctx_, kSettingsKey);
  ASSERT_OK(first);
  Result<contract::Settings> again = svc_->UpdateSettings(updatePageRecord(*svc_));
  ASSERT_OK(again);
  std::vector<std::string> asked = Asked();
  EXPECT_THAT(updateWithout(asked, "set"), ::testing::IsEmpty());
  EXPECT_THAT(asked, ::testing::Contains("tray"));
  EXPECT_THAT(asked, ::testing::Contains("syncChanged"));
  Result<std::optional<std::string>> second = st_->Settings.GetRaw(ctx_, kSettingsKey);
  ASSERT_OK(second);
  EXPECT_EQ(*first, *second);
}

TEST_F(SettingServiceTest, UpdateRepairsDropsTheLiveSwitchesAndAnswersTheRecordReadBack) {
  contract::Settings s = updatePageRecord(*svc_);
  s.theme = "system";
  s.language = "";
  s.agentLabels = "";
  s.uiScale = 0;
  s.notifications.done = "";
  s.sync = contract::SyncSwitches{.settings = true, .fenrow = true, .rules = true, .history = true};
  s.remote = contract::RemoteSwitches{.enabled = true, .push = true};
  s.dataDir = "/elsewhere";
  Result<contract::Settings> got = svc_->UpdateSettings(s);
  ASSERT_OK(got);
  Result<std::optional<std::string>> raw = st_->Settings.GetRaw(ctx_, kSettingsKey);
  ASSERT_OK(raw);
  ASSERT_TRUE(raw->has_value());
  Result<contract::Settings> read = json::FromJson<contract::Settings>(**raw);
  ASSERT_OK(read);
  const contract::Settings& stored = *read;
  EXPECT_EQ(stored.theme, "dark");
  EXPECT_EQ(stored.language, "system");
  EXPECT_EQ(stored.agentLabels, "text");
  EXPECT_EQ(stored.uiScale, 100);
  EXPECT_FALSE(stored.notifications.done.empty());
  EXPECT_EQ(json::ToJson(stored.sync), json::ToJson(contract::SyncSwitches{}));
  EXPECT_EQ(json::ToJson(stored.remote), json::ToJson(contract::RemoteSwitches{}));
  EXPECT_EQ(stored.dataDir, dir_.path());
  // The answer carries the live switches, not what the page sent.
  EXPECT_EQ(json::ToJson(got->sync), json::ToJson(contract::SyncSwitches{.settings = true}));
  EXPECT_EQ(json::ToJson(got->remote), json::ToJson(contract::RemoteSwitches{.enabled = true}));
  EXPECT_EQ(got->theme, "dark");
}

TEST_F(SettingServiceTest, UpdateTellsTheEditorAndTheDatabaseAgents) {
  contract::Settings s = updatePageRecord(*svc_);
  s.editor.projectWords = false;
  s.databases.agentAccess = true;
  Asked();
  ASSERT_OK(svc_->UpdateSettings(s));
  std::vector<std::string> asked = Asked();
  // Word indexes are dropped on every update with the switch off.
  EXPECT_THAT(asked, ::testing::Contains("dropWordIndexes"));
  EXPECT_THAT(asked, ::testing::Contains("db 01"));
  EXPECT_THAT(asked, ::testing::Not(::testing::Contains("restartTypeAcquisition")));
  s.databases.agentAccess = false;
  s.editor.typeAcquisition = !s.editor.typeAcquisition;
  ASSERT_OK(svc_->UpdateSettings(s));
  asked = Asked();
  EXPECT_THAT(asked, ::testing::Contains("dropWordIndexes"));
  EXPECT_THAT(asked, ::testing::Contains("db 10"));
  EXPECT_THAT(asked, ::testing::Contains("restartTypeAcquisition"));
  s.editor.projectWords = true;
  ASSERT_OK(svc_->UpdateSettings(s));
  EXPECT_THAT(Asked(), ::testing::Not(::testing::Contains("dropWordIndexes")));
}

}  // namespace
}  // namespace keplo::core::settings
