// The history query, the session detail calls and the resumable list through
// the whole hub (real store, faked ports).
#include <gtest/gtest.h>

#include "agents/fake_adapter.h"
#include "core/hubtest.h"
#include "json/codec.h"
#include "sessions/view.h"

namespace keplo::core {
namespace {

// A fake agent that resumes by id.
class detailResumer : public agents::testing::FakeAdapter {
 public:
  using FakeAdapter::FakeAdapter;
  agents::Capabilities Capabilities() const override {
    agents::Capabilities c;
    c.ResumeByID = true;
    return c;
  }
};

class SessionDetailHubTest : public testing::HubFixture {
 protected:
  void StartDetail() {
    Options o = Base();
    o.Registry = {{"claude", std::make_shared<agents::testing::FakeAdapter>("claude")},
                  {"codex", std::make_shared<detailResumer>("codex")}};
    fakes_.sessions->onView = [](const Context&, const store::Session& s) -> Result<contract::SessionView> {
      return json::FromJson<contract::SessionView>(json::ToJson(sessions::View(s, agents::Capabilities{})));
    };
    Start(std::move(o));
  }
  std::string project(const std::string& name) {
    std::string path = dir_.Join(name);
    EXPECT_OK(MkdirAll(path, 0755));
    Result<store::Project> p = st().Projects.Upsert(ctx(), {.Path = path, .Source = "manual"});
    EXPECT_OK(p);
    return p ? p->ID : "";
  }
  void session(const std::string& native, const std::string& project, int minute) {
    store::SessionRecord r{.Agent = "claude", .NativeID = native, .ProjectID = project, .Origin = "external",
                           .Status = "closed", .Title = "t " + native};
    r.LastActivityAt = Time::Date(2026, 2, 1, 8, minute);
    ASSERT_OK(st().Sessions.Upsert(ctx(), r));
  }
};

TEST_F(SessionDetailHubTest, HistoryDropsProvisionalSessionsAndMapsRefusals) {
  StartDetail();
  std::string p = project("app");
  session("real", p, 1);
  session("tile-t9", p, 2);
  std::string got = Call("QueryHistory", R"([{"page":1,"perPage":10,"projectId":")" + p + R"("}])");
  EXPECT_NE(got.find(R"("id":"claude:real")"), std::string::npos) << got;
  EXPECT_EQ(got.find("tile-t9"), std::string::npos) << got;
  EXPECT_EQ(Call("QueryHistory", R"([{"page":0,"perPage":10}])"), "error: invalid_argument: page 0");
  EXPECT_EQ(Call("QueryHistory", R"([{"page":1,"perPage":5,"agent":""}])"), "error: invalid_argument: agent \"\"");
  EXPECT_EQ(Call("QueryHistory", R"([{"page":1,"perPage":5,"from":"today"}])"),
            "error: invalid_argument: from \"today\" is not RFC 3339");
}

TEST_F(SessionDetailHubTest, DetailCallsAnswerForUnauditedAgents) {
  StartDetail();
  std::string p = project("app");
  session("s1", p, 1);
  std::string tools = Call("ListSessionTools", R"(["claude:s1"])");
  EXPECT_TRUE(tools.starts_with(R"({"sessionId":"claude:s1","agent":"claude","supported":false,"tools":[])")) << tools;
  EXPECT_EQ(Call("ListSessionTools", R"(["claude:none"])").rfind("error: not_found: ", 0), 0u);
  // Artifacts and memory are not built: their counts stay 0.
  EXPECT_EQ(Call("SessionTabCounts", R"(["claude:s1"])"),
            R"({"sessionId":"claude:s1","riskSupported":false,"riskyHigh":0,"artifacts":0,"memoryWrites":0})");
  EXPECT_EQ(Call("TranscriptPage", R"(["claude:s1","",-1,0])"), "error: invalid_argument: maxEntries must be 1..500");
  // The fake adapter has no preview: an empty newest page.
  EXPECT_EQ(Call("TranscriptPage", R"(["claude:s1","",-1,20])"),
            R"({"entries":[],"offsets":[],"before":0,"start":true})");
  EXPECT_EQ(Call("TranscriptPage", R"(["claude:s1","",10,20])"),
            R"({"entries":[],"offsets":[],"before":0,"start":true})");
}

TEST_F(SessionDetailHubTest, ResumableListAsksDiscoveryAndMergesNewestFirst) {
  std::vector<std::string> asked;
  fakes_.discovery->onListResumable = [&](const Context&, std::string_view agent, std::string_view project,
                                          std::string_view query) -> Result<std::vector<json::RawJson>> {
    asked.push_back(std::string(agent) + "|" + std::string(project) + "|" + std::string(query));
    return std::vector<json::RawJson>{
        *json::RawJson::Make(R"({"sessionId":"a","lastActivityAt":"2026-01-01T00:00:00.000Z"})"),
        *json::RawJson::Make(R"({"sessionId":"b","lastActivityAt":"2026-03-01T00:00:00.000Z"})")};
  };
  StartDetail();
  EXPECT_EQ(Call("ListResumable", R"(["claude","","fix"])"),
            R"([{"sessionId":"b","lastActivityAt":"2026-03-01T00:00:00.000Z"},)"
            R"({"sessionId":"a","lastActivityAt":"2026-01-01T00:00:00.000Z"}])");
  EXPECT_EQ(asked, (std::vector<std::string>{"claude||fix"}));
}

TEST_F(SessionDetailHubTest, TakeoverAsksTheProcessCheckerAndNeverSignalsAnUnconfirmedProcess) {
  fakes_.procs->onAlive = [](const Context&, int64_t, int64_t) { return true; };
  fakes_.procs->onVerify = [](const Context&, std::string_view, int64_t, int64_t, std::string_view) {
    return ports::ProcIdentity::kUnconfirmed;
  };
  bool stopped = false;
  fakes_.sessions->onStoppedProcess = [&](int64_t, int64_t) { stopped = true; };
  StartDetail();
  std::string p = project("app");
  ASSERT_OK(st().Sessions.Upsert(ctx(), {.Agent = "codex", .NativeID = "c1", .ProjectID = p, .Origin = "external",
                                         .Status = "closed"}));
  ASSERT_OK(st().Sessions.Upsert(ctx(), {.Agent = "codex", .NativeID = "c2", .ProjectID = p, .Origin = "external",
                                         .Status = "working", .AgentPID = 4242, .AgentPIDStartedAt = 99}));
  EXPECT_EQ(Call("GetTakeoverOptions", R"(["codex:c1"])"),
            R"({"sessionId":"codex:c1","processAlive":false,"canResume":true,"canStop":false,"canFork":false,"blocked":""})");
  EXPECT_EQ(Call("GetTakeoverOptions", R"(["codex:c2"])"),
            R"({"sessionId":"codex:c2","processAlive":true,"canResume":false,"canStop":true,"canFork":false,"blocked":""})");
  EXPECT_EQ(Call("TakeOverSession", R"([{"sessionId":"codex:c2","mode":"stop"}])"),
            "error: process_changed: process 4242 no longer runs session codex:c2");
  EXPECT_FALSE(stopped);
  EXPECT_TRUE(Logged("takeover: session=codex:c2 how=stop failed process_changed: "));
  EXPECT_EQ(Call("TakeOverSession", R"([{"sessionId":"codex:c1","mode":"fork"}])"),
            "error: fork_unsupported: Fake codex cannot fork a session");
}

}  // namespace
}  // namespace keplo::core
