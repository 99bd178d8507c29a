// The session memory view over a real store file, a stand-in adapter whose
// transcript lines are tool calls, and real memory-tool stores in a
// temporary home folder.
#include "core/sessionmemory/service.h"

#include <gtest/gtest.h>

#include "agents/fake_adapter.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"
#include "core/pageerr/errors.h"
#include "json/codec.h"
#include "json/scan.h"
#include "memory/registry.h"
#include "sqlite/sqlite.h"
#include "store/teststore.h"

#include <sqlite3.h>

namespace keplo::core::sessionmemory {
namespace {

// Transcript lines of the stand-in: "name|id|seconds|input|context".
void smParse(std::string_view line, agents::CallRecorder& rec) {
  std::vector<std::string> f;
  size_t at = 0;
  for (;;) {
    size_t bar = line.find('|', at);
    f.emplace_back(line.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at));
    if (bar == std::string_view::npos) break;
    at = bar + 1;
  }
  if (f.size() < 5) return;
  agents::CallEvent ev;
  ev.Name = f[0];
  ev.ID = f[1];
  if (!f[2].empty()) ev.At = Time::FromUnix(1714557600 + std::stoll(f[2]));
  ev.Input = f[3];
  ev.Context = f[4];
  rec.Call(ev);
}

class smAdapter : public agents::testing::FakeAdapter, public agents::CallSourcer {
 public:
  smAdapter() : FakeAdapter("claude") {}
  agents::CallSourceRef CallSource(const agents::KnownSession&) const override { return {{{file, ""}}, smParse}; }
  std::string file;
};

class SessionMemoryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.ok());
    home_ = db_.dir().Join("home");
    tmp_ = db_.dir().Join("tmp");
    ASSERT_OK(MkdirAll(tmp_, 0700));
    adapter_ = std::make_shared<smAdapter>();
    adapter_->file = db_.dir().Join("t.jsonl");
    ASSERT_OK(WriteFileAtomic(adapter_->file, "", 0600));
    svc_ = std::make_unique<Service>(Neighbours{
        .store = db_.get(),
        .adapter = [this](std::string_view agent) -> agents::AdapterPtr {
          return agent == "claude" ? adapter_ : nullptr;
        },
        .known = [](const Context&, const store::Session& s) {
          return agents::KnownSession{.Agent = s.Agent, .NativeID = s.NativeID, .Cwd = s.Cwd};
        },
        .env = [this] { return memory::DefaultEnv(home_, [](std::string_view) { return std::string(); }); },
        .tmpDir = [this] { return scratch_; },
        .clock = clock_,
        .log = nullptr,
    });
    memory::resetDetectCacheForTest();
  }
  void AddSession(const std::string& id, const std::string& agent) {
    store::SessionRecord r;
    r.ID = id;
    r.Agent = agent;
    r.NativeID = "n1";
    r.Origin = "managed";
    r.Status = "working";
    r.Cwd = db_.dir().Join("proj");
    ASSERT_OK(db_->Sessions.Upsert(Context(), r));
  }
  void Lines(std::string_view text) { ASSERT_OK(WriteFileAtomic(adapter_->file, text, 0600)); }

  store::testing::TestStore db_;
  std::string home_, tmp_, scratch_;
  std::shared_ptr<smAdapter> adapter_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::unique_ptr<Service> svc_;
};

TEST_F(SessionMemoryServiceTest, EntriesIdsCapsAndProviders) {
  AddSession("claude:n1", "claude");
  std::string text;
  text += "mcp__engram__mem_save|dup|5|{\"title\":\"same\"}|\n";
  text += "mcp__engram__mem_save|dup|5|{\"title\":\"same\"}|\n";
  for (int i = 0; i < 248; i++) text += "mcp__engram__mem_save|w" + std::to_string(i) + "|" + std::to_string(10 + i) + "|{}|\n";
  for (int i = 0; i < 9; i++) text += "mcp__engram__mem_search|r" + std::to_string(i) + "|" + std::to_string(i) + "|{}|\n";
  text += "citation|||{}|<oai-mem-citation>x</oai-mem-citation>\n";  // untimed, another agent's provider
  Lines(text);
  Result<SessionMemory> v = svc_->sessionMemory(Context(), "claude:n1");
  ASSERT_OK(v);
  EXPECT_TRUE(v->supported);
  EXPECT_EQ(v->writes, 250);
  EXPECT_EQ(v->reads, 10);
  EXPECT_TRUE(v->truncated);
  size_t reads = 0, writes = 0;
  for (const MemoryEntry& e : v->entries) (e.op == "write" ? writes : reads)++;
  EXPECT_EQ(writes, 200u);
  EXPECT_EQ(reads, 10u);
  EXPECT_EQ(v->entries.back().provider, "codex-memories");  // untimed last
  EXPECT_FALSE(v->entries.back().at.has_value());

  // Providers: the ones with calls first; codex-memories appended with "MCP".
  ASSERT_GE(v->providers.size(), 2u);
  EXPECT_EQ(v->providers[0].id, "engram");
  EXPECT_TRUE(v->providers[0].installed);
  auto cm = std::find_if(v->providers.begin(), v->providers.end(),
                         [](const MemoryProvider& p) { return p.id == "codex-memories"; });
  ASSERT_NE(cm, v->providers.end());
  EXPECT_EQ(cm->via, "MCP");
  EXPECT_TRUE(cm->installed);
}

TEST_F(SessionMemoryServiceTest, DuplicateIdsAndTimes) {
  AddSession("claude:n1", "claude");
  Lines("mcp__engram__mem_save|dup|5|{\"title\":\"same\"}|\nmcp__engram__mem_save|dup|5|{\"title\":\"same\"}|\n");
  Result<SessionMemory> v = svc_->sessionMemory(Context(), "claude:n1");
  ASSERT_OK(v);
  ASSERT_EQ(v->entries.size(), 2u);
  std::string first = memoryCallID({"", "dup", "engram", "mem_save", "2024-05-01T10:00:05Z", "same", ""});
  EXPECT_EQ(v->entries[0].id, first);
  EXPECT_EQ(v->entries[1].id, memoryCallID({first, "1"}));
  EXPECT_EQ(v->entries[0].at, "2024-05-01T10:00:05Z");
  EXPECT_EQ(v->entries[0].status, "pending");
  Result<SessionMemory> again = svc_->sessionMemory(Context(), "claude:n1");
  ASSERT_OK(again);
  EXPECT_EQ(again->entries[1].id, v->entries[1].id);
}

TEST_F(SessionMemoryServiceTest, StoresAndItems) {
  AddSession("grok:n1", "grok");
  AddSession("codex:n1", "codex");
  // Without a call source nothing is searched; grok has no providers.
  Result<SessionMemory> g = svc_->sessionMemory(Context(), "grok:n1");
  ASSERT_OK(g);
  EXPECT_FALSE(g->supported);
  EXPECT_TRUE(g->providers.empty());

  std::string dbfile = path::Join(home_, ".codex", "memories_1.sqlite");
  ASSERT_OK(MkdirAll(path::Dir(dbfile), 0700));
  {
    auto c = sqlite::Conn::Open(dbfile, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_OK(c);
    ASSERT_OK((*c)->ExecScript(R"(CREATE TABLE stage1_outputs(thread_id TEXT, rollout_slug TEXT, generated_at INTEGER,
        raw_memory TEXT, rollout_summary TEXT);
      INSERT INTO stage1_outputs VALUES ('n1','a_b',1714557600,')" + std::string(300000, 'x') + R"(','');)"));
    ASSERT_OK((*c)->Close());
  }
  // No scratch folder: the store fails and counts as empty for 60 s.
  Result<SessionMemory> v = svc_->sessionMemory(Context(), "codex:n1");
  ASSERT_OK(v);
  EXPECT_FALSE(v->supported);
  EXPECT_TRUE(v->entries.empty());
  scratch_ = tmp_;
  v = svc_->sessionMemory(Context(), "codex:n1");
  ASSERT_OK(v);
  EXPECT_TRUE(v->entries.empty());
  clock_->Advance(61 * kSecond);
  v = svc_->sessionMemory(Context(), "codex:n1");
  ASSERT_OK(v);
  ASSERT_EQ(v->entries.size(), 1u);
  const MemoryEntry& e = v->entries[0];
  EXPECT_EQ(e.id, "mem:codex-memories:memory:n1");
  EXPECT_EQ(e.source, "store");
  EXPECT_EQ(e.title, "Memory extracted from this session · a b");
  EXPECT_FALSE(v->truncated);
  auto p = std::find_if(v->providers.begin(), v->providers.end(),
                        [](const MemoryProvider& x) { return x.id == "codex-memories"; });
  ASSERT_NE(p, v->providers.end());
  EXPECT_TRUE(p->storeRead);
  EXPECT_EQ(p->via, "built-in");

  Result<MemoryItem> item = svc_->readMemoryItem(Context(), "codex:n1", e.id);
  ASSERT_OK(item);
  EXPECT_TRUE(item->truncated);
  EXPECT_EQ(item->text.size(), 262144u);
  Result<MemoryItem> none = svc_->readMemoryItem(Context(), "codex:n1", "mem:nothing");
  ASSERT_FALSE(none);
  EXPECT_EQ(errCode(none.error()), "not_found");
  EXPECT_EQ(errCode(svc_->sessionMemory(Context(), "claude:zz").error()), "not_found");
}

TEST_F(SessionMemoryServiceTest, FileEntries) {
  AddSession("claude:n1", "claude");
  std::string mem = path::Join(home_, ".claude", "projects", "-p", "memory", "MEMORY.md");
  ASSERT_OK(MkdirAll(path::Dir(mem), 0700));
  ASSERT_OK(WriteFileAtomic(mem, "remember", 0600));
  Lines("Edit|e1|1|{\"file_path\":\"" + mem + "\"}|\n");
  Result<SessionMemory> v = svc_->sessionMemory(Context(), "claude:n1");
  ASSERT_OK(v);
  ASSERT_EQ(v->entries.size(), 1u);
  EXPECT_TRUE(v->entries[0].readable);
  EXPECT_EQ(v->entries[0].provider, "claude-auto-memory");
  Result<MemoryItem> item = svc_->readMemoryItem(Context(), "claude:n1", v->entries[0].id);
  ASSERT_OK(item);
  EXPECT_EQ(item->text, "remember");
  ASSERT_OK(RemoveAll(mem));
  item = svc_->readMemoryItem(Context(), "claude:n1", v->entries[0].id);
  ASSERT_FALSE(item);
  EXPECT_EQ(errCode(item.error()), "not_found");
  EXPECT_NE(item.error().message().find(": the file is gone"), std::string::npos) << item.error().message();
}

TEST(SessionMemoryTexts, ClipAndTimes) {
  auto [whole, cut0] = clipText("abc", 3);
  EXPECT_EQ(whole, "abc");
  EXPECT_FALSE(cut0);
  auto [part, cut1] = clipText("ab\xC3\xA9", 3);
  EXPECT_EQ(part, "ab");
  EXPECT_TRUE(cut1);
  EXPECT_FALSE(planTime(Time()).has_value());
  EXPECT_EQ(planTime(Time::FromUnix(1714557600, 500000000).In(3600)), "2024-05-01T10:00:00.5Z");
}

}  // namespace
}  // namespace keplo::core::sessionmemory
