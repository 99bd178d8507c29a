#include "agents/codex/install.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/codex/adapter.h"
#include "agents/hookinstall/fake_records.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"

namespace keplo::agents::codex {
namespace {

TEST(Install, HandlersCarryBothCommandFormsAndAsyncOnlyWhenTrue) {
  std::vector<hookinstall::Entry> entries = hookEntries("/opt/it's/keplo");
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries[5].Event, "Stop");
  const std::string& stop = entries[5].Value;
  EXPECT_TRUE(stop.starts_with(R"({"matcher":"*","hooks":[{"type":"command","command":"'/opt/it'\\''s/keplo' )"
                               R"(hook --agent codex --event Stop","commandWindows":")"))
      << stop;
  EXPECT_TRUE(stop.ends_with(R"(","timeout":5,"async":true}]})")) << stop;
  EXPECT_EQ(entries[6].Event, "Interrupt");
  EXPECT_NE(entries[6].Value.find(R"("timeout":3,"async":true)"), std::string::npos);
  EXPECT_EQ(entries[7].Event, "SessionEnd");
  EXPECT_NE(entries[7].Value.find(R"("timeout":3})"), std::string::npos);
  EXPECT_EQ(entries[7].Value.find("async"), std::string::npos);
}

TEST(Install, PathFollowsCodexHome) {
  hookinstall::Env env{.Home = "/h", .Getenv = [](std::string_view n) {
                         return n == "CODEX_HOME" ? std::string("/c/x/") : std::string();
                       }};
  EXPECT_EQ(hookPath(env), "/c/x/hooks.json");
  env.Getenv = [](std::string_view) { return std::string(); };
  EXPECT_EQ(hookPath(env), "/h/.codex/hooks.json");
}

TEST(Install, ApprovalHandlerWaitsForTheDecision) {
  std::vector<hookinstall::Entry> approval = approvalEntries("/k");
  ASSERT_EQ(approval.size(), 1u);
  EXPECT_EQ(approval[0].Event, "PermissionRequest");
  nlohmann::ordered_json group = nlohmann::ordered_json::parse(approval[0].Value);
  EXPECT_EQ(group["matcher"], "*");
  ASSERT_EQ(group["hooks"].size(), 1u);
  const nlohmann::ordered_json& h = group["hooks"][0];
  std::vector<std::string> members;
  for (auto it = h.begin(); it != h.end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"type", "command", "commandWindows", "timeout"}));
  EXPECT_EQ(h["command"], "'/k' hook --agent codex --event PermissionRequest --await-decision");
  EXPECT_EQ(h["timeout"], 70);
  EXPECT_EQ(approvalsSpec().Record, "codex.approvals");
  EXPECT_EQ(hooksSpec().Record, "");
}

// A Codex folder (CODEX_HOME with a trailing slash) whose hooks file holds
// the user's own Stop handler and PermissionRequest group, and an adapter
// whose installers work on it.
struct CodexAccount {
  CodexAccount() {
    EXPECT_OK(tmp);
    dir = path::Join(tmp.path(), "codex");
    file = path::Join(dir, "hooks.json");
    EXPECT_OK(MkdirAll(dir, 0700));
    EXPECT_OK(WriteFileAtomic(file, kUser, 0600));
    a.HookOptions.Home = path::Join(tmp.path(), "home");
    a.HookOptions.Getenv = [d = dir + "/"](std::string_view name) { return name == "CODEX_HOME" ? d : ""; };
    a.HookOptions.Records = std::make_shared<hookinstall::testing::FakeRecords>();
  }
  nlohmann::ordered_json Read() const {
    return nlohmann::ordered_json::parse(ReadFile(file).value_or("null"), nullptr, false);
  }
  // The commands of every handler under the event, in order.
  std::vector<std::string> Commands(std::string_view event) const {
    std::vector<std::string> out;
    nlohmann::ordered_json f = Read();
    for (const auto& g : f["hooks"].value(std::string(event), nlohmann::ordered_json::array())) {
      for (const auto& h : g["hooks"]) out.push_back(h.value("command", ""));
    }
    return out;
  }

  static constexpr std::string_view kUser =
      R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "notify-send done"}]}],)"
      R"( "PermissionRequest": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "audit.sh"}]}]},)"
      R"( "other": 1})";
  ScopedTempDir tmp;
  std::string dir, file;
  Adapter a;
};

std::string CodexState(const std::shared_ptr<HookInstaller>& in) {
  Result<HookStatus> s = in->Status();
  return s ? s->State : "error: " + s.error().message();
}

TEST(Install, HooksAndApprovalsRoundTrip) {
  CodexAccount acct;
  const std::string exe = "/opt/Keplo App/it's/keplo";
  const std::string quoted = "'/opt/Keplo App/it'\\''s/keplo'";
  auto hooks = acct.a.Hooks();
  auto approvals = acct.a.Approvals();
  EXPECT_EQ(CodexState(hooks), "not_installed");
  EXPECT_EQ(CodexState(approvals), "not_installed");

  ASSERT_OK(hooks->Install(exe));
  ASSERT_OK(approvals->Install(exe));
  EXPECT_EQ(CodexState(hooks), "installed");
  EXPECT_EQ(CodexState(approvals), "installed");
  Result<HookStatus> st = hooks->Status();
  ASSERT_OK(st);
  EXPECT_EQ(st->ConfigPath, acct.file);  // the cleaned folder

  nlohmann::ordered_json f = acct.Read();
  EXPECT_EQ(f["other"], 1);
  std::vector<std::string> events;
  for (auto it = f["hooks"].begin(); it != f["hooks"].end(); ++it) events.push_back(it.key());
  EXPECT_EQ(events, (std::vector<std::string>{"Stop", "PermissionRequest", "SessionStart", "UserPromptSubmit",
                                              "PreToolUse", "PostToolUse", "Interrupt", "SessionEnd"}));
  EXPECT_EQ(acct.Commands("Stop"),
            (std::vector<std::string>{"notify-send done", quoted + " hook --agent codex --event Stop"}));
  EXPECT_EQ(acct.Commands("PermissionRequest"),
            (std::vector<std::string>{"audit.sh", quoted + " hook --agent codex --event PermissionRequest",
                                      quoted + " hook --agent codex --event PermissionRequest --await-decision"}));
  const auto& ours = f["hooks"]["Stop"][1];
  EXPECT_EQ(ours["matcher"], "*");
  std::vector<std::string> members;
  for (auto it = ours["hooks"][0].begin(); it != ours["hooks"][0].end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"type", "command", "commandWindows", "timeout", "async"}));
  EXPECT_FALSE(f["hooks"]["SessionEnd"][0]["hooks"][0].contains("async"));
  EXPECT_EQ(f["hooks"]["Interrupt"][0]["hooks"][0]["timeout"], 3);

  // Installing again changes nothing; the hooks installer's removal keeps
  // the approval handler and the user's entries.
  ASSERT_OK(hooks->Install(exe));
  EXPECT_EQ(acct.Commands("PermissionRequest").size(), 3u);
  ASSERT_OK(hooks->Uninstall());
  EXPECT_EQ(CodexState(hooks), "not_installed");
  EXPECT_EQ(CodexState(approvals), "installed");
  EXPECT_EQ(acct.Commands("Stop"), (std::vector<std::string>{"notify-send done"}));
  EXPECT_EQ(acct.Commands("PermissionRequest"),
            (std::vector<std::string>{"audit.sh",
                                      quoted + " hook --agent codex --event PermissionRequest --await-decision"}));

  // And the other way round.
  ASSERT_OK(hooks->Install(exe));
  ASSERT_OK(approvals->Uninstall());
  EXPECT_EQ(CodexState(approvals), "not_installed");
  EXPECT_EQ(CodexState(hooks), "installed");
  EXPECT_EQ(acct.Commands("PermissionRequest"),
            (std::vector<std::string>{"audit.sh", quoted + " hook --agent codex --event PermissionRequest"}));

  // The `hooks` sub-command's installer writes the same file content.
  std::string before = ReadFile(acct.file).value_or("");
  ASSERT_OK(hooks->Uninstall());
  ASSERT_OK(Installer(acct.a.HookOptions)->Install(exe));
  EXPECT_EQ(ReadFile(acct.file).value_or(""), before);
}

}  // namespace
}  // namespace keplo::agents::codex
