#include "memory/stores.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"
#include "memory/registry.h"
#include "sqlite/sqlite.h"

namespace keplo::memory {
namespace {

void storesWrite(const std::string& file, std::string_view text) {
  ASSERT_OK(MkdirAll(path::Dir(file), 0700));
  ASSERT_OK(WriteFileAtomic(file, text, 0600));
}

void storesDB(const std::string& file, std::string_view script) {
  ASSERT_OK(MkdirAll(path::Dir(file), 0700));
  auto c = sqlite::Conn::Open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_OK(c);
  ASSERT_OK((*c)->ExecScript(script));
  ASSERT_OK((*c)->Close());
}

size_t storesEntries(const std::string& dir) {
  auto e = ReadDir(dir);
  return e ? e->size() : 99;
}

class MemoryStoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(home_.error());
    s_.Env = DefaultEnv(home_.path(), [](std::string_view) { return std::string(); });
    s_.TmpDir = home_.Join("tmp");
    ASSERT_OK(MkdirAll(s_.TmpDir, 0700));
    s_.NativeID = "sess";
  }
  std::string ClaudeMemDB() { return path::Join(s_.Env.ClaudeMemDir, "claude-mem.db"); }
  void MakeClaudeMem(bool injections) {
    std::string script = R"(
      CREATE TABLE sdk_sessions(content_session_id TEXT, memory_session_id TEXT);
      INSERT INTO sdk_sessions VALUES ('sess','m1'), ('sess', NULL), ('other','m2');
      CREATE TABLE observations(id INTEGER PRIMARY KEY, memory_session_id TEXT, type TEXT, title TEXT, subtitle TEXT,
        narrative TEXT, facts TEXT, concepts TEXT, files_read TEXT, files_modified TEXT, created_at_epoch INTEGER,
        agent_id TEXT);
      INSERT INTO observations VALUES
        (1,'m1','change','  ',' ','','[]',NULL,NULL,NULL,1700000000,'sub1'),
        (2,'m1','discovery','','Sub title','Story.','["a"," ","b"]','plain text','null',NULL,1700000000500,NULL),
        (3,'m2','x','other session','','','','','','',1,NULL);
      CREATE TABLE session_summaries(id INTEGER PRIMARY KEY, memory_session_id TEXT, request TEXT, investigated TEXT,
        learned TEXT, completed TEXT, next_steps TEXT, notes TEXT, prompt_number INTEGER, created_at_epoch INTEGER);
      INSERT INTO session_summaries VALUES
        (7,'m1','','','','','','',0,1700000001),
        (8,'m1',' Fix the cache
and more','looked','',' done ','','',3,1700000002);
    )";
    if (injections) {
      script += R"(CREATE TABLE file_context_injections(session_id TEXT, file_path TEXT, injected_at_epoch INTEGER);
        INSERT INTO file_context_injections VALUES ('sess','/p/a.go',1700000003000);)";
    }
    storesDB(ClaudeMemDB(), script);
  }
  ScopedTempDir home_;
  Session s_;
};

TEST_F(MemoryStoresTest, ClaudeMemRecordsAndItems) {
  EXPECT_FALSE(claudeMemStore(s_, 200).found);
  MakeClaudeMem(true);
  StoreAnswer a = claudeMemStore(s_, 200);
  ASSERT_TRUE(a.found);
  ASSERT_OK(a.err);
  EXPECT_EQ(a.result.Writes, 4);
  EXPECT_EQ(a.result.Reads, 1);
  std::vector<std::string> titles;
  for (const Record& r : a.result.Records) titles.push_back(r.Kind + "|" + r.ID + "|" + r.Title + "|" + r.SubagentID);
  EXPECT_EQ(titles, (std::vector<std::string>{"observation|2|Sub title|", "observation|1|Observation|sub1",
                                              "summary|8|Summary after prompt 3 · Fix the cache …|",
                                              "summary|7|Session summary|", "file context|/p/a.go|/p/a.go|"}));
  // Seconds and milliseconds give the same instant.
  EXPECT_EQ(a.result.Records[1].At, epochMS(1700000000000));
  EXPECT_FALSE(a.result.Records[4].Readable);

  Result<Item> obs = claudeMemItem(s_, "observation", "2");
  ASSERT_OK(obs);
  EXPECT_EQ(obs->Title, "Sub title");
  EXPECT_EQ(obs->Type, "discovery");
  EXPECT_EQ(obs->Text, "Sub title\n\nStory.\n\n## Facts\n\n- a\n- b\n\n## Concepts\n\n- plain text");
  Result<Item> sum = claudeMemItem(s_, "summary", "8");
  ASSERT_OK(sum);
  EXPECT_EQ(sum->Title, "Summary after prompt 3");
  EXPECT_EQ(sum->Text, "## Request\n\nFix the cache\nand more\n\n## Investigated\n\nlooked\n\n## Completed\n\ndone");

  for (auto [kind, id] : {std::pair{"observation", "x1"}, {"file context", "/p/a.go"}, {"observation", "3"},
                          {"summary", "99"}}) {
    EXPECT_TRUE(Is(claudeMemItem(s_, kind, id).error(), ErrNotFound)) << kind << " " << id;
  }
  Session empty = s_;
  empty.NativeID = "";
  EXPECT_TRUE(Is(claudeMemItem(empty, "observation", "2").error(), ErrNotFound));
}

TEST_F(MemoryStoresTest, ClaudeMemEdges) {
  MakeClaudeMem(false);
  StoreAnswer a = claudeMemStore(s_, 1);
  ASSERT_OK(a.err);
  EXPECT_EQ(a.result.Reads, 0);
  EXPECT_EQ(a.result.Records.size(), 2u);  // one per group with limit 1

  // An empty session id never opens the database: even an unreadable one.
  ASSERT_EQ(chmod(ClaudeMemDB().c_str(), 0), 0);
  Session empty = s_;
  empty.NativeID = "";
  StoreAnswer b = claudeMemStore(empty, 200);
  EXPECT_TRUE(b.found);
  EXPECT_OK(b.err);
  EXPECT_TRUE(b.result.Records.empty());
  ASSERT_EQ(chmod(ClaudeMemDB().c_str(), 0600), 0);

  // A broken schema is reported with the group's prefix.
  storesDB(home_.Join("bad.db"), "CREATE TABLE x(y);");
  Result<StoreResult> bad = ReadClaudeMem(home_.Join("bad.db"), "sess", 5);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("claude-mem: observations: ")) << bad.error().message();
}

TEST_F(MemoryStoresTest, Engram) {
  std::string db = path::Join(s_.Env.EngramDir, "engram.db");
  storesDB(db, R"(CREATE TABLE observations(id INTEGER PRIMARY KEY, session_id TEXT, type TEXT, title TEXT,
      content TEXT, topic_key TEXT, created_at TEXT, deleted_at TEXT);
    INSERT INTO observations VALUES (1,'sess','note','',' body ','k','2024-05-01 10:00:00',NULL),
      (2,'sess','note','Gone','','','2024-05-01T11:00:00.5Z','2024-05-02'),
      (3,'sess','note','Late','','','2024-05-01T12:00:00+02:00',NULL),
      (4,'sess','note','Odd','','','yesterday',NULL);)");
  StoreAnswer a = engramStore(s_, 200);
  ASSERT_OK(a.err);
  EXPECT_EQ(a.result.Writes, 3);
  ASSERT_EQ(a.result.Records.size(), 3u);
  EXPECT_EQ(a.result.Records[0].Title, "Odd");
  EXPECT_TRUE(a.result.Records[0].At.IsZero());
  EXPECT_EQ(a.result.Records[2].Title, "Observation");
  EXPECT_EQ(storesEntries(s_.TmpDir), 0u);  // no copy left behind
  Result<Item> it = engramItem(s_, "observation", "1");
  ASSERT_OK(it);
  EXPECT_EQ(it->Text, "body \n\nTopic: `k`");
  EXPECT_TRUE(Is(engramItem(s_, "memory", "1").error(), ErrNotFound));
  EXPECT_TRUE(Is(engramItem(s_, "observation", "9").error(), ErrNotFound));
  EXPECT_EQ(storesEntries(s_.TmpDir), 0u);

  // Without deletion marks everything counts.
  ASSERT_OK(RemoveAll(db));
  storesDB(db, R"(CREATE TABLE observations(id INTEGER PRIMARY KEY, session_id TEXT, type TEXT, title TEXT,
      created_at TEXT); INSERT INTO observations VALUES (1,'sess','a','A',''),(2,'sess','b','B','');)");
  a = engramStore(s_, 200);
  ASSERT_OK(a.err);
  EXPECT_EQ(a.result.Writes, 2);
  EXPECT_EQ(a.result.Records.size(), 2u);

  Session no_tmp = s_;
  no_tmp.TmpDir = "";
  a = engramStore(no_tmp, 200);
  EXPECT_TRUE(a.found);
  EXPECT_EQ(a.err.message(), "memory: no scratch directory");
}

TEST_F(MemoryStoresTest, CodexMemories) {
  std::string db = path::Join(s_.Env.CodexDir, "memories_1.sqlite");
  EXPECT_FALSE(codexMemoryStore(s_, 200).found);
  storesDB(db, R"(CREATE TABLE stage1_outputs(thread_id TEXT, rollout_slug TEXT, generated_at INTEGER,
      raw_memory TEXT, rollout_summary TEXT);
    INSERT INTO stage1_outputs VALUES ('sess','fix_the_cache',1700000000,' raw ',' sum ');)");
  // Limit 0 makes no copy: even without a scratch folder there is no error.
  Session no_tmp = s_;
  no_tmp.TmpDir = "";
  StoreAnswer z = codexMemoryStore(no_tmp, 0);
  EXPECT_TRUE(z.found);
  EXPECT_OK(z.err);
  StoreAnswer a = codexMemoryStore(s_, 200);
  ASSERT_OK(a.err);
  ASSERT_EQ(a.result.Records.size(), 1u);
  EXPECT_EQ(a.result.Records[0].Title, "Memory extracted from this session · fix the cache");
  EXPECT_EQ(a.result.Writes, 1);
  Result<Item> it = codexMemoryItem(s_, "memory", "sess");
  ASSERT_OK(it);
  EXPECT_EQ(it->Text, "## Memory\n\nraw\n\n## Session summary\n\nsum");
  EXPECT_TRUE(Is(codexMemoryItem(s_, "memory", "other").error(), ErrNotFound));
  Session other = s_;
  other.NativeID = "none";
  StoreAnswer n = codexMemoryStore(other, 200);
  EXPECT_TRUE(n.found);
  EXPECT_OK(n.err);
  EXPECT_TRUE(n.result.Records.empty());
  EXPECT_EQ(storesEntries(s_.TmpDir), 0u);
}

TEST(MemoryStoreTimes, Parsing) {
  EXPECT_TRUE(epochMS(0).IsZero());
  EXPECT_TRUE(epochMS(-5).IsZero());
  EXPECT_EQ(epochMS(1700000000), epochMS(1700000000000));
  struct Case {
    std::string_view text;
    int64_t unix_ms;  // -1: zero time
  };
  const Case cases[] = {{"2024-05-01 10:00:00", 1714557600000},   {"2024-05-01 10:00:00.25", 1714557600250},
                        {"2024-05-01T10:00:00Z", 1714557600000},  {"2024-05-01T12:00:00+02:00", 1714557600000},
                        {" 2024-05-01T10:00:00.5 ", 1714557600500}, {"2024-05-01", -1}, {"soon", -1}};
  for (const Case& c : cases) {
    Time t = sqliteTime(c.text);
    EXPECT_EQ(t.IsZero() ? -1 : t.UnixMilli(), c.unix_ms) << c.text;
  }
  EXPECT_EQ(jsonList(" [] "), std::vector<std::string>{});
  EXPECT_EQ(jsonList("null"), std::vector<std::string>{});
  EXPECT_EQ(jsonList("[1]"), std::vector<std::string>{"[1]"});
}

TEST_F(MemoryStoresTest, BasicMemoryNotes) {
  std::string proj = home_.Join("notes");
  storesWrite(path::Join(s_.Env.BasicMemoryDir, "config.json"),
              R"({"projects":{"main":{"path":")" + proj + R"(/"},"rel":"x/y","num":3}})");
  Time start = Time::FromUnix(1714557600);
  auto note = [&](const std::string& rel, std::string_view text, Duration after) {
    std::string f = path::Join(proj, rel);
    storesWrite(f, text);
    Time t = start.Add(after);
    struct timespec ts[2] = {{t.Unix(), 0}, {t.Unix(), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
  };
  std::string title41 = "---\n";
  for (int i = 0; i < 39; i++) title41 += "k: v\n";
  title41 += "title: late\n---\n";
  note("a.md", "---\ntitle: \"Quoted\"\n---\nbody", 10 * kSecond);
  note("b.MD", "no front matter", 20 * kSecond);
  note("c.markdown", "x", 20 * kSecond);
  note("d.md", title41, 30 * kSecond);
  note(".hidden/e.md", "x", 30 * kSecond);
  note("1/2/3/4/5/6/7/8/9/deep.md", "x", 30 * kSecond);
  note("1/2/3/4/5/6/7/8/ok.md", "x", 30 * kSecond);
  note("late.md", "x", 100 * kSecond + 90 * kSecond);
  note("edge.md", "x", 100 * kSecond + 30 * kSecond);
  note("early.md", "x", -1 * kSecond);
  ASSERT_EQ(symlink(path::Join(proj, "a.md").c_str(), path::Join(proj, "link.md").c_str()), 0);

  s_.Start = start;
  s_.End = start.Add(100 * kSecond);
  StoreAnswer none = basicMemoryStore(s_, 10);  // not used by the session
  EXPECT_TRUE(none.found);
  EXPECT_TRUE(none.result.Records.empty());
  s_.Used = true;
  StoreAnswer a = basicMemoryStore(s_, 10);
  std::vector<std::string> got;
  for (const Record& r : a.result.Records) got.push_back(r.ID + "|" + r.Title);
  EXPECT_EQ(got, (std::vector<std::string>{"main/edge.md|edge", "main/1/2/3/4/5/6/7/8/ok.md|ok", "main/d.md|d",
                                           "main/b.MD|b", "main/a.md|Quoted"}));
  Result<Item> it = basicMemoryItem(s_, "note", "main/a.md");
  ASSERT_OK(it);
  EXPECT_EQ(it->Text, "---\ntitle: \"Quoted\"\n---\nbody");
  EXPECT_TRUE(Is(basicMemoryItem(s_, "note", "main/link.md").error(), ErrNotFound));
  EXPECT_TRUE(Is(basicMemoryItem(s_, "other", "main/a.md").error(), ErrNotFound));

  // No valid project: the home folder's basic-memory folder is "main".
  storesWrite(path::Join(s_.Env.BasicMemoryDir, "config.json"), R"({"projects":{"rel":"x"}})");
  EXPECT_FALSE(basicMemoryStore(s_, 10).found);
  ASSERT_OK(MkdirAll(home_.Join("basic-memory"), 0700));
  EXPECT_TRUE(basicMemoryStore(s_, 10).found);
}

TEST_F(MemoryStoresTest, BasicMemoryEntryCap) {
  std::string proj = home_.Join("basic-memory");
  Time start = Time::FromUnix(1714557600);
  for (int i = 0; i < 5005; i++) {
    char name[32];
    snprintf(name, sizeof name, "n%05d.md", i);
    storesWrite(path::Join(proj, name), "x");
    struct timespec ts[2] = {{start.Unix() + 1, 0}, {start.Unix() + 1, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path::Join(proj, name).c_str(), ts, 0), 0);
  }
  s_.Start = start;
  s_.End = start.Add(10 * kSecond);
  s_.Used = true;
  StoreAnswer a = basicMemoryStore(s_, 3);
  EXPECT_EQ(a.result.Writes, 4999);  // the project folder counts as one entry
  EXPECT_EQ(a.result.Records.size(), 3u);
}

TEST(MemoryStoreText, ReadFileText) {
  ScopedTempDir dir;
  ASSERT_OK(dir.error());
  std::string f = dir.Join("big.md");
  std::string body(262143, 'a');
  body += "é";  // crosses the limit
  body += std::string(300000 - body.size(), 'b');
  ASSERT_OK(WriteFileAtomic(f, body, 0600));
  Result<FileText> t = ReadFileText(f, 262144);
  ASSERT_OK(t);
  EXPECT_TRUE(t->cut);
  EXPECT_EQ(t->text.size(), 262143u);
  ASSERT_EQ(symlink(f.c_str(), dir.Join("l.md").c_str()), 0);
  EXPECT_TRUE(Is(ReadFileText(dir.Join("l.md"), 262144).error(), ErrNotFound));
  EXPECT_TRUE(Is(ReadFileText(dir.Join("gone.md"), 262144).error(), ErrNotFound));
  ASSERT_OK(WriteFileAtomic(f, "small", 0600));
  t = ReadFileText(f, 262144);
  ASSERT_OK(t);
  EXPECT_FALSE(t->cut);
  EXPECT_EQ(t->text, "small");
}

// The registry binds the stores of four providers; the others answer empty.
TEST(MemoryStoreText, RegistryStores) {
  Session s;
  for (const Provider& p : Providers()) {
    bool has = p.ID == "claude-mem" || p.ID == "engram" || p.ID == "basic-memory" || p.ID == "codex-memories";
    EXPECT_EQ(p.store != nullptr, has) << p.ID;
    if (!has) {
      EXPECT_TRUE(Is(p.ReadItem(s, "x", "y").error(), ErrNotFound));
    }
  }
}

}  // namespace
}  // namespace keplo::memory
