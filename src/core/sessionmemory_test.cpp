// The session memory view through the whole hub: a Claude Code session whose
// transcript holds a memory write and its result, read by the real adapter's
// call parser, and one entry's text.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/paths.h"
#include "core/hubtest.h"

namespace keplo::core {
namespace {

class SessionMemoryHubTest : public testing::HubFixture {};

TEST_F(SessionMemoryHubTest, ViewAndItemThroughTheHub) {
  Start();
  std::string transcript = dir_.Join("t.jsonl");
  std::string mem = path::Join(dir_.path(), ".claude", "projects", "-p", "memory", "notes.md");
  ASSERT_OK(MkdirAll(path::Dir(mem), 0700));
  ASSERT_OK(WriteFileAtomic(mem, "# notes", 0600));
  ASSERT_OK(WriteFileAtomic(
      transcript,
      R"({"type":"assistant","timestamp":"2024-05-01T10:00:00.5Z","message":{"content":[{"type":"tool_use","id":"t1","name":"mcp__engram__mem_save","input":{"title":"cache layout"}}]}})"
      "\n"
      R"({"type":"user","timestamp":"2024-05-01T10:00:01Z","message":{"content":[{"type":"tool_result","tool_use_id":"t1","is_error":true}]}})"
      "\n"
      R"({"type":"assistant","timestamp":"2024-05-01T10:00:02Z","message":{"content":[{"type":"tool_use","id":"t2","name":"Write","input":{"file_path":")" +
          mem + R"("}}]}})" + "\n",
      0600));
  store::SessionRecord r;
  r.ID = "claude:s1";
  r.Agent = "claude";
  r.NativeID = "s1";
  r.Origin = "managed";
  r.Status = "working";
  r.TranscriptPath = transcript;
  ASSERT_OK(st().Sessions.Upsert(ctx(), r));

  std::string view = Call("SessionMemory", R"(["claude:s1"])");
  EXPECT_NE(view.find(R"("supported":true)"), std::string::npos) << view;
  EXPECT_NE(view.find(R"("tool":"mem_save","title":"cache layout","kind":"","at":"2024-05-01T10:00:00.5Z","status":"error")"),
            std::string::npos)
      << view;
  EXPECT_NE(view.find(R"("provider":"claude-auto-memory")"), std::string::npos) << view;
  EXPECT_NE(view.find(R"("writes":2)"), std::string::npos) << view;

  Result<sessionmemory::SessionMemory> v = core_->sessionMemoryService().sessionMemory(ctx(), "claude:s1");
  ASSERT_OK(v);
  ASSERT_EQ(v->entries.size(), 2u);
  std::string item = Call("ReadMemoryItem", R"(["claude:s1",")" + v->entries[0].id + R"("])");
  EXPECT_NE(item.find(R"("text":"# notes")"), std::string::npos) << item;
  EXPECT_NE(Call("ReadMemoryItem", R"(["claude:s1","mem:0"])").find("not_found"), std::string::npos);
  EXPECT_NE(Call("SessionMemory", R"(["claude:none"])").find("not_found"), std::string::npos);
}

}  // namespace
}  // namespace keplo::core
