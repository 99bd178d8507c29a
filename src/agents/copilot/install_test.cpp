#include "agents/copilot/install.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "agents/copilot/adapter.h"
#include "agents/hookinstall/fake_records.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"

namespace keplo::agents::copilot {
namespace {

GetenvFunc copilotNoEnv() {
  return [](std::string_view) { return std::string(); };
}

nlohmann::json copilotReadJSON(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  EXPECT_TRUE(text.has_value()) << path;
  return text ? nlohmann::json::parse(*text) : nlohmann::json();
}

// A fresh hook file: "version" 1 and the nine events, each with one handler
// in both shell forms; installing again changes nothing.
TEST(Install, FreshHookFile) {
  ScopedTempDir dir;
  auto inst = Installer({.Home = dir.path(), .Getenv = copilotNoEnv()});
  auto rep = inst->Install("/opt/keplo");
  ASSERT_OK(rep);
  EXPECT_EQ(rep->ConfigPath, path::Join({dir.path(), ".copilot", "hooks", "keplo.json"}));
  const nlohmann::json doc = copilotReadJSON(rep->ConfigPath);
  EXPECT_EQ(doc["version"], 1);
  ASSERT_EQ(doc["hooks"].size(), 9u);
  for (std::string_view event : kHookEvents) {
    const nlohmann::json& list = doc["hooks"][std::string(event)];
    ASSERT_EQ(list.size(), 1u) << event;
    EXPECT_EQ(list[0]["type"], "command");
    EXPECT_EQ(list[0]["bash"], "'/opt/keplo' hook --agent copilot --event " + std::string(event));
    EXPECT_EQ(list[0]["powershell"], "& '/opt/keplo' hook --agent copilot --event " + std::string(event));
    EXPECT_EQ(list[0]["timeoutSec"], 5);
  }
  Result<std::string> text = ReadFile(rep->ConfigPath);
  ASSERT_OK(text);
  EXPECT_NE(text->find(R"("type": "command",)"), std::string::npos) << *text;
  EXPECT_LT(text->find(R"("bash")"), text->find(R"("powershell")"));
  EXPECT_LT(text->find(R"("powershell")"), text->find(R"("timeoutSec")"));
  auto again = inst->Install("/opt/keplo");
  ASSERT_OK(again);
  EXPECT_FALSE(again->Changed);
}

// The user's own handlers in the same lists stay; ours are replaced, not
// added twice, when the executable moves.
TEST(Install, KeepsUserHandlers) {
  ScopedTempDir dir;
  const std::string file = path::Join({dir.path(), ".copilot", "hooks", "keplo.json"});
  ASSERT_OK(MkdirAll(path::Dir(file), 0700));
  ASSERT_OK(WriteFileAtomic(file, R"({"version": 3, "hooks": {"agentStop": [{"type": "command", "bash": "say done"}]}})", 0600));
  auto inst = Installer({.Home = dir.path(), .Getenv = copilotNoEnv()});
  ASSERT_OK(inst->Install("/opt/keplo"));
  ASSERT_OK(inst->Install("/usr/bin/keplo"));
  const nlohmann::json doc = copilotReadJSON(file);
  EXPECT_EQ(doc["version"], 3);
  ASSERT_EQ(doc["hooks"]["agentStop"].size(), 2u);
  EXPECT_EQ(doc["hooks"]["agentStop"][0]["bash"], "say done");
  EXPECT_EQ(doc["hooks"]["agentStop"][1]["bash"], "'/usr/bin/keplo' hook --agent copilot --event agentStop");
}

// The approvals file: one handler under "permissionRequest" waiting 70 s,
// "--await-decision" last in both forms, its own install record; COPILOT_HOME
// moves both files.
TEST(Install, ApprovalsFile) {
  ScopedTempDir dir;
  const std::string root = path::Join({dir.path(), "elsewhere"});
  auto records = std::make_shared<hookinstall::testing::FakeRecords>();
  Adapter a;
  a.HookOptions = {.Home = dir.path(),
                   .Getenv = [&](std::string_view k) { return k == "COPILOT_HOME" ? root + "/" : std::string(); },
                   .Records = records};
  auto rep = a.Approvals()->Install("/opt/keplo");
  ASSERT_OK(rep);
  EXPECT_EQ(rep->ConfigPath, path::Join({root, "hooks", "keplo-approvals.json"}));
  const nlohmann::json doc = copilotReadJSON(rep->ConfigPath);
  EXPECT_EQ(doc["version"], 1);
  ASSERT_EQ(doc["hooks"].size(), 1u);
  const nlohmann::json& h = doc["hooks"]["permissionRequest"][0];
  EXPECT_EQ(h["bash"], "'/opt/keplo' hook --agent copilot --event permissionRequest --await-decision");
  EXPECT_EQ(h["powershell"], "& '/opt/keplo' hook --agent copilot --event permissionRequest --await-decision");
  EXPECT_EQ(h["timeoutSec"], 70);
  EXPECT_TRUE(records->rows.contains("copilot.approvals"));
  EXPECT_FALSE(records->rows.contains("copilot"));

  // The main file goes beside it, under its own record; the two never touch
  // each other's entries.
  auto main = a.Hooks()->Install("/opt/keplo");
  ASSERT_OK(main);
  EXPECT_EQ(main->ConfigPath, path::Join({root, "hooks", "keplo.json"}));
  EXPECT_TRUE(records->rows.contains("copilot"));
  Result<HookStatus> st = a.Approvals()->Status();
  ASSERT_OK(st);
  EXPECT_EQ(st->State, kHookInstalled);
  EXPECT_EQ(st->BinPath, "/opt/keplo");
  ASSERT_OK(a.Hooks()->Uninstall());
  st = a.Approvals()->Status();
  ASSERT_OK(st);
  EXPECT_EQ(st->State, kHookInstalled);
}

}  // namespace
}  // namespace keplo::agents::copilot
