// Cutting texts into statements per dialect, the statement under a caret, and
// cleaning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlscan/scan.h"
#include "sqlscan/scan_testing.h"
#include "sqlscan/sqlscan.h"

namespace keplo::sqlscan {
namespace {

using namespace keplo::sqlscan::testing;

// A statement as cut: its text, and the text it claims up to delimEnd.
struct Cut {
  std::string text, claimed;
  friend bool operator==(const Cut&, const Cut&) = default;
  friend void PrintTo(const Cut& c, std::ostream* os) { *os << "[" << c.text << "|" << c.claimed << "]"; }
};

std::vector<Cut> Cuts(Dialect d, std::string_view text) {
  std::vector<Cut> out;
  for (const piece& p : split(d, text)) {
    out.push_back({std::string(text.substr(p.start, p.end - p.start)),
                   std::string(text.substr(p.start, p.delimEnd - p.start))});
  }
  return out;
}

TEST(Split, DialectTable) {
  const std::string mysql_proc =
      "CREATE PROCEDURE p(x INT)\n"
      "BEGIN\n"
      "  DECLARE i INT DEFAULT 0;\n"
      "  IF x > 0 THEN SET i = 1; ELSE SET i = 2; END IF;\n"
      "  CASE x WHEN 1 THEN SET i = 3; ELSE SET i = 4; END CASE;\n"
      "  l: LOOP SET i = i + 1; IF i > 5 THEN LEAVE l; END IF; END LOOP l;\n"
      "  WHILE i < 9 DO SET i = i + 1; END WHILE;\n"
      "  REPEAT SET i = i - 1; UNTIL i < 0 END REPEAT;\n"
      "  SELECT CASE WHEN x = 1 THEN 'a' ELSE 'b' END AS c;\n"
      "END";
  const std::string mysql_trigger =
      "CREATE TRIGGER trg BEFORE INSERT ON t FOR EACH ROW BEGIN\n"
      "  IF NEW.a < 0 THEN SET NEW.a = 0; END IF;\n"
      "END";
  const std::string oracle_proc = "CREATE OR REPLACE PROCEDURE p AS BEGIN NULL; END;";
  struct Case {
    Dialect d;
    std::string text;
    std::vector<Cut> want;
  } cases[] = {
      {PG, "", {}},
      {MS, "  -- only a comment\n /* and */ ", {}},
      {G, "SELECT 1;;SELECT 2", {{"SELECT 1", "SELECT 1;"}, {"SELECT 2", "SELECT 2"}}},
      {PG, "SELECT 1 ;  ", {{"SELECT 1", "SELECT 1 ;"}}},
      {Lite, "SELECT 1  ", {{"SELECT 1", "SELECT 1  "}}},
      // A semicolon inside parentheses stays in the statement, except in the
      // generic dialect, which cuts at every one.
      {PG, "SELECT f(1;2); SELECT 3", {{"SELECT f(1;2)", "SELECT f(1;2);"}, {"SELECT 3", "SELECT 3"}}},
      {G, "SELECT f(1;2); SELECT 3", {{"SELECT f(1", "SELECT f(1;"}, {"2)", "2);"}, {"SELECT 3", "SELECT 3"}}},
      {G, "CREATE PROCEDURE p() BEGIN SELECT 1; END;",
       {{"CREATE PROCEDURE p() BEGIN SELECT 1", "CREATE PROCEDURE p() BEGIN SELECT 1;"}, {"END", "END;"}}},
      // Routine bodies.
      {My, "CREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END; SELECT 3;",
       {{"CREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END", "CREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END;"},
        {"SELECT 3", "SELECT 3;"}}},
      {My, mysql_proc + ";\nSELECT 3;", {{mysql_proc, mysql_proc + ";"}, {"SELECT 3", "SELECT 3;"}}},
      {My, "DELIMITER //\n" + mysql_trigger + "//\nDELIMITER ;\nSELECT 1;",
       {{mysql_trigger, mysql_trigger + "//"}, {"SELECT 1", "SELECT 1;"}}},
      {My, "DELIMITER $$\nSELECT 1; SELECT 2$$ SELECT 3",
       {{"SELECT 1; SELECT 2", "SELECT 1; SELECT 2$$"}, {"SELECT 3", "SELECT 3"}}},
      {Ma, "BEGIN NOT ATOMIC SELECT 1; SELECT 2; END; SELECT 3",
       {{"BEGIN NOT ATOMIC SELECT 1; SELECT 2; END", "BEGIN NOT ATOMIC SELECT 1; SELECT 2; END;"},
        {"SELECT 3", "SELECT 3"}}},
      {My, "BEGIN; SELECT 1; COMMIT;", {{"BEGIN", "BEGIN;"}, {"SELECT 1", "SELECT 1;"}, {"COMMIT", "COMMIT;"}}},
      {Lite, "CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE u SET n = n + 1; DELETE FROM v; END; SELECT 1;",
       {{"CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE u SET n = n + 1; DELETE FROM v; END",
         "CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE u SET n = n + 1; DELETE FROM v; END;"},
        {"SELECT 1", "SELECT 1;"}}},
      {PG, "CREATE FUNCTION f() RETURNS int AS $$ BEGIN RETURN 1; END $$ LANGUAGE plpgsql; SELECT f();",
       {{"CREATE FUNCTION f() RETURNS int AS $$ BEGIN RETURN 1; END $$ LANGUAGE plpgsql",
         "CREATE FUNCTION f() RETURNS int AS $$ BEGIN RETURN 1; END $$ LANGUAGE plpgsql;"},
        {"SELECT f()", "SELECT f();"}}},
      // Version comments widen the statement to the whole comment.
      {My, "/*!40101 SET NAMES utf8 */;", {{"/*!40101 SET NAMES utf8 */", "/*!40101 SET NAMES utf8 */;"}}},
      {My, "SELECT 1 /*!50001 , 2 */; SELECT 3",
       {{"SELECT 1 /*!50001 , 2 */", "SELECT 1 /*!50001 , 2 */;"}, {"SELECT 3", "SELECT 3"}}},
      // SQL Server: statements without separators.
      {MS, "SELECT 1 SELECT 2", {{"SELECT 1", "SELECT 1"}, {"SELECT 2", "SELECT 2"}}},
      {MS, "INSERT INTO t SELECT 1", {{"INSERT INTO t SELECT 1", "INSERT INTO t SELECT 1"}}},
      {MS, "IF @a = 1 SELECT 1 ELSE SELECT 2", {{"IF @a = 1 SELECT 1 ELSE SELECT 2", "IF @a = 1 SELECT 1 ELSE SELECT 2"}}},
      {MS, "WITH c AS (SELECT 1) SELECT * FROM c",
       {{"WITH c AS (SELECT 1) SELECT * FROM c", "WITH c AS (SELECT 1) SELECT * FROM c"}}},
      {MS, "WITH c AS (SELECT 1) INSERT INTO t SELECT * FROM c",
       {{"WITH c AS (SELECT 1) INSERT INTO t SELECT * FROM c", "WITH c AS (SELECT 1) INSERT INTO t SELECT * FROM c"}}},
      {MS, "WITH c AS (SELECT 1) SELECT * FROM c SELECT 2",
       {{"WITH c AS (SELECT 1) SELECT * FROM c", "WITH c AS (SELECT 1) SELECT * FROM c"}, {"SELECT 2", "SELECT 2"}}},
      {MS, "DECLARE c CURSOR FOR SELECT 1", {{"DECLARE c CURSOR FOR SELECT 1", "DECLARE c CURSOR FOR SELECT 1"}}},
      {MS, "CREATE OR ALTER VIEW v AS SELECT 1", {{"CREATE OR ALTER VIEW v AS SELECT 1", "CREATE OR ALTER VIEW v AS SELECT 1"}}},
      {MS, "SELECT 1 UNION ALL SELECT 2 EXEC p",
       {{"SELECT 1 UNION ALL SELECT 2", "SELECT 1 UNION ALL SELECT 2"}, {"EXEC p", "EXEC p"}}},
      {MS, "UPDATE t SET a = 1 WHERE b = 2 DELETE FROM u",
       {{"UPDATE t SET a = 1 WHERE b = 2", "UPDATE t SET a = 1 WHERE b = 2"}, {"DELETE FROM u", "DELETE FROM u"}}},
      {MS, "MERGE t USING s ON t.id = s.id WHEN MATCHED THEN UPDATE SET a = 1 WHEN NOT MATCHED THEN INSERT (a) VALUES (1);",
       {{"MERGE t USING s ON t.id = s.id WHEN MATCHED THEN UPDATE SET a = 1 WHEN NOT MATCHED THEN INSERT (a) VALUES (1)",
         "MERGE t USING s ON t.id = s.id WHEN MATCHED THEN UPDATE SET a = 1 WHEN NOT MATCHED THEN INSERT (a) VALUES (1);"}}},
      {MS, "DROP TABLE IF EXISTS t ALTER TABLE u DROP COLUMN c",
       {{"DROP TABLE IF EXISTS t", "DROP TABLE IF EXISTS t"}, {"ALTER TABLE u DROP COLUMN c", "ALTER TABLE u DROP COLUMN c"}}},
      {MS, "CREATE TABLE t (a int) CREATE INDEX i ON t (a)",
       {{"CREATE TABLE t (a int)", "CREATE TABLE t (a int)"}, {"CREATE INDEX i ON t (a)", "CREATE INDEX i ON t (a)"}}},
      {MS, "SELECT [a;b] /* x /* ; */ */ FROM t; SELECT 2",
       {{"SELECT [a;b] /* x /* ; */ */ FROM t", "SELECT [a;b] /* x /* ; */ */ FROM t;"}, {"SELECT 2", "SELECT 2"}}},
      // GO lines, with a repeat count; "GO;" is no GO line.
      {MS, "SELECT 1\nGO 3\nSELECT 2", {{"SELECT 1", "SELECT 1\nGO 3"}, {"SELECT 2", "SELECT 2"}}},
      {MS, "SELECT 1\n  go -- next\nSELECT 2", {{"SELECT 1", "SELECT 1\n  go -- next"}, {"SELECT 2", "SELECT 2"}}},
      {MS, "SELECT 1\nGO;\nSELECT 2", {{"SELECT 1\nGO", "SELECT 1\nGO;"}, {"SELECT 2", "SELECT 2"}}},
      {MS, "CREATE PROCEDURE p AS BEGIN SELECT 1; SELECT 2; END\nGO\nEXEC p",
       {{"CREATE PROCEDURE p AS BEGIN SELECT 1; SELECT 2; END", "CREATE PROCEDURE p AS BEGIN SELECT 1; SELECT 2; END\nGO"},
        {"EXEC p", "EXEC p"}}},
      {MS, "CREATE PROC p AS BEGIN BEGIN TRAN; UPDATE t SET a = 1; COMMIT; END\nGO",
       {{"CREATE PROC p AS BEGIN BEGIN TRAN; UPDATE t SET a = 1; COMMIT; END",
         "CREATE PROC p AS BEGIN BEGIN TRAN; UPDATE t SET a = 1; COMMIT; END\nGO"}}},
      // Oracle: PL/SQL units run to a slash line.
      {Ora, oracle_proc + "\n/\nSELECT 1 FROM dual;",
       {{oracle_proc, oracle_proc + "\n/"}, {"SELECT 1 FROM dual", "SELECT 1 FROM dual;"}}},
      {Ora, oracle_proc + "\nSELECT 1 FROM dual;",
       {{oracle_proc + "\nSELECT 1 FROM dual;", oracle_proc + "\nSELECT 1 FROM dual;"}}},
      {Ora, "WITH function AS (SELECT 1 x FROM dual) SELECT * FROM function; SELECT 2 FROM dual",
       {{"WITH function AS (SELECT 1 x FROM dual) SELECT * FROM function",
         "WITH function AS (SELECT 1 x FROM dual) SELECT * FROM function;"},
        {"SELECT 2 FROM dual", "SELECT 2 FROM dual"}}},
      {Ora, "WITH FUNCTION f RETURN NUMBER IS BEGIN RETURN 1; END; SELECT f FROM dual\n/\nSELECT 2 FROM dual",
       {{"WITH FUNCTION f RETURN NUMBER IS BEGIN RETURN 1; END; SELECT f FROM dual",
         "WITH FUNCTION f RETURN NUMBER IS BEGIN RETURN 1; END; SELECT f FROM dual\n/"},
        {"SELECT 2 FROM dual", "SELECT 2 FROM dual"}}},
      {Ora, "BEGIN\n  NULL;\nEND;\n/\nSELECT 1 / 2 FROM dual;",
       {{"BEGIN\n  NULL;\nEND;", "BEGIN\n  NULL;\nEND;\n/"}, {"SELECT 1 / 2 FROM dual", "SELECT 1 / 2 FROM dual;"}}},
      {Ora, "CREATE TABLE t (a NUMBER); SELECT 1 FROM dual;",
       {{"CREATE TABLE t (a NUMBER)", "CREATE TABLE t (a NUMBER);"}, {"SELECT 1 FROM dual", "SELECT 1 FROM dual;"}}},
      {CH, "SELECT 1; SELECT $$;$$", {{"SELECT 1", "SELECT 1;"}, {"SELECT $$;$$", "SELECT $$;$$"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Cuts(c.d, c.text), c.want) << String(c.d) << ": " << c.text;
  }
}

TEST(Split, StatementsCarryOffsetsAndClass) {
  const std::string text = "  SELECT 1;\nDELETE FROM t";
  std::vector<Stmt> got = Split(PG, text);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Start, 2);
  EXPECT_EQ(got[0].End, 10);
  EXPECT_EQ(got[0].Kind, Kind::KindRead);
  EXPECT_EQ(got[1].Text, "DELETE FROM t");
  EXPECT_EQ(got[1].Kind, Kind::KindDestructive);
  EXPECT_EQ(got[1].Reason, "Deletes all rows of t");
}

TEST(StatementAt, Caret) {
  // Statements: "SELECT 1" [0,8) claiming to 9, "SELECT 2" [11,19) claiming
  // to 20, then an empty line and a comment.
  const std::string text = "SELECT 1; \nSELECT 2;\n\n-- end\n";
  struct Case {
    int64_t caret;
    std::string want;  // empty: no statement
  } cases[] = {
      {-5, "SELECT 1"},   // clamped to the start
      {0, "SELECT 1"},    {8, "SELECT 1"},
      {9, "SELECT 1"},    // right after the delimiter
      {10, "SELECT 1"},   // same line, after the delimiter
      {11, "SELECT 2"},   // the next line
      {20, "SELECT 2"},   // after its delimiter
      {21, "SELECT 2"},   // the empty line below: no statement follows
      {1000, "SELECT 2"}, // past the end
  };
  for (const auto& c : cases) {
    std::optional<Stmt> s = StatementAt(PG, text, c.caret);
    ASSERT_TRUE(s.has_value()) << c.caret;
    EXPECT_EQ(s->Text, c.want) << c.caret;
  }
  // On an empty line between two statements the caret means the next one.
  std::optional<Stmt> s = StatementAt(My, "SELECT 1;\n\nSELECT 2;", 10);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Text, "SELECT 2");
  EXPECT_EQ(s->Kind, Kind::KindRead);
  // A SQL Server GO line belongs to the statement above it.
  s = StatementAt(MS, "SELECT 1\nGO\n\nSELECT 2", 10);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Text, "SELECT 1");

  EXPECT_FALSE(StatementAt(PG, "", 0).has_value());
  EXPECT_FALSE(StatementAt(PG, "  -- nothing\n/* here */", 3).has_value());
  EXPECT_FALSE(StatementAt(G, ";;", -1).has_value());
}

TEST(Clean, PerDialect) {
  struct Case {
    Dialect d;
    std::string text, want;
  } cases[] = {
      {PG, "SELECT /* c */ 'x' -- y", "SELECT   ''  "},
      {G, "SELECT /* c */ 'x' -- y", "SELECT   ''  "},
      {G, "a 'abc", "a 'abc"},  // an unclosed generic quote is punctuation, kept
      {PG, "a 'abc", "a '"},
      {G, "x\n-- note\nDELETE FROM t WHERE a = 'v'", "x\n \nDELETE FROM t WHERE a = ''"},
      {PG, "E'x' $f$ body $f$ $$ open", "E'' $f$$f$ $$"},
      {Ora, "q'[x]' Nq'<y>' q'[open", "q'[]' Nq'<>' q'["},
      {My, "/*!40101 SET x = 'y' */", "  SET x = ''  "},
      {My, "DELIMITER //\nSELECT 'a'//", "DELIMITER //\nSELECT ''//"},
      {MS, "SELECT [a b], 'c''d' /* x /* y */ z */", "SELECT [a b], ''  "},
      {CH, "SELECT \"n\", 'v' # c", "SELECT \"n\", ''  "},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.d, c.text), c.want) << String(c.d) << ": " << c.text;
}

TEST(Dialects, NamesRoundTrip) {
  for (Dialect d : {G, PG, My, Ma, Lite, MS, Ora, CH, Dialect::MongoDB}) {
    EXPECT_EQ(ParseDialect(String(d)), d) << String(d);
  }
  EXPECT_EQ(ParseDialect("ORACLE"), Ora);
  EXPECT_EQ(ParseDialect("elasticsearch"), G);
}

}  // namespace
}  // namespace keplo::sqlscan
