// Sleep bookkeeping through the hub with the real session state service over
// a real store file: the start-up recovery leaves the sessions it will
// restore asleep in the store, and the page's keep-awake switch stores the
// flag and sends the session's view.
#include <gtest/gtest.h>

#include "base/files.h"
#include "core/hubtest.h"
#include "core/sessionsport.h"
#include "store/store.h"

namespace keplo::core {
namespace {

class SleepBookTest : public testing::HubFixture {
 protected:
  // Rows stored before the hub starts.
  void Prepare(const std::vector<store::SessionRecord>& rows) {
    ASSERT_OK(MkdirAll(dir_.Join("data"), 0700));
    Result<std::unique_ptr<store::Store>> st = store::Open(Background(), dir_.Join("data/keplo.db"));
    ASSERT_OK(st);
    for (const store::SessionRecord& r : rows) ASSERT_OK((*st)->Sessions.Upsert(Background(), r));
    ASSERT_OK((*st)->Close());
  }
  void StartReal() {
    Options o = Base();
    o.services.sessions = RealSessionService();
    Start(std::move(o));
  }
  store::Session Stored(std::string_view id) {
    Result<store::Session> s = st().Sessions.Get(Background(), id);
    EXPECT_OK(s);
    return s.value_or(store::Session{});
  }
  // The "session:update" payloads sent for the session.
  std::vector<std::string> Updates(std::string_view id) {
    std::vector<std::string> out;
    for (const auto& [name, json] : em_->Events()) {
      if (name == "session:update" && json.find("\"id\":\"" + std::string(id) + "\"") != std::string::npos) {
        out.push_back(json);
      }
    }
    return out;
  }
};

// A managed session that was working at quit, which the restore will resume,
// is closed as the user's own act with exit 0 and marked slept; a session
// already ended keeps its exit code. The recovery sends no views.
TEST_F(SleepBookTest, RecoveryLeavesRestoredSessionsAsleep) {
  Prepare({
      {.ID = "claude:w1", .Agent = "claude", .NativeID = "w1", .Origin = "managed", .Status = "working",
       .TileID = "t1"},
      {.ID = "claude:q1", .Agent = "claude", .NativeID = "q1", .Origin = "managed", .Status = "closed",
       .ClosedByUser = true, .ExitCode = 2, .TileID = "t2"},
  });
  StartReal();
  store::Session w = Stored("claude:w1");
  EXPECT_EQ(w.Status, "closed");
  EXPECT_TRUE(w.ClosedByUser);
  EXPECT_EQ(w.ExitCode, std::optional<int64_t>(0));
  EXPECT_FALSE(w.EndedAt.IsZero());
  EXPECT_EQ(w.SleptAt, w.EndedAt);
  store::Session q = Stored("claude:q1");
  EXPECT_EQ(q.ExitCode, std::optional<int64_t>(2));
  EXPECT_FALSE(q.SleptAt.IsZero());
  EXPECT_TRUE(Updates("claude:w1").empty());
  EXPECT_TRUE(Updates("claude:q1").empty());
}

TEST_F(SleepBookTest, KeepAwakeSwitch) {
  Prepare({{.ID = "claude:s1", .Agent = "claude", .NativeID = "s1", .Origin = "external", .Status = "complete"}});
  StartReal();
  EXPECT_EQ(Call("SetSessionKeepAwake", R"(["claude:s1",true])"), "null");
  EXPECT_TRUE(Stored("claude:s1").KeepAwake);
  ASSERT_FALSE(Updates("claude:s1").empty());
  EXPECT_NE(Updates("claude:s1").back().find("\"keepAwake\":true"), std::string::npos);
  EXPECT_TRUE(Logged("sleep: session claude:s1 keepAwake=true"));
  EXPECT_EQ(Call("SetSessionKeepAwake", R"(["claude:s1",false])"), "null");
  EXPECT_FALSE(Stored("claude:s1").KeepAwake);
  EXPECT_EQ(Call("SetSessionKeepAwake", R"(["claude:gone",true])").rfind("error: not_found", 0), 0u)
      << Call("SetSessionKeepAwake", R"(["claude:gone",true])");
}

}  // namespace
}  // namespace keplo::core
