// The agent gate of SQL Server, Oracle and ClickHouse: their own rules, the
// run plan (wrap, hoisted WITH prefix, names to resolve) and the name chains.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlscan/agent_k3.h"
#include "sqlscan/sqlscan.h"

namespace keplo::sqlscan::agent_k3_test {
namespace {

constexpr Dialect MS = Dialect::MSSQL, OR = Dialect::Oracle, CH = Dialect::ClickHouse;

const std::string kNotBuiltinMS = "only built-in functions are allowed, not functions of a schema: ";
const std::string kSysView = "this system view is not available to agents: ";
const std::string kTrailing =
    "Only ORDER BY, OFFSET / FETCH, FOR XML / FOR JSON and OPTION with query hints may follow the query.";
const std::string kChSchema =
    "the system schema is not available to agents (the word is refused anywhere, strings included)";
const std::string kChFunc =
    "table functions and functions that read other servers, files or dictionaries, run programs or wait are not "
    "allowed: ";

using Names = std::vector<std::vector<std::string>>;

struct K3Case {
  Dialect d;
  std::string text;
  std::string rule;  // empty: accepted
  bool write = false;
  std::string message;  // checked when not empty
};

void CheckK3Gate(const std::vector<K3Case>& cases) {
  for (const K3Case& c : cases) {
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
    EXPECT_EQ(v.stmt.Text, "");
    EXPECT_FALSE(v.wrap);
    EXPECT_EQ(v.prefix, "");
    EXPECT_TRUE(v.toResolve.empty());
  }
}

Names NamesOf(const AgentVerdict& v) {
  Names out;
  for (const AgentName& n : v.toResolve) out.push_back(n.Parts);
  return out;
}

TEST(AgentGateK3, SQLServer) {
  CheckK3Gate({
      // Locks, waits and trace flags.
      {MS, "SELECT * FROM t WITH (NOLOCK)", ""},
      {MS, "SELECT * FROM t WITH (READUNCOMMITTED)", ""},
      {MS, "SELECT * FROM t WITH (UPDLOCK)", "statement.write", true},
      {MS, "SELECT * FROM t WITH (ROWLOCK)", "deny.lock", true,
       "Locking hints and query-trace options are not allowed: rowlock"},
      {MS, "SELECT * FROM t WITH (serializable)", "deny.lock", true},
      {MS, "SELECT a FROM t OPTION (QUERYTRACEON 9481)", "deny.lock", true,
       "Locking hints and query-trace options are not allowed: querytraceon"},
      {MS, "SELECT * FROM (SELECT 1 AS waitfor) x", "deny.function", false, "WAITFOR is not allowed."},
      // A statement word after the query starts a second statement.
      {MS, "SELECT 1 WAITFOR DELAY '00:00:05'", "statement.count"},
      // Temporary tables and names outside this database.
      {MS, "SELECT * FROM #t", "deny.name", false,
       "Temporary tables (#name, ##name) are not allowed: ##name belongs to other sessions."},
      {MS, "SELECT * FROM ##shared", "deny.name"},
      {MS, "SELECT * FROM otherdb.dbo.t", "deny.name", false,
       "Names in another database or on a linked server are not allowed (a name with three or four parts, or "
       "db..t); refer to columns through a table alias."},
      {MS, "SELECT * FROM srv.db.dbo.t", "deny.name"},
      {MS, "SELECT * FROM otherdb..t", "deny.name"},
      {MS, "SELECT * FROM [other db].[dbo].[t]", "deny.name"},
      {MS, "SELECT t.a FROM dbo.t AS t", ""},
      // Rowset functions.
      {MS, "SELECT * FROM OPENROWSET('SQLNCLI', 'x', 'SELECT 1')", "statement.write", true},
      {MS, "SELECT * FROM OPENXML(@h, '/r') WITH (a int)", "deny.function", false,
       "Rowset functions that reach other servers or files are not allowed: openxml"},
      // System procedures, system views.
      {MS, "SELECT * FROM fn_dblog(NULL, NULL)", "deny.function", false,
       "system and extended procedures and functions are not allowed: fn_dblog"},
      {MS, "SELECT sys.fn_get_audit_file('x', default, default)", "deny.function", false,
       "system and extended procedures and functions are not allowed: fn_get_audit_file"},
      {MS, "SELECT sp_who(1)", "deny.function", false},
      {MS, "SELECT * FROM sys.dm_exec_sessions", "deny.relation", false, kSysView + "dm_exec_sessions"},
      {MS, "SELECT * FROM sysprocesses", "deny.relation", false, kSysView + "sysprocesses"},
      {MS, "SELECT * FROM dbo.SysLogins", "deny.relation", false, kSysView + "syslogins"},
      {MS, "SELECT * FROM sys.database_scoped_credentials", "deny.relation"},
      {MS, "SELECT * FROM [sys].[sql_modules]", "deny.relation", false, kSysView + "sql_modules"},
      {MS, "SELECT name FROM sys.server_principals", "deny.relation"},
      {MS, "SELECT * FROM sys.tables", ""},
      {MS, "SELECT * FROM dbo.dm_stats", ""},
      // Functions: built-ins and value methods only.
      {MS, "SELECT dbo.fn(1)", "deny.function", true, kNotBuiltinMS + "fn"},
      {MS, "SELECT myfn(a) FROM t", "deny.function", true, kNotBuiltinMS + "myfn"},
      {MS, "SELECT [LEN](a) FROM t", ""},
      {MS, "SELECT [my fn](1)", "deny.function", true, kNotBuiltinMS + "a name"},
      {MS, "SELECT " + std::string(65, 'f') + "(1)", "deny.function", true, kNotBuiltinMS + "a name"},
      {MS, "SELECT " + std::string(64, 'f') + "(1)", "deny.function", true, kNotBuiltinMS + std::string(64, 'f')},
      {MS, "SELECT x.value('(/a)[1]', 'int') FROM t", ""},
      {MS, "SELECT x.nodes('/a') FROM t", ""},
      {MS, "SELECT LEN(a), COUNT(*), CAST(a AS varchar(10)) FROM t WHERE a IN (1, 2) AND EXISTS (SELECT 1)", ""},
      {MS, "SELECT a FROM t WHERE b IN (SELECT b FROM u)", ""},
      // The general rules still come first.
      {MS, "EXEC sp_who", "statement.write", true},
      {MS, "SELECT NEXT VALUE FOR s", "statement.write", true},
      {MS, "SELECT a FROM t FOR UPDATE", "statement.count"},
      {MS, "VALUES (1)", "statement.verb", false, "Only SELECT queries (with a WITH clause) run here."},
  });
}

TEST(AgentGateK3, SQLServerTailAndWith) {
  CheckK3Gate({
      {MS, "SELECT a FROM t ORDER BY a b", "deny.trailing", false, kTrailing},
      {MS, "SELECT a FROM t ORDER BY a 'x'", "deny.trailing"},
      {MS, "SELECT a FROM t ORDER BY (a) b", "deny.trailing"},
      {MS, "SELECT a FROM t ORDER BY a DESC b", "deny.trailing"},
      {MS, "SELECT a FROM t ORDER BY a OFFSET 5 ROWS FETCH NEXT 10 ROWS ONLY x", "deny.trailing"},
      {MS, "SELECT a FROM t ORDER BY a OFFSET 5 ROWS x", "deny.trailing"},
      {MS, "SELECT a FROM t OPTION (TABLE HINT(t, INDEX(i)))", "deny.hint", false,
       "This query hint is not allowed: table"},
      {MS, "SELECT a FROM t OPTION ([x])", "deny.hint", false, "Query hints take no quoted names."},
      {MS, "SELECT a FROM t OPTION (RECOMPILE) x", "deny.trailing", false, kTrailing},
      {MS, "SELECT a FROM t OPTION RECOMPILE", "deny.trailing"},
      {MS, "SELECT a FROM t OPTION (RECOMPILE", "deny.trailing"},
      {MS, "SELECT a FROM t COMPUTE SUM(a)", "deny.trailing"},
      {MS, "SELECT a FROM t FOR BROWSE", "deny.trailing"},
  });
}

TEST(AgentGateK3, SQLServerPlan) {
  struct Case {
    std::string text;
    bool wrap;
    std::string prefix;
    Names names;
  };
  for (const Case& c : std::vector<Case>{
           {"SELECT a FROM t", true, "", {{"A"}, {"T"}}},
           {"SELECT t.a FROM dbo.t AS t", true, "", {{"T", "A"}, {"DBO", "T"}, {"T"}}},
           {"SELECT a FROM t ORDER BY a", false, "", {{"A"}, {"T"}}},
           {"SELECT a FROM t ORDER BY a OFFSET 5 ROWS FETCH NEXT 10 ROWS ONLY", false, "", {{"A"}, {"T"}}},
           {"SELECT a FROM t ORDER BY CASE WHEN a IS NULL THEN 1 ELSE 0 END, a DESC", false, "", {{"A"}, {"T"}}},
           {"SELECT a FROM t ORDER BY a COLLATE Latin1_General_CI_AS", false, "",
            {{"A"}, {"T"}, {"LATIN1_GENERAL_CI_AS"}}},
           {"SELECT a FROM t OPTION (RECOMPILE)", false, "", {{"A"}, {"T"}, {"RECOMPILE"}}},
           {"SELECT a FROM t OPTION (MAXDOP 1, OPTIMIZE FOR (@p UNKNOWN))", false, "", {{"A"}, {"T"}, {"UNKNOWN"}}},
           {"SELECT a FROM t FOR XML PATH('r'), ROOT('x')", false, "", {{"A"}, {"T"}}},
           {"SELECT a FROM t FOR JSON AUTO, WITHOUT_ARRAY_WRAPPER", false, "", {{"A"}, {"T"}}},
           {"(SELECT a FROM t) ORDER BY a", false, "", {{"A"}, {"T"}}},
           {"SELECT * FROM (SELECT TOP 5 a FROM t ORDER BY a) x", true, "", {{"A"}, {"T"}, {"X"}}},
           {"WITH c AS (SELECT 1 AS a) SELECT a FROM c", true, "WITH c AS (SELECT 1 AS a) ", {{"C"}, {"A"}}},
           {"WITH c AS (SELECT 1 AS a) SELECT a FROM c ORDER BY a", false, "", {{"C"}, {"A"}}},
           {"WITH a AS (SELECT 1 AS x), b AS (SELECT x FROM a) SELECT x FROM b", true,
            "WITH a AS (SELECT 1 AS x), b AS (SELECT x FROM a) ", {{"A"}, {"X"}, {"B"}}},
           {"-- lead\nWITH c AS (SELECT 1 AS a)\n  /* main */ SELECT a FROM c;", true,
            "WITH c AS (SELECT 1 AS a)\n  /* main */ ", {{"C"}, {"A"}}},
           {"SELECT [Col A], LEN(b) FROM [dbo].[My Table]", true, "", {{"Col A"}, {"B"}, {"dbo", "My Table"}}},
           {"SELECT x.value('(/a)[1]', 'int') FROM t AS x", true, "", {{"T"}, {"X"}}},
       }) {
    SCOPED_TRACE(c.text);
    AgentVerdict v = AgentCheck(MS, c.text);
    ASSERT_FALSE(v.refusal) << v.refusal->Rule << ": " << v.refusal->Message;
    EXPECT_EQ(v.wrap, c.wrap);
    EXPECT_EQ(v.prefix, c.prefix);
    // The prefix is the statement's own first bytes, so the caller can cut
    // it off the text it runs.
    EXPECT_TRUE(v.stmt.Text.starts_with(v.prefix));
    EXPECT_EQ(NamesOf(v), c.names);
  }
}

// A WITH whose main query does not follow a ")" cannot be hoisted; the
// classifier already refuses the forms found so far, so the plan is called
// directly.
TEST(AgentGateK3, SQLServerWithNotHoistable) {
  for (const std::string& text : {std::string("WITH c AS (SELECT 1 AS a) (SELECT a FROM c)"),
                                  std::string("WITH c AS (SELECT 1 AS a)")}) {
    std::vector<piece> pieces = split(MS, text);
    ASSERT_EQ(pieces.size(), 1u) << text;
    agentPlan p = mssqlPlan(text, pieces[0].toks);
    ASSERT_TRUE(p.refusal) << text;
    EXPECT_EQ(p.refusal->Rule, "deny.with");
    EXPECT_EQ(p.refusal->Message,
              "The WITH clause is not in a form that can be run here: WITH name AS (query) SELECT … is.");
    EXPECT_FALSE(p.refusal->Write);
  }
}

TEST(AgentGateK3, Oracle) {
  const std::string fn = "deny.function";
  CheckK3Gate({
      {OR, "WITH function AS (SELECT 1 x FROM dual) SELECT * FROM function", fn, true,
       "WITH FUNCTION and WITH PROCEDURE (inline PL/SQL) are not allowed."},
      {OR, "WITH FUNCTION f RETURN NUMBER IS BEGIN RETURN 1; END; SELECT f FROM dual", "statement.count"},
      {OR, "SELECT * FROM emp@link", "deny.name", false, "Database links (name@link) are not allowed."},
      {OR, "SELECT a FROM hr.emp@remote.example.com", "deny.name"},
      {OR, "SELECT DBMS_RANDOM.VALUE FROM dual", fn, true,
       "Packages and types that reach the network, files and other sessions are not allowed: dbms_random"},
      {OR, "SELECT utl_http.request('http://x') FROM dual", fn, true},
      {OR, "SELECT HTTPURITYPE('http://x').getclob() FROM dual", fn, true},
      {OR, "SELECT sys.dbms_lock.sleep(1) FROM dual", fn, true},
      {OR, "SELECT * FROM sys.obj$", "deny.schema", false, "the sys schema is not available to agents"},
      {OR, "SELECT * FROM \"SYS\".\"USER$\"", "deny.schema"},
      {OR, "SELECT * FROM xdb.t", "deny.schema", false, "the xdb schema is not available to agents"},
      {OR, "SELECT * FROM v$session", "deny.relation", false, kSysView + "v$session"},
      {OR, "SELECT * FROM dba_users", "deny.relation", false, kSysView + "dba_users"},
      {OR, "SELECT * FROM hr.all_source", "deny.relation", false, kSysView + "all_source"},
      {OR, "SELECT * FROM \"dba users\"", ""},
      {OR, "SELECT * FROM \"DBA_USERS \"", "deny.relation", false, kSysView + "a name"},
      {OR, "SELECT * FROM all_tables", ""},
      {OR, "SELECT s.NEXTVAL FROM dual", "statement.write", true},
      {OR, "SELECT s.CURRVAL FROM dual", ""},
      {OR, "SELECT a FROM t1, t2 WHERE t1.id = t2.id(+)", ""},
      {OR, "SELECT a FROM t1, t2 WHERE t1.id = t2.id (+)", ""},
      {OR, "SELECT SYS_CONTEXT('USERENV', 'CURRENT_SCHEMA') FROM dual", ""},
      {OR, "SELECT sys_context('userenv', 'nls_sort') FROM dual", ""},
      {OR, "SELECT SYS_CONTEXT('USERENV', 'IP_ADDRESS') FROM dual", fn, true,
       "only SYS_CONTEXT('USERENV', key) with a key of the short list of harmless ones is allowed: sys_context"},
      {OR, "SELECT SYS_CONTEXT('MYCTX', 'CURRENT_SCHEMA') FROM dual", fn, true},
      {OR, "SELECT SYS_CONTEXT('USERENV', 'CURRENT_SCHEMA', 100) FROM dual", fn, true},
      {OR, "SELECT SYS_CONTEXT('USERENV', k) FROM dual", fn, true},
      {OR, "SELECT myfunc(1) FROM dual", fn, true,
       "only built-in SQL functions are allowed, not functions of the schema: myfunc"},
      {OR, "SELECT \"LOWER\"(x) FROM t", fn, true,
       "calls to functions of your own are not allowed (only built-in SQL functions): lower"},
      {OR, "SELECT hr.pkg.fn(1) FROM dual", fn, true,
       "calls to package, schema or object functions are not allowed (only built-in SQL functions): fn"},
      {OR, "SELECT \"my func\"(1) FROM dual", fn, true,
       "calls to functions of your own are not allowed (only built-in SQL functions): a name"},
      {OR, "SELECT LOWER(x), NVL(a, 0), CAST(b AS NUMBER(10)) FROM t WHERE c IN (1, 2)", ""},
      {OR, "SELECT * FROM t SAMPLE (10)", ""},
      {OR, "SELECT * FROM t FOR UPDATE", "statement.write", true},
      {OR, "EXPLAIN PLAN FOR SELECT 1 FROM dual", "statement.write", true},
  });
}

TEST(AgentGateK3, OracleNamesToResolve) {
  struct Case {
    std::string text;
    Names names;
  };
  for (const Case& c : std::vector<Case>{
           {"SELECT myfunc FROM dual", {{"MYFUNC"}}},
           {"SELECT SYSDATE, USER, ROWNUM, LEVEL FROM dual", {}},
           {"SELECT \"SYSDATE\", \"myfunc\" FROM dual", {{"SYSDATE"}, {"myfunc"}}},
           {"SELECT e.name, e.name FROM hr.emp e", {{"E", "NAME"}, {"HR", "EMP"}, {"E"}}},
           {"SELECT s.CURRVAL FROM dual", {{"S", "CURRVAL"}}},
           {"SELECT a FROM t1, t2 WHERE t1.id = t2.id(+)", {{"A"}, {"T1"}, {"T2"}, {"T1", "ID"}, {"T2", "ID"}}},
           {"SELECT LOWER(x) FROM t", {{"X"}, {"T"}}},
       }) {
    SCOPED_TRACE(c.text);
    AgentVerdict v = AgentCheck(OR, c.text);
    ASSERT_FALSE(v.refusal) << v.refusal->Rule << ": " << v.refusal->Message;
    EXPECT_TRUE(v.wrap);
    EXPECT_EQ(v.prefix, "");
    EXPECT_EQ(NamesOf(v), c.names);
  }
}

TEST(AgentGateK3, ClickHouse) {
  CheckK3Gate({
      {CH, "SELECT 1 FORMAT JSON", "deny.format", false, "FORMAT clauses are not allowed."},
      {CH, "SELECT 1 FORMAT", "deny.format"},
      {CH, "SELECT format('{}', 1)", ""},
      {CH, "SELECT 1 SETTINGS max_threads = 1", "deny.settings", false,
       "SETTINGS clauses are not allowed (quote a column named settings with backticks)."},
      {CH, "SELECT `settings` FROM t", ""},
      {CH, "SELECT t.settings FROM t", ""},
      {CH, "SELECT 1 SETTINGS readonly = 0", "statement.escape", true},
      {CH, "SELECT * FROM system.tables", "deny.schema", false, kChSchema},
      {CH, "SELECT 'system'", "deny.schema", false, kChSchema},
      {CH, "SELECT ' System '", "deny.schema"},
      {CH, "SELECT `System`", "deny.schema"},
      {CH, "SELECT \"SYSTEM\".tables", "deny.schema"},
      {CH, "SELECT * FROM remote('h', 'system', 'tables')", "deny.schema"},
      {CH, "SELECT * FROM `sys\\x74em`.tables", "deny.schema", false, kChSchema},
      {CH, "SELECT * FROM \"\\system\".tables", "deny.schema"},
      {CH, "SELECT 'sys\\x74em'", "deny.schema"},
      {CH, "SELECT $$system$$", "deny.schema"},
      {CH, "SELECT $t$ SYSTEM $t$", "deny.schema"},
      {CH, "SELECT 'systems', system_id, 'sys\\x74e' FROM t", ""},
      {CH, "SELECT * FROM url('x', CSV)", "deny.function", false, kChFunc + "url"},
      {CH, "SELECT * FROM remoteSecure('h', db.t)", "deny.function", false, kChFunc + "remotesecure"},
      {CH, "SELECT dictGet('d', 'a', 1)", "deny.function", false, kChFunc + "dictget"},
      {CH, "SELECT sleepEachRow(1)", "deny.function", false, kChFunc + "sleepeachrow"},
      {CH, "SELECT * FROM s3Cluster('c', 'u')", "deny.function"},
      {CH, "SELECT * FROM merge('db', '^t')", "deny.function"},
      {CH, "SELECT * FROM executable('x.sh', 'TSV', 'a String')", "deny.function"},
      {CH, "SELECT * FROM numbers(10)", ""},
      {CH, "SELECT count() FROM db.t", ""},
      {CH, "SELECT url FROM t", ""},
      {CH, "SELECT * FROM t INTO OUTFILE 'x.csv'", "statement.write", true},
  });
  for (const std::string& text : {std::string("SELECT a FROM db.t ORDER BY a"), std::string("EXPLAIN SELECT 1")}) {
    AgentVerdict v = AgentCheck(CH, text);
    ASSERT_FALSE(v.refusal) << text << ": " << v.refusal->Message;
    EXPECT_EQ(v.wrap, !text.starts_with("EXPLAIN")) << text;
    EXPECT_EQ(v.prefix, "");
    EXPECT_TRUE(v.toResolve.empty());
  }
}

// Rules that the classifier's verdict hides in the whole gate, called on the
// statement's tokens directly.
TEST(AgentGateK3, EngineRulesBehindTheClassifier) {
  struct Case {
    Dialect d;
    std::string text;
    std::string rule;
    bool write;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {MS, "SELECT * FROM t WITH (UPDLOCK)", "deny.lock", true,
            "Locking hints and query-trace options are not allowed: updlock"},
           {MS, "SELECT * FROM OPENROWSET('SQLNCLI', 'x', 'SELECT 1')", "deny.function", false,
            "Rowset functions that reach other servers or files are not allowed: openrowset"},
           {MS, "SELECT * FROM srv.db.dbo.t", "deny.name", false, ""},
           {OR, "SELECT s.NEXTVAL FROM dual", "deny.function", true, "NEXTVAL changes a sequence and is not allowed."},
           {OR, "WITH FUNCTION f RETURN NUMBER IS BEGIN RETURN 1", "deny.function", true,
            "WITH FUNCTION and WITH PROCEDURE (inline PL/SQL) are not allowed."},
       }) {
    SCOPED_TRACE(c.text);
    std::vector<piece> pieces = split(c.d, c.text);
    ASSERT_EQ(pieces.size(), 1u);
    std::optional<AgentRefusal> r = agentCheckK3(c.d, pieces[0].toks);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Rule, c.rule);
    EXPECT_EQ(r->Write, c.write);
    if (!c.message.empty()) {
      EXPECT_EQ(r->Message, c.message);
    }
  }
  std::vector<piece> pieces = split(Dialect::Postgres, "SELECT * FROM t WITH (UPDLOCK)");
  EXPECT_FALSE(agentCheckK3(Dialect::Postgres, pieces[0].toks));
}

TEST(AgentGateK3, Chains) {
  struct Case {
    Dialect d;
    std::string text;
    Names parts, raw;
    std::vector<bool> calls;
  };
  for (const Case& c : std::vector<Case>{
           {MS, "a..b", {{"A", "", "B"}}, {{"A", "", "B"}}, {false}},
           {MS, "t.*", {{"T"}}, {{"T"}}, {false}},
           {MS, "@v + 12 + x1", {{"X1"}}, {{"X1"}}, {false}},
           {MS, "[My T].[c] (", {{"MY T", "C"}}, {{"My T", "c"}}, {true}},
           {MS, "f(1), g.h(2)", {{"F"}, {"G", "H"}}, {{"F"}, {"G", "H"}}, {true, true}},
           {MS, "a. 'b'", {{"A"}}, {{"A"}}, {false}},
           {MS, "a...b", {{"A"}, {"B"}}, {{"A"}, {"B"}}, {false, false}},
           {OR, "\"Emp\".sal", {{"EMP", "SAL"}}, {{"Emp", "SAL"}}, {false}},
           {OR, "x.", {{"X"}}, {{"X"}}, {false}},
       }) {
    SCOPED_TRACE(c.text);
    std::vector<piece> pieces = split(c.d, c.text);
    ASSERT_EQ(pieces.size(), 1u);
    Names parts, raw;
    std::vector<bool> calls;
    for (const agentChain& ch : agentChains(pieces[0].toks)) {
      parts.push_back(ch.parts);
      raw.push_back(ch.raw);
      calls.push_back(ch.call);
      EXPECT_LE(ch.first, ch.last);
      EXPECT_EQ(ch.quoted.size(), ch.parts.size());
    }
    EXPECT_EQ(parts, c.parts);
    EXPECT_EQ(raw, c.raw);
    EXPECT_EQ(calls, c.calls);
  }
}

TEST(AgentGateK3, ShownName) {
  struct Case {
    std::string name, want;
  };
  for (const Case& c : std::vector<Case>{
           {"LOWER", "lower"},
           {"V$SESSION", "v$session"},
           {"#TMP_1", "#tmp_1"},
           {"MY FN", "a name"},
           {"", "a name"},
           {"lower", "a name"},
           {"CAFÉ", "a name"},
           {"A'B", "a name"},
           {std::string(64, 'A'), std::string(64, 'a')},
           {std::string(65, 'A'), "a name"},
       }) {
    EXPECT_EQ(shownName(c.name), c.want) << c.name;
  }
}

TEST(AgentGateK3, SystemSchema) {
  struct Case {
    Dialect d;
    std::string name;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {OR, "  \"sys\"  ", true},
           {OR, "SYS", true},
           {OR, "xs$null", true},
           {OR, "\tMdSys\n", true},
           {OR, "\"XS$NULL\"", true},
           {OR, "HR", false},
           {OR, "\" sys \"", false},
           {OR, "", false},
           {CH, "system", true},
           {CH, " `system` ", false},
           {CH, "default", false},
           {MS, "sys", false},
           {Dialect::Postgres, "system", false},
           {Dialect::MySQL, "sys", false},
           {Dialect::SQLite, "SYS", false},
       }) {
    EXPECT_EQ(AgentSystemSchema(c.d, c.name), c.want) << String(c.d) << ": [" << c.name << "]";
  }
}

}  // namespace
}  // namespace keplo::sqlscan::agent_k3_test
