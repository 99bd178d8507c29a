// A permission dialog of the stand-in claude, launched by the hub in a real
// pseudo-terminal with the real session state service: the screen observer
// makes the session pending ("tui"), the page's answer is typed into the
// dialog, the stand-in goes on with its scenario and the session leaves
// "pending".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "agents/claude/adapter.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"
#include "core/hubtest.h"
#include "core/sessionsport.h"
#include "store/store.h"

namespace keplo::core {
namespace {

using njson = nlohmann::json;

class AnswerPtyTest : public testing::HubFixture {
 protected:
  void SetUp() override {
    ASSERT_OK(MkdirAll(dir_.Join("bin"), 0755));
    ASSERT_OK(MkdirAll(dir_.Join("home"), 0755));
    ASSERT_OK(MkdirAll(dir_.Join("work"), 0755));
    Result<std::string> prog = ReadFile(KEPLO_FAKE_CLAUDE);
    ASSERT_OK(prog);
    ASSERT_OK(WriteFileAtomic(dir_.Join("bin/claude"), *prog, 0755));
  }
  void StartWith(std::string_view scenario) {
    ASSERT_OK(WriteFileAtomic(dir_.Join("scenario.json"), std::string(scenario), 0600));
    Options o = Base();
    o.Env = {"PATH=" + dir_.Join("bin") + ":/usr/bin:/bin",   "HOME=" + dir_.Join("home"),
             "CLAUDE_CONFIG_DIR=" + dir_.Join("claude"),      "FAKE_CLAUDE_SCENARIO=" + dir_.Join("scenario.json"),
             "FAKE_CLAUDE_INPUT=" + dir_.Join("input.jsonl"), "FAKE_CLAUDE_LOG=" + dir_.Join("calls.jsonl")};
    o.PathOnlyAgents = true;
    o.Registry = {{"claude", std::make_shared<agents::claude::Adapter>()}};
    o.services.sessions = RealSessionService();
    Start(std::move(o));
    Result<store::Project> p = st().Projects.Upsert(ctx(), {.Path = dir_.Join("work"), .Source = "manual"});
    ASSERT_OK(p);
    contract::StartSessionRequest req;
    req.agent = "claude";
    req.projectId = p->ID;
    Result<contract::SessionView> v = core_->StartSession(req);
    ASSERT_OK(v);
    id_ = v->id;
  }
  // Waits (a condition, bounded generously for a loaded machine) until the
  // session's view passes the test.
  contract::SessionView WaitView(const std::function<bool(const contract::SessionView&)>& test) {
    for (int i = 0; i < 60000; i++) {
      Result<contract::SessionView> v = core_->sessions().Get(ctx(), id_);
      if (v && test(*v)) return *v;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "the session's view never passed the test";
    return {};
  }
  // The stand-in's input records that carry the key, waiting until there are n.
  std::vector<njson> Inputs(std::string_view key, size_t n) {
    for (int i = 0; i < 60000; i++) {
      std::vector<njson> out;
      if (Result<std::string> text = ReadFile(dir_.Join("input.jsonl"))) {
        std::istringstream in(*text);
        for (std::string line; std::getline(in, line);) {
          njson j = njson::parse(line, nullptr, false);
          if (j.is_object() && j.contains(key)) out.push_back(j);
        }
      }
      if (out.size() >= n) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "fewer than " << n << " input records with " << key;
    return {};
  }
  static bool Answerable(const contract::SessionView& v) {
    return v.status == "pending" && v.pending && v.pending->answerable && v.pending->via == "tui";
  }

  std::string id_;
};

TEST_F(AnswerPtyTest, AnAllowedDialogLetsTheAgentGoOn) {
  StartWith(R"({"interactive":{"session_record":false,"steps":[
      {"dialog":{"command":"npm test"}},
      {"box":{}}]}})");
  contract::SessionView v = WaitView(Answerable);
  ASSERT_TRUE(v.pending);
  EXPECT_EQ(v.pending->kind, "approval");
  std::vector<std::string> keys;
  for (const contract::PendingChoice& c : v.pending->choices.items()) keys.push_back(c.key);
  EXPECT_THAT(keys, ::testing::ElementsAre("1", "2", "3", "1:amend", "esc"));

  // A stale id is refused before any key.
  EXPECT_EQ(Call("AnswerPending", Sprintf(R"(["%s",{"pendingId":"other","choice":"1"}])", id_)),
            Sprintf("error: pending_changed: session %s now asks something else", id_));
  EXPECT_EQ(Call("AnswerPending", Sprintf(R"(["%s",{"pendingId":"%s","choice":"1"}])", id_, v.pending->id)), "null");
  std::vector<njson> picked = Inputs("dialog", 1);
  EXPECT_EQ(picked.at(0)["dialog"], 1);
  EXPECT_EQ(picked.at(0)["feedback"], "");
  // The only key the dialog read was the answer's.
  std::vector<njson> reads = Inputs("hex", 1);
  EXPECT_EQ(reads.at(0)["hex"], "31");
  WaitView([](const contract::SessionView& now) { return now.status != "pending"; });
}

TEST_F(AnswerPtyTest, AnAmendedApprovalCarriesTheMessage) {
  StartWith(R"({"interactive":{"session_record":false,"steps":[{"dialog":{}},{"box":{}}]}})");
  contract::SessionView v = WaitView(Answerable);
  ASSERT_TRUE(v.pending);
  EXPECT_EQ(
      Call("AnswerPending", Sprintf(R"(["%s",{"pendingId":"%s","choice":"1:amend","feedback":"only the unit tests"}])",
                                    id_, v.pending->id)),
      "null");
  std::vector<njson> picked = Inputs("dialog", 1);
  EXPECT_EQ(picked.at(0)["dialog"], 1);
  EXPECT_EQ(picked.at(0)["feedback"], "only the unit tests");
  WaitView([](const contract::SessionView& now) { return now.status != "pending"; });
}

}  // namespace
}  // namespace keplo::core
