#include "dbx/sqlite/sqlite_testing.h"

namespace keplo::dbx::sqlite {
namespace {

using testing::MakeDB;
using testing::OpenFile;

// The main file, two attached files (one named with a double quote) and a
// temporary table, all set up by start-up statements.
std::unique_ptr<Conn> TreeOpen(const ScopedTempDir& dir) {
  std::string main = dir.Join("main.db");
  MakeDB(main,
         "CREATE TABLE parent(x, y, PRIMARY KEY (x, y));"
         "CREATE TABLE child(id INTEGER PRIMARY KEY AUTOINCREMENT, a NOT NULL, b TEXT DEFAULT 'q', "
         "  FOREIGN KEY (a, b) REFERENCES parent(x, y) ON DELETE CASCADE, FOREIGN KEY (b) REFERENCES parent);"
         "CREATE UNIQUE INDEX child_ab ON child(a, b) WHERE a > 0;"
         "PRAGMA writable_schema=ON; CREATE TABLE SQLITE_X(a); PRAGMA writable_schema=OFF;"
         "CREATE TABLE sqliteish(a);"
         "CREATE VIEW v AS SELECT a FROM child;"
         "CREATE TRIGGER tg AFTER INSERT ON child BEGIN SELECT 1; END;"
         "INSERT INTO child(a) VALUES (1);");
  MakeDB(dir.Join("one.db"), "CREATE TABLE o(a);");
  MakeDB(dir.Join("two.db"), "CREATE TABLE w(a); CREATE VIEW wv AS SELECT 1;");
  Result<std::unique_ptr<Conn>> c = OpenFile(
      main, false,
      {"ATTACH '" + dir.Join("one.db") + "' AS one", "ATTACH '" + dir.Join("two.db") + "' AS \"we\"\"ird\"",
       "CREATE TEMP TABLE scratch(a)"});
  EXPECT_OK(c);
  return c ? std::move(*c) : nullptr;
}

std::vector<std::string> TreeKeys(const MetaNode& n) {
  std::vector<std::string> out;
  for (const MetaNode& c : n.Children) out.push_back(c.Key);
  return out;
}

Result<MetaNode> TreeAsk(Conn& c, std::string key, bool system = false, int depth = 1) {
  return c.Introspect(Context(), {std::move(key), depth, system});
}

TEST(SqliteTree, ServerAndDatabases) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  std::unique_ptr<Conn> c = TreeOpen(dir);
  ASSERT_TRUE(c);
  auto root = TreeAsk(*c, "");
  ASSERT_OK(root);
  EXPECT_EQ(root->Kind, "server");
  EXPECT_EQ(root->Name, dir.Join("main.db"));
  EXPECT_EQ(TreeKeys(*root), (std::vector<std::string>{"db:main", "db:one", "db:we%22ird"}));
  EXPECT_EQ(root->Count, 3);
  auto sys = TreeAsk(*c, "", true);
  ASSERT_OK(sys);
  EXPECT_EQ(TreeKeys(*sys), (std::vector<std::string>{"db:main", "db:temp", "db:one", "db:we%22ird"}));

  auto weird = TreeAsk(*c, "db:we%22ird", false, 2);
  ASSERT_OK(weird);
  ASSERT_EQ(weird->Children.size(), 2u);
  EXPECT_EQ(TreeKeys(weird->Children[0]), std::vector<std::string>{"db:we%22ird/r:w"});
  EXPECT_EQ(TreeKeys(weird->Children[1]), std::vector<std::string>{"db:we%22ird/r:wv"});

  auto nosuch = TreeAsk(*c, "db:nosuch");
  ASSERT_FALSE(nosuch);
  EXPECT_FALSE(Is(nosuch.error(), ErrUnknownNode));
  EXPECT_EQ(testing::CodeOf(nosuch.error()), "1");
}

TEST(SqliteTree, SystemObjectsHiddenUnlessAsked) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  std::unique_ptr<Conn> c = TreeOpen(dir);
  ASSERT_TRUE(c);
  auto db = TreeAsk(*c, "db:main");
  ASSERT_OK(db);
  ASSERT_EQ(db->Children.size(), 2u);
  EXPECT_EQ(db->Children[0].Key, "db:main/f:tables");
  EXPECT_EQ(db->Children[0].Name, "Tables");
  EXPECT_EQ(db->Children[0].Count, 3);  // parent, child, sqliteish
  EXPECT_EQ(db->Children[1].Count, 1);
  auto tables = TreeAsk(*c, "db:main/f:tables");
  ASSERT_OK(tables);
  EXPECT_EQ(TreeKeys(*tables), (std::vector<std::string>{"db:main/r:child", "db:main/r:parent", "db:main/r:sqliteish"}));
  auto all = TreeAsk(*c, "db:main/f:tables", true);
  ASSERT_OK(all);
  EXPECT_EQ(TreeKeys(*all), (std::vector<std::string>{"db:main/r:SQLITE_X", "db:main/r:child", "db:main/r:parent",
                                                       "db:main/r:sqlite_sequence", "db:main/r:sqliteish"}));
  // An internal table opens by its key whatever IncludeSystem says.
  auto seq = TreeAsk(*c, "db:main/r:sqlite_sequence");
  ASSERT_OK(seq);
  EXPECT_EQ(seq->Kind, "table");
}

TEST(SqliteTree, RelationsAndTheirFolders) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  std::unique_ptr<Conn> c = TreeOpen(dir);
  ASSERT_TRUE(c);
  auto child = TreeAsk(*c, "db:main/r:child");
  ASSERT_OK(child);
  EXPECT_EQ(child->Kind, "table");
  EXPECT_EQ(TreeKeys(*child), (std::vector<std::string>{"db:main/r:child/f:columns", "db:main/r:child/f:indexes",
                                                        "db:main/r:child/f:foreign-keys", "db:main/r:child/f:triggers"}));
  std::vector<int64_t> counts;
  for (const MetaNode& f : child->Children) counts.push_back(f.Count);
  EXPECT_EQ(counts, (std::vector<int64_t>{3, 1, 2, 1}));

  auto view = TreeAsk(*c, "db:main/r:v");
  ASSERT_OK(view);
  EXPECT_EQ(view->Kind, "view");
  EXPECT_EQ(TreeKeys(*view), (std::vector<std::string>{"db:main/r:v/f:columns", "db:main/r:v/f:triggers"}));
  EXPECT_FALSE(view->Children[1].HasChildren);

  auto cols = TreeAsk(*c, "db:main/r:child/f:columns");
  ASSERT_OK(cols);
  EXPECT_EQ(cols->Name, "columns");
  ASSERT_EQ(cols->Children.size(), 3u);
  const MetaNode& id = cols->Children[0];
  EXPECT_EQ(id.Key, "db:main/r:child/c:id");
  EXPECT_EQ(id.DataType, "INTEGER");
  EXPECT_TRUE(id.PrimaryKey);
  EXPECT_FALSE(cols->Children[1].Nullable);
  EXPECT_EQ(cols->Children[1].DataType, "");
  EXPECT_EQ(cols->Children[2].Default, "'q'");
  EXPECT_TRUE(cols->Children[2].Nullable);

  auto pcols = TreeAsk(*c, "db:main/r:parent/f:columns");
  ASSERT_OK(pcols);
  for (const MetaNode& col : pcols->Children) EXPECT_TRUE(col.PrimaryKey) << col.Name;

  auto fks = TreeAsk(*c, "db:main/r:child/f:foreign-keys");
  ASSERT_OK(fks);
  ASSERT_EQ(fks->Children.size(), 2u);
  // Numbered by SQLite's list; the composite key is listed once.
  const MetaNode* composite = nullptr;
  const MetaNode* bare = nullptr;
  for (const MetaNode& fk : fks->Children) (fk.Attrs.at("columns") == "a, b" ? composite : bare) = &fk;
  ASSERT_TRUE(composite && bare);
  EXPECT_EQ(composite->Name, "(a, b) → parent(x, y)");
  EXPECT_EQ(composite->Attrs.at("referencedColumns"), "x, y");
  EXPECT_EQ(composite->Attrs.at("onDelete"), "CASCADE");
  EXPECT_EQ(composite->Attrs.at("onUpdate"), "NO ACTION");
  EXPECT_EQ(bare->Name, "(b) → parent()");
  EXPECT_TRUE(composite->Key.starts_with("db:main/r:child/fk:"));

  auto idx = TreeAsk(*c, "db:main/r:child/f:indexes");
  ASSERT_OK(idx);
  ASSERT_EQ(idx->Children.size(), 1u);
  EXPECT_EQ(idx->Children[0].Attrs, (std::map<std::string, std::string>{
                                        {"unique", "true"},
                                        {"origin", "c"},
                                        {"partial", "true"},
                                        {"definition", "CREATE UNIQUE INDEX child_ab ON child(a, b) WHERE a > 0"}}));
  auto pidx = TreeAsk(*c, "db:main/r:parent/f:indexes");
  ASSERT_OK(pidx);
  ASSERT_EQ(pidx->Children.size(), 1u);
  EXPECT_EQ(pidx->Children[0].Attrs.at("origin"), "pk");
  EXPECT_EQ(pidx->Children[0].Attrs.at("definition"), "");

  auto tgs = TreeAsk(*c, "db:main/r:child/f:triggers");
  ASSERT_OK(tgs);
  ASSERT_EQ(tgs->Children.size(), 1u);
  EXPECT_EQ(tgs->Children[0].Key, "db:main/r:child/tg:tg");
}

TEST(SqliteTree, KeysLeavesAndUnknownNodes) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  std::unique_ptr<Conn> c = TreeOpen(dir);
  ASSERT_TRUE(c);
  struct Case {
    std::string key;
    std::string kind;  // of the answer; empty: fails with err
    std::string err;
  };
  const Case cases[] = {
      {"db:main/r:t/c:id", "column", ""},
      {"db:x/y:z/i:my%20index", "index", ""},
      {"db:main/r:t/fk:0", "foreign-key", ""},
      {"db:main/r:t/tg:a", "trigger", ""},
      {"db:main/r:nosuch/f:columns", "folder", ""},
      {"db:main/r:t/f:columns/c:id", "", "sqlite: unknown node"},
      {"db:main/r:nosuch", "", "sqlite: unknown node"},
      {"db:main/f:columns", "", "sqlite: unknown node"},
      {"db:main/r:child/f:keys", "", "sqlite: unknown node"},
      {"c:id", "", "sqlite: unknown node"},
      {"db:main/", "", "sqlite: bad node key segment \"\""},
      {"db:main/nocolon", "", "sqlite: bad node key segment \"nocolon\""},
      {":x", "", "sqlite: bad node key segment \":x\""},
      {"db:a%2", "", "sqlite: bad node key segment \"db:a%2\""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.key);
    auto n = TreeAsk(*c, k.key);
    if (k.kind.empty()) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().message(), k.err);
      continue;
    }
    ASSERT_OK(n);
    EXPECT_EQ(n->Kind, k.kind);
    EXPECT_EQ(n->Count, k.kind == "folder" ? 0 : -1);
  }
  auto leaf = TreeAsk(*c, "db:main/r:t/c:my%3acol");
  ASSERT_OK(leaf);
  EXPECT_EQ(leaf->Name, "my:col");
  EXPECT_EQ(leaf->Key, "db:main/r:t/c:my:col");
  EXPECT_TRUE(leaf->Children.empty());
}

TEST(SqliteTree, DepthExpandsNonEmptyChildren) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  std::unique_ptr<Conn> c = TreeOpen(dir);
  ASSERT_TRUE(c);
  auto one = TreeAsk(*c, "db:one", false, 2);
  ASSERT_OK(one);
  ASSERT_EQ(one->Children.size(), 2u);
  EXPECT_EQ(TreeKeys(one->Children[0]), std::vector<std::string>{"db:one/r:o"});
  EXPECT_TRUE(one->Children[1].Children.empty());
  EXPECT_EQ(one->Children[1].Count, 0);
  auto deep = TreeAsk(*c, "db:one", false, 4);
  ASSERT_OK(deep);
  const MetaNode& o = deep->Children[0].Children[0];
  EXPECT_EQ(o.Kind, "table");
  EXPECT_EQ(TreeKeys(o.Children[0]), std::vector<std::string>{"db:one/r:o/c:a"});
}

}  // namespace
}  // namespace keplo::dbx::sqlite
