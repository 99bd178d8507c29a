#include "agents/grok/sessions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/grok/adapter.h"
#include "agents/grok/children.h"
#include "agents/grok/grok_testing.h"
#include "base/testing.h"

namespace keplo::agents::grok {
namespace {

using testing::GrokRoot;
using testing::setMTime;

constexpr char kParent[] = "11111111-1111-4111-8111-111111111111";
constexpr char kKidA[] = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr char kKidB[] = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
constexpr char kKidC[] = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
constexpr char kProject[] = "%2Fhome%2Fdev%2Fapp";

class GrokChildren : public GrokRoot {};

TEST_F(GrokChildren, EntryIDsFromFolderOrMeta) {
  const std::string sub = std::string("subagents/");
  // A UUID folder with a broken meta.json is still listed.
  put(kProject, kParent, sub + kKidA + "/meta.json", "{broken");
  // A non-UUID folder: the "session" member is used, never a "parent" one
  // nor the parent's own id.
  put(kProject, kParent, sub + "task-1/meta.json",
      std::string(R"({"ParentSessionId":")") + kKidC + R"(","aSession":")" + kParent + R"(","childSESSIONid":")" +
          kKidB + R"(","subagent_type":"  explorer ","description":"Find the parser","status":" Completed ",)"
                  R"("completed_at":"2026-03-01T10:00:00Z"})");
  // One object level down when the top level has none.
  put(kProject, kParent, sub + "task-2/meta.json",
      std::string(R"({"run":{"session":")") + kKidC + R"("},"type":"","agentType":"worker"})");
  // Nothing usable: left out.
  put(kProject, kParent, sub + "task-3/meta.json", std::string(R"({"parent_session":")") + kKidA + R"("})");

  std::vector<child> kids = children(dir(kProject, kParent), kParent);
  ASSERT_EQ(kids.size(), 3u);
  EXPECT_EQ(kids[0].id, kKidA);
  EXPECT_EQ(kids[0].typ, "");
  EXPECT_EQ(kids[1].id, kKidB);
  EXPECT_EQ(kids[1].typ, "explorer");
  EXPECT_EQ(kids[1].description, "Find the parser");
  EXPECT_EQ(kids[1].status, "completed");
  EXPECT_EQ(kids[1].completedAt, Time::Date(2026, 3, 1, 10));
  EXPECT_EQ(kids[2].id, kKidC);
  EXPECT_EQ(kids[2].typ, "worker");

  std::map<std::string, std::string> table = childSessions(root_);
  EXPECT_EQ(table, (std::map<std::string, std::string>{{kKidA, kParent}, {kKidB, kParent}, {kKidC, kParent}}));
}

TEST(GrokChildrenIDs, UUIDAndPercentDecoding) {
  EXPECT_TRUE(isUUID("AAAAAAAA-aaaa-4aaa-8aaa-aaaaaaaaaaaa"));
  EXPECT_FALSE(isUUID("aaaaaaaaaaaa4aaa8aaaaaaaaaaaaaaaaaaa"));
  EXPECT_FALSE(isUUID("gaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"));
  struct Row {
    std::string in;
    bool ok;
    std::string out;
  };
  for (const Row& r : std::vector<Row>{{"%2Fa%2Fb+c", true, "/a/b+c"},
                                       {"plain", true, "plain"},
                                       {"%2", false, ""},
                                       {"%zz", false, ""},
                                       {"%", false, ""}}) {
    Result<std::string> got = pathUnescape(r.in);
    EXPECT_EQ(got.has_value(), r.ok) << r.in;
    if (got) {
      EXPECT_EQ(*got, r.out) << r.in;
    }
  }
}

class GrokSessions : public GrokRoot {};

TEST_F(GrokSessions, SummaryFallbacks) {
  // No id, no cwd, no .cwd: folder name and decoded project name; times folded.
  std::string p = put(kProject, kKidA, "summary.json",
                      R"({"generated_title":"Fix it","current_model_id":"grok-4","created_at":"2026-03-02T10:00:00Z",)"
                      R"("updated_at":"garbage","last_active_at":"2026-03-01T09:00:00Z"})");
  summaryRead r = parseSummary(p);
  ASSERT_TRUE(r.session.has_value());
  EXPECT_EQ(r.session->NativeID, kKidA);
  EXPECT_EQ(r.session->Cwd, "/home/dev/app");
  EXPECT_EQ(r.session->Title, "Fix it");
  EXPECT_EQ(r.session->Model, "grok-4");
  EXPECT_EQ(r.session->StartedAt, Time::Date(2026, 3, 1, 9));
  EXPECT_EQ(r.session->LastActivityAt, Time::Date(2026, 3, 2, 10));
  EXPECT_EQ(r.session->TranscriptPath, "");

  // ".cwd" wins over the project name; the transcript is found.
  put(kProject, kKidA, ".cwd", "  /elsewhere \n");
  put(kProject, kKidA, "updates.jsonl", "");
  r = parseSummary(p);
  EXPECT_EQ(r.session->Cwd, "/elsewhere");
  EXPECT_EQ(r.session->TranscriptPath, path::Join(dir(kProject, kKidA), "updates.jsonl"));

  // A project name that is not valid percent encoding gives no folder.
  std::string bad = put("bad%zz", kKidB, "summary.json", R"({"info":{"id":"given"}})");
  r = parseSummary(bad);
  EXPECT_EQ(r.session->NativeID, "given");
  EXPECT_EQ(r.session->Cwd, "");

  std::string broken = put(kProject, kKidC, "summary.json", R"({"info":{"id":7}})");
  r = parseSummary(broken);
  EXPECT_FALSE(r.session.has_value());
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_TRUE(r.warnings[0].Reason.starts_with("invalid JSON: ")) << r.warnings[0].Reason;
}

TEST_F(GrokSessions, DiscoverLeavesChildrenAndOldSummariesOut) {
  Adapter a;
  a.Root = root_;
  auto summary = [](const char* at) { return std::string(R"({"last_active_at":")") + at + R"("})"; };
  put(kProject, kParent, "summary.json", summary("2026-03-01T10:00:00Z"));
  put(kProject, std::string(kParent) + "/subagents/" + kKidA, "meta.json", "{}");
  put(kProject, kKidA, "summary.json", summary("2026-03-01T11:00:00Z"));  // a child
  put(kProject, kKidB, "summary.json", summary("2026-03-01T10:00:00Z"));  // same time as the parent
  const std::string old = put("%2Fold", kKidC, "summary.json", summary("2026-03-01T12:00:00Z"));
  setMTime(old, Time::Date(2020, 1, 1));
  put("%2Fbroken", "x", "summary.json", "[");

  Result<DiscoverResult> all = a.Discover(Background(), Time());
  ASSERT_OK(all);
  std::vector<std::string> ids;
  for (const DiscoveredSession& s : all->Sessions) ids.push_back(s.NativeID);
  EXPECT_EQ(ids, (std::vector<std::string>{kKidC, kParent, kKidB}));
  EXPECT_EQ(all->Warnings.size(), 1u);
  EXPECT_EQ(all->Sessions[0].Agent, "grok");

  // A summary last written before the time is neither read nor reported.
  Result<DiscoverResult> recent = a.Discover(Background(), Time::Date(2021, 1, 1));
  ASSERT_OK(recent);
  EXPECT_EQ(recent->Sessions.size(), 2u);

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Result<DiscoverResult> stopped = a.Discover(ctx, Time());
  ASSERT_OK(stopped);
  EXPECT_TRUE(Is(stopped->Err, ErrCanceled));
}

TEST_F(GrokSessions, Usage) {
  Adapter a;
  a.Root = root_;
  put(kProject, kKidA, "usage.json", R"({"sessionId":"x","session":{"inputTokens":1000,"cachedReadTokens":800,
    "outputTokens":50,"cacheCreationTokens":7,"costUsdTicks":123456789,"primaryModelId":"grok-4"},
    "turns":[
      {"turnNumber":1,"endedAt":"2026-03-01T10:00:00Z","modelUsage":{
        "B":{"inputTokens":10,"cachedReadTokens":20,"outputTokens":3},
        "A":{"inputTokens":30,"cachedReadTokens":5,"outputTokens":4,"cacheCreationTokens":1}}},
      {"turnNumber":2,"endedAt":"","inputTokens":9},
      {"turnNumber":3,"endedAt":"2026-03-01T11:00:00Z","primaryModelId":"M","inputTokens":9,"outputTokens":2}]})");
  Result<UsageReport> r = a.Usage(Background(), KnownSession{.NativeID = kKidA});
  ASSERT_OK(r);
  EXPECT_EQ(r->Kind, "exact");
  EXPECT_EQ(r->Model, "grok-4");
  EXPECT_EQ(r->InputTokens, 200);
  EXPECT_EQ(r->CacheReadTokens, 800);
  EXPECT_EQ(r->OutputTokens, 50);
  EXPECT_EQ(r->CacheWriteTokens, 7);
  EXPECT_EQ(r->CostUSDMicros, 12345);
  ASSERT_EQ(r->Messages.size(), 3u);
  EXPECT_EQ(r->Messages[0].ID, std::string(kKidA) + ":turn:1:A");
  EXPECT_EQ(r->Messages[0].Input, 25);
  EXPECT_EQ(r->Messages[0].CacheWrite, 1);
  EXPECT_EQ(r->Messages[1].ID, std::string(kKidA) + ":turn:1:B");
  EXPECT_EQ(r->Messages[1].Input, 0);
  EXPECT_EQ(r->Messages[2].ID, std::string(kKidA) + ":turn:3:M");
  EXPECT_EQ(r->Messages[2].At, Time::Date(2026, 3, 1, 11));

  put(kProject, kKidB, "usage.json", R"({"session":{"costUsdTicks":null}})");
  r = a.Usage(Background(), KnownSession{.NativeID = kKidB});
  ASSERT_OK(r);
  EXPECT_FALSE(r->CostUSDMicros.has_value());

  // A folder without usage.json: none, no error.
  put(kProject, kKidC, "summary.json", "{}");
  r = a.Usage(Background(), KnownSession{.NativeID = kKidC});
  ASSERT_OK(r);
  EXPECT_EQ(r->Kind, "none");

  put(kProject, kParent, "usage.json", R"({"session":{"inputTokens":"many"}})");
  r = a.Usage(Background(), KnownSession{.NativeID = kParent});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with(std::string("grok ") + kParent + ": usage.json: "));

  struct Row {
    std::string id;
    std::string message;
  };
  for (const Row& row : std::vector<Row>{
           {"a/b", R"(grok "a/b": agents: session files not found)"},
           {"..", R"(grok "..": agents: session files not found)"},
           {"", R"(grok "": agents: session files not found)"},
           {"x]", R"(grok "x]": agents: session files not found)"},
           {"missing", "grok missing: agents: session files not found"},
       }) {
    r = a.Usage(Background(), KnownSession{.NativeID = row.id});
    ASSERT_FALSE(r.has_value()) << row.id;
    EXPECT_EQ(r.error().message(), row.message);
    EXPECT_TRUE(Is(r.error(), ErrSessionFilesNotFound));
  }
}

}  // namespace
}  // namespace keplo::agents::grok
