#include "agents/hookinstall/keyinstall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "agents/hookinstall/fake_records.h"
#include "agents/hookinstall/files.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/testing.h"

namespace keplo::agents::hookinstall {
namespace {

using testing::FakeRecords;

std::string SlurpKey(const std::string& path) { return ReadFile(path).value_or("<unreadable>"); }

bool KeyFileExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

uint32_t KeyFileMode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The status line of an agent whose relay names itself "agy", in the
// configuration file ~/.agy/settings.json; the hook installer's record
// "agy" follows its writes.
KeySpec AgySpec() {
  return KeySpec{
      .Name = "agy.statusline",
      .Path = [](const Env& env) { return path::Join(env.Home, ".agy", "settings.json"); },
      .Key = "statusLine",
      .Value = [](std::string_view exe, std::string_view original) -> Result<std::string> {
        return StatuslineValue(exe, "agy", "linux", original);
      },
      .Unwrap = [](const View& v) { return UnwrapStatusline(v, "agy"); },
      .Siblings = {"agy"},
  };
}

const Time kKeyNow = Time::Date(2026, 12, 15, 6, 20, 22);
const std::string kKeyExe = "/opt/Keplo App/keplo";

// A user's file: the status line with a member of the user's own.
const std::string kUser = R"({
  "theme": "dark",
  "statusLine": {"type": "command",
                 "command": "~/line.sh",  "refreshInterval": 5},
  "other": 1
}
)";
const std::string kUserLine = R"({"type": "command",
                 "command": "~/line.sh",  "refreshInterval": 5})";

class KeyInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(tmp_);
    home_ = tmp_.path();
    dir_ = home_ + "/.agy";
    cfg_ = dir_ + "/settings.json";
  }
  KeyInstaller Make() {
    Options o;
    o.Home = home_;
    o.Records = records_;
    o.Now = [] { return kKeyNow; };
    o.BeforeCommit = before_commit_;
    return KeyInstaller(AgySpec(), o);
  }
  void WriteUser(std::string_view content) {
    ASSERT_OK(MkdirAll(dir_, 0700));
    ASSERT_OK(WriteFileAtomic(cfg_, content, 0640));
  }
  // The relay the file holds, or nothing.
  std::optional<Relay> FileRelay() {
    std::string content = SlurpKey(cfg_);
    return UnwrapStatusline(jsonedit::Query(content, "statusLine"), "agy");
  }
  std::string State() {
    Result<HookStatus> st = Make().Status();
    return st ? st->State : "error: " + st.error().message();
  }

  ScopedTempDir tmp_;
  std::string home_, dir_, cfg_;
  std::shared_ptr<FakeRecords> records_ = std::make_shared<FakeRecords>();
  std::function<void(const std::string&)> before_commit_;
};

TEST_F(KeyInstallerTest, MissingFileIsCreatedAndRemovedAgain) {
  Result<InstallReport> r = Make().Install(kKeyExe);
  ASSERT_OK(r);
  EXPECT_EQ(r->ConfigPath, cfg_);
  EXPECT_EQ(r->Events, std::vector<std::string>{"statusLine"});
  EXPECT_EQ(r->BackupPath, "");
  EXPECT_TRUE(r->Changed);
  EXPECT_EQ(SlurpKey(cfg_), R"({
  "statusLine": {
    "command": "'/opt/Keplo App/keplo' statusline --agent agy --original -",
    "type": "command"
  }
}
)");
  EXPECT_EQ(KeyFileMode(cfg_), 0600u);
  EXPECT_EQ(KeyFileMode(dir_), 0700u);
  const Record& rec = records_->rows.at("agy.statusline");
  EXPECT_EQ(rec.ConfigPath, cfg_);
  EXPECT_EQ(rec.SHA256, sum(SlurpKey(cfg_)));
  EXPECT_EQ(rec.InstalledAt, kKeyNow);
  EXPECT_TRUE(rec.CreatedFile);
  EXPECT_EQ(rec.Created, std::vector<std::string>{"statusLine"});
  EXPECT_EQ(rec.CreatedDirs, std::vector<std::string>{dir_});
  EXPECT_TRUE(rec.Events.empty());

  Result<HookStatus> st = Make().Status();
  ASSERT_OK(st);
  EXPECT_EQ(st->State, kHookInstalled);
  EXPECT_EQ(st->BinPath, kKeyExe);
  EXPECT_FALSE(st->Drift);

  ASSERT_OK(Make().Uninstall());
  EXPECT_FALSE(KeyFileExists(cfg_));
  EXPECT_FALSE(KeyFileExists(dir_));
  EXPECT_TRUE(records_->rows.empty());
}

TEST_F(KeyInstallerTest, UsersValueIsCarriedAndComesBack) {
  WriteUser(kUser);
  Result<InstallReport> r = Make().Install(kKeyExe);
  ASSERT_OK(r);
  const std::string backup = cfg_ + ".keplo-20261215T062022Z.bak";
  EXPECT_EQ(r->BackupPath, backup);
  EXPECT_EQ(SlurpKey(backup), kUser);
  std::optional<Relay> relay = FileRelay();
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->original, kUserLine);  // byte for byte
  const std::string installed = SlurpKey(cfg_);
  EXPECT_EQ(jsonedit::Query(installed, "statusLine.refreshInterval").Raw(), "5");
  EXPECT_NE(installed.find("  \"statusLine\": {\n    \"command\": "), std::string::npos) << installed;
  EXPECT_EQ(KeyFileMode(cfg_), 0640u);

  // Untouched since: the backup comes back whole and goes.
  ASSERT_OK(Make().Uninstall());
  EXPECT_EQ(SlurpKey(cfg_), kUser);
  EXPECT_FALSE(KeyFileExists(backup));

  // After the user changed another key: the value goes back where the relay
  // stood, the change stays, and the backup goes because the relay did.
  ASSERT_OK(Make().Install(kKeyExe));
  std::string changed = SlurpKey(cfg_);
  changed.replace(changed.find("\"dark\""), 6, "\"light\"");
  ASSERT_OK(WriteFileAtomic(cfg_, changed, 0640));
  Result<HookStatus> st = Make().Status();
  ASSERT_OK(st);
  EXPECT_TRUE(st->Drift);
  ASSERT_OK(Make().Uninstall());
  std::string want = kUser;
  want.replace(want.find("\"dark\""), 6, "\"light\"");
  EXPECT_EQ(SlurpKey(cfg_), want);
  EXPECT_FALSE(KeyFileExists(backup));
  EXPECT_TRUE(records_->rows.empty());
}

TEST_F(KeyInstallerTest, SecondInstallAndAnotherExecutable) {
  WriteUser(kUser);
  ASSERT_OK(Make().Install(kKeyExe));
  Result<InstallReport> again = Make().Install(kKeyExe);
  ASSERT_OK(again);
  EXPECT_FALSE(again->Changed);
  EXPECT_EQ(again->BackupPath, "");

  Result<InstallReport> moved = Make().Install("/new/keplo");
  ASSERT_OK(moved);
  EXPECT_TRUE(moved->Changed);
  EXPECT_EQ(moved->BackupPath, "");  // the file was as the installer left it
  std::optional<Relay> relay = FileRelay();
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->exe, "/new/keplo");
  EXPECT_EQ(relay->original, kUserLine);
  ASSERT_OK(Make().Uninstall());
  EXPECT_EQ(SlurpKey(cfg_), kUser);
}

TEST_F(KeyInstallerTest, RelayInPlaceWithoutRecordIsAdopted) {
  WriteUser("{\"statusLine\": " + StatuslineValue(kKeyExe, "agy", "linux", "") + "}\n");
  const std::string before = SlurpKey(cfg_);
  Result<InstallReport> r = Make().Install(kKeyExe);
  ASSERT_OK(r);
  EXPECT_FALSE(r->Changed);
  EXPECT_EQ(SlurpKey(cfg_), before);
  const Record& rec = records_->rows.at("agy.statusline");
  EXPECT_EQ(rec.SHA256, sum(before));
  EXPECT_EQ(rec.BackupPath, "");
  EXPECT_FALSE(rec.CreatedFile);
}

TEST_F(KeyInstallerTest, StatusIsInstalledOnlyForTheAgentsRelay) {
  struct Case {
    std::string content;  // empty: no file
    std::string want;
  } cases[] = {
      {"", "not_installed"},
      {" \n", "not_installed"},
      {kUser, "not_installed"},
      {"{\"statusLine\": " + StatuslineValue(kKeyExe, "claude", "linux", "") + "}", "not_installed"},
      {"{\"statusLine\": " + StatuslineValue(kKeyExe, "agy", "linux", kUserLine) + "}", "installed"},
      {"[]", "error: " + cfg_ + ": hookinstall: config is not a JSON object"},
  };
  for (const Case& c : cases) {
    ::unlink(cfg_.c_str());
    if (!c.content.empty()) WriteUser(c.content);
    EXPECT_EQ(State(), c.want) << c.content;
  }
}

TEST_F(KeyInstallerTest, RecordOfAnotherFileIsNotOwn) {
  WriteUser(kUser);
  const std::string old_file = home_ + "/old.json";
  ASSERT_OK(WriteFileAtomic(old_file, "{}\n", 0600));
  records_->rows["agy.statusline"] = Record{.Agent = "agy.statusline", .ConfigPath = old_file, .SHA256 = sum(kUser)};
  Result<InstallReport> r = Make().Install(kKeyExe);
  ASSERT_OK(r);
  EXPECT_NE(r->BackupPath, "");
  const Record& rec = records_->rows.at("agy.statusline");
  EXPECT_EQ(rec.ConfigPath, cfg_);
  EXPECT_EQ(rec.BackupPath, r->BackupPath);
  EXPECT_EQ(SlurpKey(old_file), "{}\n");
}

TEST_F(KeyInstallerTest, SiblingRecordFollowsTheWrite) {
  const std::string sibling_backup = cfg_ + ".hooks.bak";
  struct Case {
    std::string label;
    std::string sibling_backup;  // content; empty: none
    bool follows;
  } cases[] = {
      {"no backup", "", true},
      {"backup without a relay", kUser, true},
      {"backup with the same relay", "{\"statusLine\": " + StatuslineValue(kKeyExe, "agy", "linux", kUserLine) + "}",
       true},
      {"backup with another relay", "{\"statusLine\": " + StatuslineValue("/old/keplo", "agy", "linux", "") + "}",
       false},
  };
  for (const Case& c : cases) {
    records_->rows.clear();
    WriteUser(kUser);
    ::unlink(sibling_backup.c_str());
    if (!c.sibling_backup.empty()) {
      ASSERT_OK(WriteFileAtomic(sibling_backup, c.sibling_backup, 0600));
    }
    const Record hooks{.Agent = "agy",
                       .ConfigPath = cfg_,
                       .BackupPath = c.sibling_backup.empty() ? "" : sibling_backup,
                       .SHA256 = sum(kUser)};
    records_->rows["agy"] = hooks;
    ASSERT_OK(Make().Install(kKeyExe));
    const std::string now = sum(SlurpKey(cfg_));
    EXPECT_EQ(records_->rows.at("agy").SHA256, c.follows ? now : hooks.SHA256) << c.label;

    // Uninstalling moves it along again.
    records_->rows["agy"] = Record{.Agent = "agy", .ConfigPath = cfg_, .SHA256 = now};
    ASSERT_OK(Make().Uninstall());
    EXPECT_EQ(records_->rows.at("agy").SHA256, sum(SlurpKey(cfg_))) << c.label;
  }
}

TEST_F(KeyInstallerTest, WriterChangingTheFileEveryTimeWins) {
  WriteUser(kUser);
  int calls = 0;
  before_commit_ = [&](const std::string&) {
    ASSERT_OK(WriteFileAtomic(cfg_, Sprintf("{\"other\": %d}\n", ++calls), 0600));
  };
  Result<InstallReport> r = Make().Install(kKeyExe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), cfg_ + ": hookinstall: config changed while writing it, giving up after retries");
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(SlurpKey(cfg_), "{\"other\": 4}\n");
  Result<std::vector<DirEntry>> names = ReadDir(dir_);
  ASSERT_OK(names);
  EXPECT_EQ(names->size(), 1u);  // no backup and no temporary file left
  EXPECT_TRUE(records_->rows.empty());
}

TEST_F(KeyInstallerTest, ServesTheAgentContract) {
  std::shared_ptr<HookInstaller> in = NewKey(AgySpec(), Options{.Home = home_});
  Result<InstallReport> r = in->Install("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "hookinstall: empty binary path");
}

}  // namespace
}  // namespace keplo::agents::hookinstall
