// Texts that would take hours with a quadratic step or crash with unbounded
// recursion. CTest runs each of these tests on its own with a 10-second
// limit; a linear scanner needs a fraction of it, so the limit never flakes.
#include <gtest/gtest.h>

#include <random>
#include <optional>
#include <string>
#include <vector>

#include "sqlscan/scan.h"
#include "sqlscan/sqlscan.h"

namespace keplo::sqlscan {
namespace {

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

// Cuts and classifies every statement of the text, and cleans it: between
// them they run every rule of the lexer, the splitter and the classifier.
// Answers the number of statements.
size_t Scan(Dialect d, const std::string& text) {
  size_t n = 0;
  const std::vector<Stmt> stmts = Split(d, text);
  for (const Stmt& s : stmts) n += s.Text.size();
  EXPECT_LE(n, text.size());
  EXPECT_LE(Clean(d, text).size(), text.size());
  return stmts.size();
}

TEST(Pathological, StrayQuotesInGeneric) {
  std::mt19937 rng(7);
  std::string text(4 << 20, ' ');
  for (char& c : text) c = "'\"`"[rng() % 3];
  Scan(Dialect::Generic, text);
}

TEST(Pathological, CommentOpeners) {
  const std::string comments = Repeat("/*", 1 << 20);
  for (Dialect d : {Dialect::Generic, Dialect::Postgres}) Scan(d, comments);
}

TEST(Pathological, Parentheses) {
  Scan(Dialect::Generic, Repeat("(", 1 << 20));
  Scan(Dialect::MSSQL, Repeat("(SELECT ", 1 << 16));
}

TEST(Pathological, BracketsAndAlternativeQuotes) {
  Scan(Dialect::MSSQL, Repeat("[", 1 << 20));
  Scan(Dialect::SQLite, Repeat("[", 1 << 20));
  Scan(Dialect::Oracle, Repeat("q'", 1 << 20));
  Scan(Dialect::Oracle, Repeat("q'x", 1 << 20));
}

TEST(Pathological, DollarSigns) {
  Scan(Dialect::Postgres, Repeat("$a", 1 << 20));
  Scan(Dialect::Postgres, Repeat("$a $b$ ", 1 << 17));
  Scan(Dialect::ClickHouse, "$" + Repeat("a", 1 << 20) + "$" + Repeat("$" + std::string(64, 'a'), 1 << 14));
}

TEST(Pathological, ManyDelimiterLines) {
  std::string text;
  for (int i = 0; i < 100000; i++) text += "DELIMITER d" + std::to_string(i) + "\nSELECT 1d" + std::to_string(i) + "\n";
  EXPECT_EQ(Scan(Dialect::MySQL, text), 100000u);
  std::optional<Stmt> at = StatementAt(Dialect::MySQL, text, static_cast<int64_t>(text.size() / 2));
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->Text, "SELECT 1");
}

TEST(Pathological, LongDelimiter) {
  // A long delimiter that nearly matches everywhere.
  std::string line = "DELIMITER ";
  line.append(1 << 16, 'a');
  line += "b\n";
  Scan(Dialect::MariaDB, line + std::string(4 << 20, 'a'));
  Scan(Dialect::MariaDB, line + Repeat("a(", 1 << 19));
}

TEST(Pathological, GoWords) {
  Scan(Dialect::MSSQL, Repeat("GO ", 1 << 20));  // one line: only the first GO can start a GO line
  EXPECT_EQ(Scan(Dialect::MSSQL, Repeat("x\nGO\n", 1 << 16)), size_t{1} << 16);
}

TEST(Pathological, SlashLines) {
  Scan(Dialect::Oracle, Repeat("/ ", 1 << 19));
  Scan(Dialect::Oracle, Repeat("\n/", 1 << 19));
}

TEST(Pathological, ImplicitBreaks) { EXPECT_EQ(Scan(Dialect::MSSQL, Repeat("SELECT 1 ", 1 << 17)), size_t{1} << 17); }

TEST(Pathological, MongoChainsAndBrackets) {
  // Handle-returning calls are followed one after the other; unclosed
  // brackets and stray slashes are scanned once. (A quadratic step would
  // run far past the limit at these sizes; a MongoDB token costs more than a
  // SQL one, so the texts are smaller than above and stay far inside the
  // limit when instrumented.)
  Stmt s = Classify(Dialect::MongoDB, "db" + Repeat(".getSiblingDB('x')", 1 << 14) + ".dropDatabase()");
  EXPECT_EQ(s.Kind, Kind::KindDestructive);
  s = Classify(Dialect::MongoDB, "db.a.find({}).limit(1)" + Repeat(".sort({a: 1})", 1 << 14) + ".forEach(f)");
  EXPECT_EQ(s.Kind, Kind::KindUnknown);
  EXPECT_EQ(Scan(Dialect::MongoDB, Repeat("db.getSiblingDB(", 1 << 14)), 1u);
  EXPECT_EQ(Scan(Dialect::MongoDB, "x" + Repeat(" /", 1 << 16)), 1u);
  EXPECT_EQ(Scan(Dialect::MongoDB, Repeat("x\n.\n", 1 << 15)), 1u);
  EXPECT_EQ(MaskLiterals(Dialect::MongoDB, Repeat("{a: 'b', c: /d/}", 1 << 14)), Repeat("{a: '***', c: /***/}", 1 << 14));
  EXPECT_EQ(Redact(Dialect::MongoDB, Repeat("{pwd: 'b'}", 1 << 14)), Repeat("{pwd: '***'}", 1 << 14));
}

// The agent gate of SQL Server and Oracle lists every distinct name once:
// many names must not make the listing quadratic.
TEST(Pathological, AgentGateManyNames) {
  std::string cols;
  for (int i = 0; i < 50000; i++) cols += (i ? ", c" : "c") + std::to_string(i);
  for (Dialect d : {Dialect::MSSQL, Dialect::Oracle}) {
    AgentVerdict v = AgentCheck(d, "SELECT " + cols + " FROM t");
    ASSERT_FALSE(v.refusal) << v.refusal->Message;
    EXPECT_EQ(v.toResolve.size(), 50001u);
  }
  AgentVerdict v = AgentCheck(Dialect::MSSQL, "SELECT a FROM t ORDER BY " + cols);
  EXPECT_FALSE(v.refusal);
}

TEST(Pathological, DeepNesting) {
  Stmt s = Classify(Dialect::Postgres, Repeat("EXPLAIN ANALYZE ", 200000) + "DELETE FROM t");
  EXPECT_EQ(s.Kind, Kind::KindUnknown);
  EXPECT_EQ(s.Reason, "Unrecognized statement, treated as a write");
  s = Classify(Dialect::Postgres, Repeat("COPY (", 200000));
  EXPECT_EQ(s.Kind, Kind::KindUnknown);
  EXPECT_EQ(s.Reason, "Unrecognized statement, treated as a write");
  // Each SQL Server BEGIN classifies the rest of its statement once more; a
  // chain of them inside parentheses (where no implicit break cuts it) stops
  // at the cap.
  s = Classify(Dialect::MSSQL, "(" + Repeat("BEGIN ", 200000) + "SELECT 1");
  EXPECT_EQ(s.Kind, Kind::KindUnknown);
  EXPECT_EQ(s.Reason, "Unrecognized statement, treated as a write");
  s = Classify(Dialect::Postgres, "WITH " + Repeat("a AS (DELETE FROM t), ", 20000) + "b AS (SELECT 1) SELECT 1");
  EXPECT_EQ(s.Kind, Kind::KindDestructive);
}

}  // namespace
}  // namespace keplo::sqlscan
