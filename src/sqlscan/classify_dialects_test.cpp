// The classification rules of SQL Server, Oracle and ClickHouse, whose
// read-only connections rely on them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlscan/scan_testing.h"
#include "sqlscan/sqlscan.h"

namespace keplo::sqlscan::dialect_rules_test {
namespace {

using namespace keplo::sqlscan::testing;

struct DialectCase {
  Dialect d;
  std::string text;
  Kind kind;
  std::string verb, object, reason;
  bool escape = false;
};

void CheckDialectClasses(const std::vector<DialectCase>& cases) {
  for (const auto& c : cases) {
    Stmt s = Classify(c.d, c.text);
    const std::string where = std::string(String(c.d)) + ": " + c.text;
    EXPECT_EQ(String(s.Kind), String(c.kind)) << where;
    EXPECT_EQ(s.Verb, c.verb) << where;
    EXPECT_EQ(s.Object, c.object) << where;
    EXPECT_EQ(s.Reason, c.reason) << where;
    EXPECT_EQ(s.ReadOnlyEscape, c.escape) << where;
    // The statement that Split cuts carries the same class.
    std::vector<Stmt> parts = Split(c.d, c.text);
    if (parts.size() == 1) {
      EXPECT_EQ(String(parts[0].Kind), String(c.kind)) << where;
    }
  }
}

constexpr Kind R = Kind::KindRead, W = Kind::KindWrite, U = Kind::KindUnknown, DDL = Kind::KindDDL,
               X = Kind::KindDestructive;
const std::string kCode = "Runs code whose effect is unknown, treated as a write";
const std::string kUnrecognized = "Unrecognized statement, treated as a write";
const std::string kShell = "Runs an operating system command on the database server";
const std::string kRemote = "Reads or writes another server or a file through the database server";
const std::string kBlock = "Opens a block whose effect is unknown, treated as a write";
const std::string kHidden = "Several statements without a separator, treated as a write";
const std::string kLocks = "Locks the selected rows";
const std::string kSequence = "Advances a sequence";

TEST(DialectRules, SQLServer) {
  CheckDialectClasses({
      {MS, "EXEC sp_executesql N'SELECT 1'", U, "EXEC", "", kCode},
      {MS, "EXEC xp_cmdshell 'dir'", X, "EXEC", "", kShell},
      {MS, "EXEC master..xp_cmdshell 'dir'", X, "EXEC", "", kShell},
      {MS, "EXEC [xp_cmdshell] 'dir'", X, "EXEC", "", kShell},
      {MS, "EXEC master.dbo.\"XP_CmdShell\" 'dir'", X, "EXEC", "", kShell},
      {MS, "SELECT * FROM OPENROWSET(BULK 'x.txt', SINGLE_CLOB) AS t", X, "SELECT", "", kRemote},
      {MS, "SELECT * FROM OpenQuery(srv, 'SELECT 1')", X, "SELECT", "", kRemote},
      {MS, "INSERT INTO t SELECT * FROM OPENDATASOURCE('x', 'y').db.dbo.t", X, "INSERT", "", kRemote},
      {MS, "SELECT * INTO dbo.t2 FROM t", W, "SELECT", "dbo.t2", ""},
      {MS, "SELECT * FROM (SELECT a INTO x FROM t) q", R, "SELECT", "", ""},  // not at the statement's depth
      {MS, "SELECT * FROM t WITH (UPDLOCK)", W, "SELECT", "", kLocks},
      {MS, "SELECT * FROM t WITH (NOLOCK)", R, "SELECT", "", ""},
      {MS, "SELECT * FROM t (holdlock)", W, "SELECT", "", kLocks},
      {MS, "SELECT NEXT VALUE FOR s", W, "SELECT", "", kSequence},
      {MS, "SELECT 1 THROW 51000, 'x', 1", U, "SELECT", "", kHidden},
      {MS, "SELECT 1 END CONVERSATION @h", U, "SELECT", "", kHidden},
      {MS, "(SELECT 1) SAVE TRAN x", U, "SELECT", "", kHidden},
      {MS, "(SELECT 1) RECEIVE TOP (1) * FROM q", U, "SELECT", "", kHidden},
      {MS, "(SELECT 1) UNION (SELECT 2) ORDER BY 1", R, "SELECT", "", ""},
      {MS, "SELECT update_count FROM t", R, "SELECT", "", ""},
      {MS, "SELECT [close], [end] FROM t WHERE a IN (SELECT b FROM u)", R, "SELECT", "", ""},
      {MS, "BEGIN TRAN", R, "BEGIN", "", ""},
      {MS, "BEGIN DISTRIBUTED TRANSACTION", R, "BEGIN", "", ""},
      {MS, "BEGIN TRY", U, "BEGIN", "", kBlock},
      {MS, "BEGIN", U, "BEGIN", "", kBlock},
      {MS, "BEGIN TRY THROW 51000, 'x', 1 END TRY", U, "THROW", "", kUnrecognized},
      {MS, "BEGIN CATCH SELECT 1", U, "BEGIN", "", kBlock},  // cut before SELECT: BEGIN CATCH stands alone
      {MS, "BULK INSERT dbo.t FROM 'f.csv'", X, "BULK INSERT", "dbo.t", "Loads a file from the database server"},
      {MS, "DENY SELECT ON t TO u", X, "DENY", "", "Changes privileges"},
      {MS, "WAITFOR DELAY '00:00:05'", U, "WAITFOR", "", kUnrecognized},
  });
}

TEST(DialectRules, Oracle) {
  CheckDialectClasses({
      {Ora, "SELECT s.NEXTVAL FROM dual", W, "SELECT", "", kSequence},
      {Ora, "SELECT s.nextval@remote FROM dual", W, "SELECT", "", kSequence},
      {Ora, "SELECT s.CURRVAL FROM dual", R, "SELECT", "", ""},
      {Ora, "SELECT * FROM t FOR UPDATE", W, "SELECT", "", kLocks},
      {Ora, "SELECT * FROM t FOR UPDATE OF a NOWAIT", W, "SELECT", "", kLocks},
      {Ora, "SELECT q'[abc' FROM dual", U, "SELECT", "", "Has a quoted literal that never closes, treated as a write"},
      {Ora, "SELECT q'[abc]' FROM dual", R, "SELECT", "", ""},
      {Ora, "ALTER SESSION SET NLS_DATE_FORMAT = 'YYYY-MM-DD'", R, "ALTER", "", ""},
      {Ora, "ALTER SESSION SET CURRENT_SCHEMA = hr", R, "ALTER", "", ""},
      {Ora, "ALTER SESSION SET optimizer_mode = ALL_ROWS time_zone = '+00:00'", R, "ALTER", "", ""},
      {Ora, "ALTER SESSION SET SQL_TRACE = TRUE", U, "ALTER", "",
       "Changes a session setting that is not known to be harmless, treated as a write"},
      {Ora, "ALTER SESSION SET \"NLS_SORT\" = BINARY", U, "ALTER", "",
       "Changes a session setting that is not known to be harmless, treated as a write"},
      {Ora, "ALTER SESSION SET EVENTS '10046 trace name context forever'", U, "ALTER", "",
       "Changes a session setting that is not known to be harmless, treated as a write"},
      {Ora, "ALTER SESSION ENABLE PARALLEL DML", U, "ALTER", "",
       "Changes a session setting that is not known to be harmless, treated as a write"},
      {Ora, "ALTER TABLE t ADD c NUMBER", DDL, "ALTER", "t", ""},
      {Ora, "BEGIN NULL; END;", U, "BEGIN", "", "Runs a PL/SQL block whose effect is unknown, treated as a write"},
      {Ora, "DECLARE x NUMBER; BEGIN NULL; END;", U, "DECLARE", "",
       "Runs a PL/SQL block whose effect is unknown, treated as a write"},
      {Ora, "EXPLAIN PLAN FOR SELECT 1 FROM dual", W, "EXPLAIN", "", "Writes the plan to PLAN_TABLE"},
      {Ora, "PURGE RECYCLEBIN", X, "PURGE", "", "Permanently removes dropped objects"},
      {Ora, "COMMIT", R, "COMMIT", "", ""},
      {Ora, "COMMIT FORCE '1.2.3'", W, "COMMIT", "", "Resolves an in-doubt distributed transaction"},
      {Ora, "ROLLBACK FORCE '1.2.3'", W, "ROLLBACK", "", "Resolves an in-doubt distributed transaction"},
      {Ora, "SET ROLE dba", W, "SET", "", "Enables roles, which can allow writes"},
      {Ora, "WITH FUNCTION f RETURN NUMBER IS BEGIN RETURN 1; END; SELECT f FROM dual", U, "WITH", "",
       "Runs inline PL/SQL whose effect is unknown, treated as a write"},
      {Ora, "WITH function AS (SELECT 1 x FROM dual) SELECT * FROM function", R, "SELECT", "", ""},
      {Ora, "CALL p()", U, "CALL", "", kCode},
  });
}

TEST(DialectRules, ClickHouse) {
  CheckDialectClasses({
      {CH, "ALTER TABLE t DELETE WHERE 1", X, "ALTER", "t", "Deletes all rows of t"},
      {CH, "ALTER TABLE db.t UPDATE c = 0", X, "ALTER", "db.t", "Updates all rows of db.t"},
      {CH, "ALTER TABLE t UPDATE c = 0 WHERE id = 5", W, "ALTER", "t", ""},
      {CH, "ALTER TABLE t DROP PARTITION 202401", X, "ALTER", "t", "Drops part of t"},
      {CH, "ALTER TABLE t ADD COLUMN c UInt8", DDL, "ALTER", "t", ""},
      {CH, "SET readonly = 0", R, "SET", "", "", true},
      {CH, "SET max_threads = 4", R, "SET", "", ""},
      {CH, "SET ROLE admin", W, "SET", "", "Enables roles, which can allow writes"},
      {CH, "SELECT 1 SETTINGS readonly = 0", R, "SELECT", "", "", true},
      {CH, "SELECT * FROM t INTO OUTFILE 'x.csv'", W, "SELECT", "", "", true},
      {CH, "INSERT INTO FUNCTION s3('u', 'CSV') SELECT 1", W, "INSERT", "s3", "Writes through a table function"},
      {CH, "INSERT INTO TABLE db.t VALUES (1)", W, "INSERT", "db.t", ""},
      {CH, "EXISTS TABLE db.t", R, "EXISTS", "db.t", ""},
      {CH, "EXISTS TEMPORARY TABLE t", R, "EXISTS", "t", ""},
      {CH, "SYSTEM FLUSH LOGS", W, "SYSTEM", "", ""},
      {CH, "MOVE ROLE r TO 'disk'", W, "MOVE", "", ""},
      {CH, "OPTIMIZE TABLE t FINAL", W, "OPTIMIZE", "", ""},
      {CH, "KILL QUERY WHERE 1", W, "KILL", "", ""},
  });
}

}  // namespace
}  // namespace keplo::sqlscan::dialect_rules_test
