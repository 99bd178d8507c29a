#include "core/settings/record.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "core/pageerr/errors.h"
#include "core/hubtest.h"
#include "json/codec.h"
#include "pagestate/flags.h"
#include "store/settings_json.h"

namespace keplo::core {
namespace {

// The record's defaults and rules.
using settings::checkWorktreeDefaults;
using settings::defaultEditor;
using settings::defaultSettings;
using settings::fillDelivery;
using settings::kSettingsKey;
using settings::normalizeDbSettings;
using settings::normalizeIsolation;
using settings::validDelivery;
using settings::validIsolation;
using settings::worktreeDefaults;

using contract::Settings;

// The record an empty store reads as, with the data folder "@DATA@".
constexpr std::string_view kDefaultsJson =
    R"({"theme":"dark","darkTheme":"dark","terminalTheme":"follow","terminalFont":"Geist Mono",)"
    R"("terminalFontSize":13,"uiScale":100,"defaultShell":"","defaultAgent":null,)"
    R"("notifications":{"pending":"system","context":"critical","conflict":"in_app","error":"system",)"
    R"("done":"in_app","limit":"in_app","workflow":"critical","task":"critical","review":"system",)"
    R"("asleep":"in_app","team":"system"},"dataDir":"@DATA@",)"
    R"("sync":{"settings":false,"fenrow":false,"rules":false,"history":false},)"
    R"("remote":{"enabled":false,"push":false},"lastModelByAgent":{},"sidebarCollapsed":false,)"
    R"("filesPanelOpen":false,"claudeStatuslineRelay":false,"agyStatuslineRelay":false,)"
    R"("approvalsInKeplo":false,"language":"system","keepInMenuBar":true,"restoreAfterRestart":true,)"
    R"("agentLabels":"text","archiveEndedAfterDays":7,"notificationRetentionDays":30,)"
    R"("sleepIdleAfterMin":30,"sharedMcp":true,)"
    R"("flags":{"databases.section":true,"perf.hud":false,"terminal.gpu":true},)"
    R"("context":{"infoPct":70,"warnPct":85,"criticalPct":95,"modelWindows":{},"briefBudgetTokens":0},)"
    R"("sessionIsolation":"fenrow","taskIsolation":"worktree","branchPrefix":"kp/",)"
    R"("editor":{"tabSize":2,"indentWithTabs":false,"followEditorConfig":true,"wordWrap":false,)"
    R"("trimTrailingWhitespace":false,"insertFinalNewline":false,"formatOnSave":false,"autocomplete":true,)"
    R"("projectWords":true,"snippets":true,"hoverInfo":null,"diagnostics":null,"signatureHelp":null,)"
    R"("inheritanceMarkers":null,"typeAcquisition":false,"fontFamily":"Geist Mono","fontSize":13,)"
    R"("lineHeight":1.5,"ligatures":false,"fallbackFont":""},"homeScreen":"lastFenrow",)"
    R"("sessionView":"activity","newSessionWindow":"window","workspaceView":"windows",)"
    R"("resumeContinueMessage":"Continue from where you left off.","keymapOverrides":{},)"
    R"("assistant":{"enabled":false,"agent":"","model":"","effort":"","searchModel":"","searchEffort":""},)"
    R"("databases":{"pageSize":50,"fetchAllConfirmRows":100000,"statementTimeoutSec":60,"metaTimeoutSec":15,)"
    R"("idleDisconnectMin":15,"txWarnMin":10,"txRollbackMin":15,"historyDays":90,)"
    R"("noProductionHistory":false,"recentlyClosedDays":30,"widgetRefreshMinSec":30,"privacyMode":false,)"
    R"("agentAccess":false,"policies":{"custom":{"txMode":"auto","confirm":"writes","typeName":false},)"
    R"("development":{"txMode":"auto","confirm":"destructive","typeName":false},)"
    R"("local":{"txMode":"auto","confirm":"destructive","typeName":false},)"
    R"("production":{"txMode":"manual","confirm":"writes","typeName":true},)"
    R"("staging":{"txMode":"auto","confirm":"writes","typeName":false},)"
    R"("testing":{"txMode":"auto","confirm":"writes","typeName":false}},)"
    R"("envColors":{"custom":"","development":"","local":"","production":"","staging":"","testing":""}}})";

class SettingsTest : public testing::HubFixture {
 protected:
  void SetUp() override {
    fakes_.sync->onsyncSwitches = [] { return contract::SyncSwitches{.settings = true, .history = true}; };
    fakes_.sync->onremoteSwitches = [] { return contract::RemoteSwitches{.enabled = true}; };
    Start();
  }
  // Stores a text under the settings key as it is (JSON or not) and reads
  // the record back.
  Settings Read(std::string_view stored) {
    EXPECT_OK(st().w().Exec(ctx(), "INSERT OR REPLACE INTO settings (key, value_json) VALUES (?, ?)",
                            std::string(kSettingsKey), std::string(stored)));
    return core_->settings(ctx());
  }
  std::string Defaults() {
    std::string want(kDefaultsJson);
    want.replace(want.find("@DATA@"), 6, core_->root());
    return want;
  }
};

TEST_F(SettingsTest, EmptyStoreReadsTheDefaultsWithTheLiveFields) {
  Settings s = core_->settings(ctx());
  // The live switches replace the stored ones.
  EXPECT_TRUE(s.sync.settings);
  EXPECT_TRUE(s.sync.history);
  EXPECT_TRUE(s.remote.enabled);
  s.sync = {};
  s.remote = {};
  EXPECT_EQ(json::ToJson(s), Defaults());
  // The defaults leave the flags to the flag normaliser.
  EXPECT_NE(json::ToJson(defaultSettings()).find("\"flags\":null"), std::string::npos);
}

TEST_F(SettingsTest, StoredRecordsReadBack) {
  struct Case {
    std::string name;
    std::string stored;
    std::function<void(const Settings&)> check;
  } cases[] = {
      {"old notifications form", R"({"notifications":{"onPending":false}})",
       [](const Settings& s) {
         EXPECT_EQ(s.notifications.pending, "in_app");
         EXPECT_EQ(s.notifications.review, "system");
         EXPECT_EQ(s.notificationRetentionDays, 30);
       }},
      {"onPending true", R"({"notifications":{"onPending":true}})",
       [](const Settings& s) { EXPECT_EQ(s.notifications.pending, "system"); }},
      {"onPending false with a pending value", R"({"notifications":{"onPending":false,"pending":"off"}})",
       [](const Settings& s) { EXPECT_EQ(s.notifications.pending, "off"); }},
      {"empty deliveries are filled", R"({"notifications":{"pending":"","task":""},"notificationRetentionDays":0})",
       [](const Settings& s) {
         EXPECT_EQ(s.notifications.pending, "system");
         EXPECT_EQ(s.notifications.task, "critical");
         EXPECT_EQ(s.notificationRetentionDays, 0);  // kept: 0 keeps notes for ever
       }},
      {"theme system, empty dark theme", R"({"theme":"system","darkTheme":"","uiScale":0,"language":""})",
       [](const Settings& s) {
         EXPECT_EQ(s.theme, "dark");
         EXPECT_EQ(s.darkTheme, "dark");
         EXPECT_EQ(s.uiScale, 100);
         EXPECT_EQ(s.language, "");  // only the update fills it
       }},
      {"empty page choices", R"({"homeScreen":"","sessionView":"","newSessionWindow":"","workspaceView":""})",
       [](const Settings& s) {
         EXPECT_EQ(s.homeScreen, "lastFenrow");
         EXPECT_EQ(s.sessionView, "activity");
         EXPECT_EQ(s.newSessionWindow, "window");
         EXPECT_EQ(s.workspaceView, "windows");
       }},
      {"editor from before the editor settings", R"({"editor":{"tabSize":0,"fontSize":20,"wordWrap":true}})",
       [](const Settings& s) { EXPECT_EQ(json::ToJson(s.editor), json::ToJson(defaultEditor())); }},
      {"editor merged key by key", R"({"editor":{"tabSize":4,"fontSize":0,"lineHeight":1.25}})",
       [](const Settings& s) {
         EXPECT_EQ(s.editor.tabSize, 4);
         EXPECT_EQ(s.editor.fontSize, 13);
         EXPECT_EQ(s.editor.lineHeight, 1.25);
         EXPECT_TRUE(s.editor.autocomplete);
       }},
      {"keymap action mapped to null", R"({"keymapOverrides":{"search":null,"files":["mod+P"]}})",
       [](const Settings& s) {
         EXPECT_EQ(json::ToJson(s.keymapOverrides), R"({"files":["mod+P"],"search":[]})");
       }},
      {"null maps", R"({"keymapOverrides":null,"lastModelByAgent":null,"flags":null,"context":{"modelWindows":null}})",
       [](const Settings& s) {
         EXPECT_EQ(json::ToJson(s.keymapOverrides), "{}");
         EXPECT_EQ(json::ToJson(s.lastModelByAgent), "{}");
         EXPECT_EQ(json::ToJson(s.context.modelWindows), "{}");
         EXPECT_EQ(s.flags.size(), 3u);
       }},
      {"retired flags", R"({"flags":{"databases":true,"perf.hud":true,"context.history":false}})",
       [](const Settings& s) {
         EXPECT_EQ(json::ToJson(s.flags), R"({"databases.section":true,"perf.hud":true,"terminal.gpu":true})");
       }},
      {"context thresholds all zero", R"({"context":{"infoPct":0,"warnPct":0,"criticalPct":0,"briefBudgetTokens":3000,"modelWindows":{"m":200000}}})",
       [](const Settings& s) {
         EXPECT_EQ(json::ToJson(s.context),
                   R"({"infoPct":70,"warnPct":85,"criticalPct":95,"modelWindows":{"m":200000},"briefBudgetTokens":3000})");
       }},
      {"bare sync and stored live fields", R"({"sync":true,"remote":{"enabled":false,"push":true},"dataDir":"/elsewhere"})",
       [this](const Settings& s) {
         EXPECT_TRUE(s.sync.settings);
         EXPECT_FALSE(s.sync.fenrow);
         EXPECT_TRUE(s.remote.enabled);
         EXPECT_FALSE(s.remote.push);
         EXPECT_EQ(s.dataDir, core_->root());
       }},
      {"isolation repaired", R"({"sessionIsolation":"","taskIsolation":"","branchPrefix":"  "})",
       [](const Settings& s) {
         EXPECT_EQ(s.sessionIsolation, "fenrow");
         EXPECT_EQ(s.taskIsolation, "worktree");
         EXPECT_EQ(s.branchPrefix, "kp/");
       }},
      {"a map entry decodes from zero values",
       R"({"databases":{"policies":{"production":{"confirm":"destructive"},"qa":{"txMode":"manual"}},"envColors":{"production":"#ABCDEF","staging":"group-3","x":"neutral"}}})",
       [](const Settings& s) {
         const contract::DbEnvPolicy& p = s.databases.policies.at("production");
         EXPECT_EQ(p.txMode, "manual");  // the normaliser's default, not the old entry's
         EXPECT_EQ(p.confirm, "destructive");
         EXPECT_FALSE(p.typeName);  // kept as decoded
         EXPECT_EQ(s.databases.policies.size(), 6u);
         EXPECT_EQ(json::ToJson(s.databases.envColors),
                   R"({"custom":"","development":"","local":"","production":"","staging":"group-3","testing":""})");
       }},
      {"other keys kept", R"({"defaultAgent":"codex","lastModelByAgent":{"claude":"opus"},"unknown":1})",
       [](const Settings& s) {
         EXPECT_EQ(s.defaultAgent, "codex");
         EXPECT_EQ(s.lastModelByAgent.at("claude"), "opus");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(Read(c.stored));
  }
}

TEST_F(SettingsTest, DecodingFailures) {
  // Not JSON: logged, and nothing of it applies.
  Settings s = Read(R"({"theme":"light","uiScale":)");
  EXPECT_TRUE(Logged("core: settings: store: setting \"app.settings\": "));
  s.sync = {};
  s.remote = {};
  EXPECT_EQ(json::ToJson(s), Defaults());

  // A wrong type skips only its key.
  struct Case {
    std::string stored;
    std::function<void(const Settings&)> check;
  } cases[] = {
      {R"({"terminalFontSize":"big","theme":"light","language":"cs"})",
       [](const Settings& got) {
         EXPECT_EQ(got.terminalFontSize, 13);
         EXPECT_EQ(got.theme, "light");
         EXPECT_EQ(got.language, "cs");
       }},
      {R"({"uiScale":13.5,"archiveEndedAfterDays":99999999999999999999,"sleepIdleAfterMin":60})",
       [](const Settings& got) {
         EXPECT_EQ(got.uiScale, 100);
         EXPECT_EQ(got.archiveEndedAfterDays, 7);
         EXPECT_EQ(got.sleepIdleAfterMin, 60);
       }},
      {R"({"editor":{"fontSize":"x","tabSize":8},"notifications":"loud","keepInMenuBar":false})",
       [](const Settings& got) {
         EXPECT_EQ(got.editor.tabSize, 8);
         EXPECT_EQ(got.editor.fontSize, 13);
         EXPECT_EQ(got.notifications.pending, "system");
         EXPECT_FALSE(got.keepInMenuBar);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ClearLines();
    c.check(Read(c.stored));
    EXPECT_TRUE(Logged("core: settings: store: setting \"app.settings\": json: cannot unmarshal"));
  }
}

TEST_F(SettingsTest, StoredRecordRoundTrip) {
  Settings s = defaultSettings();
  s.lastModelByAgent["codex"] = "gpt-5";
  s.lastModelByAgent["claude"] = "opus";
  s.keymapOverrides["search"] = json::List<std::string>{"mod+K"};
  s.keymapOverrides["back"] = json::List<std::string>{"alt+left", "f5"};
  s.editor.lineHeight = 1.1;
  s.resumeContinueMessage = std::string("bad \xff byte");
  pagestate::normalizeFlags(s);
  ASSERT_OK(st().Settings.Put(ctx(), kSettingsKey, s));
  Result<std::optional<std::string>> raw = st().Settings.GetRaw(ctx(), kSettingsKey);
  ASSERT_OK(raw);
  ASSERT_TRUE(*raw);
  // Record keys in declaration order, map keys sorted, the shortest float.
  EXPECT_NE((*raw)->find(R"("lastModelByAgent":{"claude":"opus","codex":"gpt-5"})"), std::string::npos);
  EXPECT_NE((*raw)->find(R"("keymapOverrides":{"back":["alt+left","f5"],"search":["mod+K"]})"), std::string::npos);
  EXPECT_NE((*raw)->find(R"("lineHeight":1.1,)"), std::string::npos);
  EXPECT_LT((*raw)->find("\"theme\""), (*raw)->find("\"darkTheme\""));
  Settings back = core_->settings(ctx());
  EXPECT_EQ(back.resumeContinueMessage, "bad \xEF\xBF\xBD byte");
  back.resumeContinueMessage = s.resumeContinueMessage;
  back.sync = s.sync;
  back.remote = s.remote;
  back.dataDir = s.dataDir;
  EXPECT_EQ(json::ToJson(back), json::ToJson(s));
}

// ---- The pure rules

TEST(SettingsRules, Deliveries) {
  contract::NotificationSettings n;
  EXPECT_OK(validDelivery(n));  // empty passes
  fillDelivery(n);
  EXPECT_EQ(json::ToJson(n), json::ToJson(defaultSettings().notifications));
  struct Case {
    std::string contract::NotificationSettings::*field;
    std::string value;
    std::string err;  // empty: valid
  } cases[] = {
      {&contract::NotificationSettings::context, "critical", ""},
      {&contract::NotificationSettings::workflow, "critical", ""},
      {&contract::NotificationSettings::task, "critical", ""},
      {&contract::NotificationSettings::review, "critical",
       "invalid_argument: notifications.review: critical is only for context, workflow and task"},
      {&contract::NotificationSettings::pending, "off", ""},
      {&contract::NotificationSettings::done, "in_app", ""},
      {&contract::NotificationSettings::team, "loud", "invalid_argument: notifications.team \"loud\""},
      {&contract::NotificationSettings::asleep, "System", "invalid_argument: notifications.asleep \"System\""},
  };
  for (const Case& c : cases) {
    contract::NotificationSettings one;
    one.*c.field = c.value;
    Error err = validDelivery(one);
    EXPECT_EQ(err ? err.message() : "", c.err) << c.value;
    if (err) {
      EXPECT_EQ(errCode(err), "invalid_argument");
    }
  }
}

TEST(SettingsRules, Isolation) {
  struct Case {
    std::string session, task, prefix;
    std::string err;
  } cases[] = {
      {"", "", "", ""},
      {"fenrow", "inPlace", "kp/", ""},
      {"worktree", "worktree", "feature/x-", ""},
      {"inPlace", "inPlace", "  team/a.b_c/  ", ""},
      {"fenrow", "fenrow", "", "invalid_argument: isolation must be fenrow, inPlace or worktree (a task's inPlace or worktree)"},
      {"inplace", "", "", "invalid_argument: isolation must be fenrow, inPlace or worktree (a task's inPlace or worktree)"},
      {"", "", "a..b/", R"(invalid_argument: branch prefix "a..b/": letters, digits, '.', '_', '-' and '/' only, at most 40)"},
      {"", "", "/kp", R"(invalid_argument: branch prefix "/kp": letters, digits, '.', '_', '-' and '/' only, at most 40)"},
      {"", "", "a//b", R"(invalid_argument: branch prefix "a//b": letters, digits, '.', '_', '-' and '/' only, at most 40)"},
      {"", "", "kp x/", R"(invalid_argument: branch prefix "kp x/": letters, digits, '.', '_', '-' and '/' only, at most 40)"},
      {"", "", std::string(40, 'a'), ""},
      {"", "", std::string(41, 'a'),
       Sprintf("invalid_argument: branch prefix %q: letters, digits, '.', '_', '-' and '/' only, at most 40",
               std::string(41, 'a'))},
  };
  for (const Case& c : cases) {
    Settings s;
    s.sessionIsolation = c.session;
    s.taskIsolation = c.task;
    s.branchPrefix = c.prefix;
    Error err = validIsolation(s);
    EXPECT_EQ(err ? err.message() : "", c.err) << c.session << "/" << c.task << "/" << c.prefix;
  }
  Settings s;
  s.branchPrefix = " \t";
  normalizeIsolation(s);
  EXPECT_EQ(s.sessionIsolation, "fenrow");
  EXPECT_EQ(s.taskIsolation, "worktree");
  EXPECT_EQ(s.branchPrefix, "kp/");
}

TEST(SettingsRules, WorktreeDefaults) {
  struct Case {
    worktreeDefaults in;
    std::string err;
  } cases[] = {
      {{}, ""},
      {{.isolation = "inPlace"}, ""},
      {{.isolation = "fenrow"}, R"(invalid_argument: isolation "fenrow")"},
      {{.baseBranch = "  release/1.2  "}, ""},
      {{.baseBranch = "-main"}, R"(invalid_argument: base branch "-main")"},
      {{.baseBranch = "a b"}, R"(invalid_argument: base branch "a b")"},
      {{.baseBranch = "a..b"}, R"(invalid_argument: base branch "a..b")"},
      {{.baseBranch = "a~1"}, R"(invalid_argument: base branch "a~1")"},
      {{.baseBranch = "a\\b"}, R"(invalid_argument: base branch "a\\b")"},
      {{.baseBranch = std::string(201, 'b')}, Sprintf("invalid_argument: base branch %q", std::string(201, 'b'))},
      {{.copy = std::vector<std::string>{"../x"}}, "invalid_argument: copy entry \"../x\" must stay inside the project"},
      {{.setupCommand = std::string(4096, 'x')}, ""},
      {{.setupCommand = std::string(4097, 'x')}, "invalid_argument: setup command longer than 4096 bytes"},
  };
  for (Case& c : cases) {
    Error err = checkWorktreeDefaults(c.in);
    EXPECT_EQ(err ? err.message() : "", c.err) << c.in.isolation << "/" << c.in.baseBranch;
  }
  worktreeDefaults d{.baseBranch = " main ", .copy = std::vector<std::string>{" .env ", ".env", ""}, .setupCommand = " make "};
  ASSERT_OK(checkWorktreeDefaults(d));
  EXPECT_EQ(d.baseBranch, "main");
  EXPECT_EQ(d.setupCommand, "make");
  EXPECT_EQ(d.copy, std::vector<std::string>{".env"});
  // An absent list stays absent (the default list applies later).
  worktreeDefaults none;
  ASSERT_OK(checkWorktreeDefaults(none));
  EXPECT_FALSE(none.copy.has_value());
}

TEST(SettingsRules, DatabaseLimits) {
  struct Case {
    int64_t contract::DbSettings::*field;
    int64_t in, want;
  } cases[] = {
      {&contract::DbSettings::pageSize, 0, 50},
      {&contract::DbSettings::pageSize, 49, 50},
      {&contract::DbSettings::pageSize, 5001, 5000},
      {&contract::DbSettings::pageSize, 200, 200},
      {&contract::DbSettings::fetchAllConfirmRows, -1, 100000},
      {&contract::DbSettings::fetchAllConfirmRows, 10, 1000},
      {&contract::DbSettings::fetchAllConfirmRows, 20000000, 10000000},
      {&contract::DbSettings::statementTimeoutSec, 0, 60},
      {&contract::DbSettings::statementTimeoutSec, 9999, 3600},
      {&contract::DbSettings::metaTimeoutSec, 0, 15},
      {&contract::DbSettings::idleDisconnectMin, 2000, 1440},
      {&contract::DbSettings::txWarnMin, 0, 10},
      {&contract::DbSettings::txWarnMin, 300, 240},
      {&contract::DbSettings::historyDays, 5000, 3650},
      {&contract::DbSettings::recentlyClosedDays, 0, 30},
      {&contract::DbSettings::widgetRefreshMinSec, 1, 5},
      {&contract::DbSettings::widgetRefreshMinSec, 0, 30},
  };
  for (const Case& c : cases) {
    Settings s = defaultSettings();
    s.databases.*c.field = c.in;
    normalizeDbSettings(s);
    EXPECT_EQ(s.databases.*c.field, c.want) << c.in;
  }
  // The rollback time against the warning time.
  struct Tx {
    int64_t warn, rollback, want;
  } txs[] = {{10, 0, 15}, {30, 0, 31}, {30, 20, 31}, {30, 40, 40}, {10, 900, 480}, {0, 5, 11}, {500, 0, 241}};
  for (const Tx& t : txs) {
    Settings s = defaultSettings();
    s.databases.txWarnMin = t.warn;
    s.databases.txRollbackMin = t.rollback;
    normalizeDbSettings(s);
    EXPECT_EQ(s.databases.txRollbackMin, t.want) << t.warn << "/" << t.rollback;
  }
  // Policies and colours: exactly the six environments, bad values from the
  // defaults, the colour pattern.
  Settings s;
  s.databases.policies["staging"] = {.txMode = "sometimes", .confirm = "writes", .typeName = true};
  s.databases.policies["local"] = {.txMode = "manual", .confirm = "never", .typeName = false};
  s.databases.policies["qa"] = {.txMode = "manual", .confirm = "writes", .typeName = true};
  s.databases.policies["production"] = {.txMode = "auto", .confirm = "Writes", .typeName = false};  // exact words only
  s.databases.envColors["testing"] = "group-12";
  s.databases.envColors["local"] = "group-13";
  s.databases.envColors["custom"] = "#00ff00";
  s.databases.envColors["staging"] = "red";
  normalizeDbSettings(s);
  EXPECT_EQ(json::ToJson(s.databases.policies),
            R"({"custom":{"txMode":"auto","confirm":"writes","typeName":false},)"
            R"("development":{"txMode":"auto","confirm":"destructive","typeName":false},)"
            R"("local":{"txMode":"manual","confirm":"destructive","typeName":false},)"
            R"("production":{"txMode":"auto","confirm":"writes","typeName":false},)"
            R"("staging":{"txMode":"auto","confirm":"writes","typeName":true},)"
            R"("testing":{"txMode":"auto","confirm":"writes","typeName":false}})");
  EXPECT_EQ(json::ToJson(s.databases.envColors),
            R"({"custom":"#00ff00","development":"","local":"","production":"","staging":"","testing":"group-12"})");
}

TEST(SettingsRules, KeyBindingsAndFlagsOfTheRecord) {
  struct Case {
    std::vector<std::string> bindings;
    std::string action;
    bool ok;
  } cases[] = {
      {{"mod+K"}, "search", true},
      {{"f5"}, "search", true},
      {{"shift+f12"}, "search", true},
      {{"mod+shift+K", "ctrl+alt+delete"}, "files", true},
      {{"K"}, "search", false},
      {{"shift+K"}, "search", false},
      {{"mod+k"}, "search", false},
      {{"mod+A", "mod+B", "mod+C", "mod+D", "mod+E"}, "search", false},
      {{"mod+K"}, "launch-rockets", false},
  };
  for (const Case& c : cases) {
    Settings s = defaultSettings();
    s.keymapOverrides[c.action] = json::List<std::string>(c.bindings);
    Error err = pagestate::validKeymap(s);
    EXPECT_EQ(!err, c.ok) << c.action << " " << c.bindings[0] << ": " << err.message();
  }
  Settings s = defaultSettings();
  s.flags["perf.hud"] = true;
  s.flags["databases"] = true;  // retired: accepted
  EXPECT_OK(pagestate::validFlags(s));
  s.flags["rockets"] = true;
  EXPECT_EQ(pagestate::validFlags(s).message(), "invalid_argument: unknown flag \"rockets\"");
}

}  // namespace
}  // namespace keplo::core
