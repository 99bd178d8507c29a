#include <gtest/gtest.h>

#include "base/text.h"
#include "sqlscan/classify.h"
#include "sqlscan/sqlscan.h"

namespace keplo::sqlscan {
namespace {

constexpr std::string_view kGateWriteMsg = "Only reads run here: this statement changes data or the database.";
constexpr std::string_view kGateVerbMsg = "Only SELECT, WITH, VALUES, TABLE and EXPLAIN without ANALYZE run here.";
constexpr std::string_view kGateLockMsg = "Locking reads (FOR UPDATE, FOR SHARE) are not allowed.";
constexpr std::string_view kGateSpaceMsg =
    "Unicode spaces and invisible characters outside strings and quoted names are not allowed; use plain spaces.";

struct GateCase {
  Dialect d;
  std::string text;
  std::string rule;  // empty: accepted
  bool write = false;
  std::string message;  // checked when not empty
};

TEST(AgentCheck, Table) {
  const auto P = Dialect::Postgres, M = Dialect::MySQL, MA = Dialect::MariaDB, S = Dialect::SQLite,
             G = Dialect::Generic;
  std::vector<GateCase> cases = {
      // One statement.
      {P, "SELECT 1; SELECT 2", "statement.count", false, "Send exactly one statement."},
      {P, "SELECT 1;", ""},
      {P, "", "statement.count"},
      {P, "  -- only a comment\n", "statement.count"},
      {P, "/* block */", "statement.count"},
      {P, "DO $$ BEGIN PERFORM 1; END $$", "statement.write", true},
      {M, "DELIMITER //\nSELECT 1; SELECT 2//", "statement.count"},
      // Invisible characters between words, against inside strings and names.
      {P, "select\u00A01", "deny.unicode-space", false, std::string(kGateSpaceMsg)},
      {P, "select 1\u200B", "deny.unicode-space"},
      {P, "select\uFEFF 1", "deny.unicode-space"},
      {P, "select 1 \u180E", "deny.unicode-space"},
      {P, "select 1 +\u2003 2", "deny.unicode-space"},
      {P, "select\x01 1", "deny.unicode-space"},
      {P, "select 'a\u00A0b\u200B'", ""},
      {P, "select \"a\u00A0b\"", ""},
      {P, "select 1 -- note\u00A0\n", ""},
      {P, "select 1 \xff", ""},
      // Carriage returns in line comments.
      {M, "select 1 -- a\rb\nfrom t", "deny.comment-cr", false,
       "A carriage return inside a -- or # comment is not allowed; end lines with a line feed."},
      {M, "select 1 # a\rb\n", "deny.comment-cr"},
      {P, "select 1 -- a\r\nfrom t", ""},
      {P, "select 1 /* a\rb */", ""},
      {G, "select 1 -- a\r", "deny.comment-cr"},
      // PostgreSQL ends a line comment at a carriage return, as its server does.
      {P, "select 1 -- a\rb\n", ""},
      // Hints.
      {P, "SELECT /*+ INDEX(t) */ * FROM t", "deny.hint", false, "Optimizer hints (/*+ … */) are not allowed."},
      {P, "SELECT /* + */ 1", ""},
      {M, "SELECT /*!50000 1 */", ""},
      {M, "SELECT 1; /*+ x */", "deny.hint"},
      // Writes and escapes.
      {P, "UPDATE t SET a = 1", "statement.write", true, std::string(kGateWriteMsg)},
      {P, "SET TRANSACTION READ WRITE", "statement.escape", true, std::string(kGateWriteMsg)},
      {P, "SELECT a INTO b FROM t", "statement.write", true},
      // Verbs.
      {P, "SHOW work_mem", "statement.verb", false, std::string(kGateVerbMsg)},
      {P, "(SELECT 1)", ""},
      {P, "((VALUES (1)))", ""},
      {P, "TABLE t", ""},
      {P, "EXPLAIN ANALYZE SELECT 1", "statement.verb", false, std::string(kGateVerbMsg)},
      {P, "EXPLAIN (ANALYSE) SELECT 1", "statement.verb"},
      {P, "EXPLAIN EXECUTE p", "statement.verb"},
      // Locks and other sessions.
      {P, "SELECT * FROM t FOR UPDATE", "deny.lock", true, std::string(kGateLockMsg)},
      {P, "SELECT * FROM t FOR NO KEY UPDATE", "deny.lock", true},
      {P, "SELECT * FROM t FOR share", "deny.lock", true},
      {M, "SELECT * FROM t LOCK IN SHARE MODE", "deny.lock", true, std::string(kGateLockMsg)},
      {M, "EXPLAIN FOR CONNECTION 12", "deny.connection", false, "Plans of other sessions are not available to agents."},
      {P, "SELECT 1 AS for_x FROM t", ""},
      // INTO, sequences, variables.
      {M, "SELECT a INTO b FROM t", "deny.into", true, "SELECT … INTO is not allowed: it writes."},
      {MA, "SELECT NEXT VALUE FOR s", "deny.function", true, "NEXT VALUE FOR changes a sequence and is not allowed."},
      {M, "SELECT @x := 1", "deny.variable", true, "Assigning variables is not allowed."},
      {M, "SELECT @x : = 1", ""},
      // Data changes inside WITH.
      {P, "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", "statement.write", true},
      {P, "WITH a AS (SELECT 1 AS x) SELECT x AS update FROM a", "statement.with-dml", true, std::string(kGateWriteMsg)},
      {M, "WITH a AS (SELECT 1) SELECT * FROM a, (SELECT 1) merge", "statement.with-dml", true},
      {M, "WITH a AS (SELECT 1) SELECT INSERT FROM a", "statement.with-dml", true},
      {G, "WITH a AS (SELECT 1) SELECT * FROM a WHERE x IN (SELECT 1) AND y = 'update'", ""},
      {M, "WITH a AS (SELECT 1) SELECT REPLACE(x, 'a', 'b'), INSERT(x, 1, 1, 'y') FROM a", ""},
      // PostgreSQL Unicode-escaped names.
      {P, "SELECT U&\"d\\0061t\\+000061\" FROM t", "escape.unicode", false,
       "Unicode-escaped names (U&\"…\") are not allowed."},
      {P, "SELECT u & 1", ""},
      // Deny lists.
      {P, "SELECT pg_sleep(1)", "deny.function", false,
       "functions that read server files, run SQL text or wait are not allowed: pg_sleep"},
      {P, "SELECT pg_terminate_backend(1)", "deny.function", true,
       "functions that change server state are not allowed: pg_terminate_backend"},
      {P, "SELECT \"pg_sleep\"(1)", "deny.function", false},
      {P, "SELECT pg_catalog.pg_read_file('x')", "deny.function", false},
      {P, "SELECT pg_try_advisory_lock(1)", "deny.function", true},
      {P, "SELECT pg_copy_logical_replication_slot('a', 'b')", "deny.function", true},
      {P, "SELECT pg_current_wal_lsn()", "deny.function", false},
      {P, "SELECT pg_sleep FROM t", ""},
      {P, "SELECT * FROM pg_settings", "deny.relation", false, "this system view is not available to agents: pg_settings"},
      {P, "SELECT pg_settings.name FROM x", "deny.relation"},
      {P, "SELECT * FROM cron.job", "deny.schema", false, "the cron schema is not available to agents"},
      {P, "SELECT cron FROM t", ""},
      {M, "SELECT \"SLEEP\"(1)", "deny.function", false,
       "functions that read server files, run SQL text or wait are not allowed: sleep"},
      {M, "SELECT `sleep`(1)", "deny.function"},
      {M, "SELECT release_all_locks()", "deny.function", true},
      {M, "SELECT * FROM information_schema.processlist", "deny.relation"},
      {M, "SELECT * FROM performance_schema.threads", "deny.schema", false,
       "the performance_schema schema is not available to agents"},
      {M, "SELECT master_pos_wait('f', 1)", "deny.function", false},
      {P, "SELECT 'SLEEP'(1)", ""},
      {S, "SELECT * FROM pragma_table_info('t')", ""},
      {S, "SELECT * FROM pragma_compile_options", "deny.function", false,
       "this pragma is not available to agents: pragma_compile_options"},
      {S, "SELECT load_extension('x')", "deny.function", true},
      {G, "SELECT pg_sleep(1)", ""},
      // The first refusal wins.
      {P, "SELECT pg_sleep(1) FOR UPDATE", "deny.lock", true},
      {P, "SELECT\u00A0pg_sleep(1); SELECT 2", "statement.count"},
      {M, "SELECT /*+ h */ 1 -- x\ry", "deny.comment-cr"},
      // SQL Server, Oracle and ClickHouse allow fewer verbs; their own rules
      // are tested beside the engine rules.
      {Dialect::MSSQL, "SELECT 1", ""},
      {Dialect::MSSQL, "TABLE t", "statement.verb", false, "Only SELECT queries (with a WITH clause) run here."},
      {Dialect::Oracle, "SELECT 1 FROM dual", ""},
      {Dialect::Oracle, "EXPLAIN PLAN FOR SELECT 1 FROM dual", "statement.write", true},
      {Dialect::ClickHouse, "SELECT 1", ""},
      {Dialect::ClickHouse, "VALUES 1", "statement.verb", false, "Only SELECT, WITH and EXPLAIN without ANALYZE run here."},
      {Dialect::ClickHouse, "EXPLAIN ANALYZE SELECT 1", "statement.verb", false, std::string(kGateVerbMsg)},
      // MongoDB calls have a gate of their own.
      {Dialect::MongoDB, "db.t.find({})", "statement.verb"},
      {Dialect::MongoDB, "SELECT 1", "statement.verb"},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(std::string(String(c.d)) + ": " + c.text);
    AgentVerdict v = AgentCheck(c.d, c.text);
    if (c.rule.empty()) {
      EXPECT_FALSE(v.refusal) << v.refusal->Rule << ": " << v.refusal->Message;
      continue;
    }
    ASSERT_TRUE(v.refusal);
    EXPECT_EQ(v.refusal->Rule, c.rule);
    EXPECT_EQ(v.refusal->Write, c.write);
    if (!c.message.empty()) {
      EXPECT_EQ(v.refusal->Message, c.message);
    }
    // A refusal leaves everything else empty.
    EXPECT_EQ(v.stmt.Text, "");
    EXPECT_FALSE(v.wrap);
    EXPECT_EQ(v.prefix, "");
    EXPECT_TRUE(v.toResolve.empty());
  }
}

TEST(AgentCheck, AcceptedTextAndWrap) {
  struct Case {
    Dialect d;
    std::string text;
    std::string want;
    bool wrap;
  };
  for (const Case& c : std::vector<Case>{
           {Dialect::Postgres, "  -- why\n  SELECT a,\n b FROM t ; /* after */\n", "SELECT a,\n b FROM t", true},
           {Dialect::Postgres, "/* lead */ EXPLAIN SELECT 1;", "EXPLAIN SELECT 1", false},
           {Dialect::MySQL, "WITH x AS (SELECT 1) SELECT * FROM x", "WITH x AS (SELECT 1) SELECT * FROM x", true},
           {Dialect::SQLite, "VALUES (1), (2)", "VALUES (1), (2)", true},
       }) {
    AgentVerdict v = AgentCheck(c.d, c.text);
    ASSERT_FALSE(v.refusal) << c.text << ": " << v.refusal->Message;
    EXPECT_EQ(v.stmt.Text, c.want);
    EXPECT_EQ(c.text.substr(static_cast<size_t>(v.stmt.Start), static_cast<size_t>(v.stmt.End - v.stmt.Start)), c.want);
    EXPECT_EQ(v.stmt.Kind, Kind::KindRead);
    EXPECT_EQ(v.wrap, c.wrap) << c.text;
    EXPECT_EQ(v.prefix, "");
    EXPECT_TRUE(v.toResolve.empty());
  }
}

TEST(AgentCheck, LongNamesCutOnCharacterBoundary) {
  // 100 bytes: "pg_sleep" followed by two-byte characters, so byte 64 falls
  // inside one of them.
  std::string name = "pg_sleep_x";
  while (name.size() < 100) name += "\xC3\xA9";
  AgentVerdict v = AgentCheck(Dialect::Postgres, "SELECT \"" + name + "\"(1)");
  ASSERT_TRUE(v.refusal);
  const std::string prefix = "functions that read server files, run SQL text or wait are not allowed: ";
  ASSERT_TRUE(v.refusal->Message.starts_with(prefix));
  std::string shown = v.refusal->Message.substr(prefix.size());
  EXPECT_LE(shown.size(), 64u);
  EXPECT_GE(shown.size(), 63u);
  EXPECT_TRUE(ValidUTF8(v.refusal->Message));
  EXPECT_TRUE(ToUpper(name).starts_with(ToUpper(shown)));

  std::string ascii = "pg_sleep" + std::string(92, 'z');
  v = AgentCheck(Dialect::Postgres, "SELECT " + ascii + "(1)");
  ASSERT_TRUE(v.refusal);
  EXPECT_EQ(v.refusal->Message, prefix + ascii.substr(0, 64));
}

TEST(PathMatch, FollowsGoPathMatch) {
  struct Case {
    std::string pattern, name;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"abc", "abc", true},
           {"*", "abc", true},
           {"*c", "abc", true},
           {"a*", "a", true},
           {"a*", "ab/c", false},
           {"a*/b", "abc/b", true},
           {"a*b*c*d*e*/f", "axbxcxdxe/f", true},
           {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false},
           {"ab[c]", "abc", true},
           {"ab[b-d]", "abc", true},
           {"ab[e-g]", "abc", false},
           {"ab[^c]", "abc", false},
           {"ab[^e-g]", "abc", true},
           {"a\\*b", "a*b", true},
           {"a\\*b", "ab", false},
           {"a?b", "a☺b", true},
           {"a[^a]b", "a☺b", true},
           {"a???b", "a☺b", false},
           {"a?b", "a/b", false},
           {"*x", "xxx", true},
           {"PG_*WAL*", "PG_SWITCH_WAL", true},
           {"PG_COPY_*_REPLICATION_SLOT", "PG_COPY_LOGICAL_REPLICATION_SLOT", true},
           {"*ADVISORY*", "ADVISORY", true},
           {"RELEASE_*LOCK*", "RELEASE_LOCK", true},
           {"*_POS_WAIT", "_POS_WAIT", true},
           // Malformed patterns match nothing.
           {"[", "a", false},
           {"[^", "a", false},
           {"[^bc", "a", false},
           {"a[", "a", false},
           {"a[", "ab", false},
           {"*x[", "ax", false},
           {"a\\", "a", false},
           {"[]a]", "]", false},
           {"[-]", "-", false},
           {"[x-]", "x", false},
           {"[\\-]", "-", true},
           {"[a-\\z]", "b", true},
       }) {
    EXPECT_EQ(pathMatch(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
  }
}

}  // namespace
}  // namespace keplo::sqlscan
