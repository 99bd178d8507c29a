// Runs the scanner's fuzz entry point over generated and mutated SQL in every
// dialect and as MongoDB shell calls: a short, deterministic stand-in for a
// libFuzzer run.
// KEPLO_FUZZ_RUNS sets the number of generated texts (default 4000).

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // A statement made of keywords, names (some long, some quoted), literals,
  // comments and punctuation.
  std::string Statement() {
    static const char* kPieces[] = {
        "SELECT", "DROP", "TABLE", "VIEW", "INDEX", "IF", "EXISTS", "ON", "CASCADE", "ALTER", "COLUMN", "TRUNCATE",
        "DELETE", "FROM", "WHERE", "1=1", "UPDATE", "SET", "INSERT", "INTO", "VALUES", "WITH", "AS", "EXPLAIN",
        "ANALYZE", "CREATE", "GRANT", "PRAGMA", "COPY", "BEGIN", "START", "TRANSACTION", "READ", "WRITE",
        "set_config", "'tx_read_only'", "t", "customer_accounts_archive_2024",
        "reporting.monthly_revenue_by_region_v2", "\"Quoted \"\"Name\"\" With Spaces\"", "`back``tick`",
        "[bracketed name]", "'it''s'", "'a\\'b'", "$1", "@v", "@@GLOBAL.x", "(", ")", ",", ".", "*", "=", "-- c\n",
        "/* block */", "/*!50001 ", "*/", "#x\n", "\xC3\xA9", "\xE2\x80\x83", "\xFF",
        // Dialect constructs: dollar and alternative quotes, brackets,
        // delimiters, GO and slash lines, routine bodies.
        "$$", "$a$", "$1", "E'x\\'", "q'[", "]'", "nq'<a>'", "q'\xC3\xA9", "[x]]y]", "[", "]", "`", "\"",
        "\nDELIMITER //\n", "\nDELIMITER ;\n", "//", "$$", "\nGO\n", "\nGO 2\n", "go", "\n/\n", "/", "END",
        "CASE", "LOOP", "REPEAT", "NOT ATOMIC", "PROCEDURE p() ", "TRIGGER", "FUNCTION", "OR REPLACE", "DECLARE",
        "MERGE", "THEN", "UNION", "EXEC", "@", "/*", "/*M!1", "--x", "-- ", "\r",
        // SQL Server, Oracle and ClickHouse rules.
        "xp_cmdshell", "OPENROWSET(", "BULK INSERT", "TRY", "TRAN", "UPDLOCK", "NEXT VALUE FOR", "THROW",
        "CONVERSATION", "s.NEXTVAL@remote", "FOR UPDATE", "ALTER SESSION SET", "NLS_X =", "PURGE", "FORCE",
        "readonly", "SYSTEM", "EXISTS", "FUNCTION s3(", "INTO OUTFILE",
        // The agent gate of those engines: tails, hints, name chains.
        "ORDER BY", "OPTION (", "RECOMPILE", "OFFSET", "FETCH NEXT", "ROWS", "FOR XML", "COMPUTE", "a..b", "#t",
        "dbo.fn(", "sys.dm_x", "x.value(", "t.id(+)", "SYS_CONTEXT('USERENV', 'LANG')", "dbms_x.y", "v$s", "FORMAT",
        "SETTINGS", "remote(", "DESC", "'system'",
        // Placeholders, secrets and MongoDB shell calls.
        "?", "?3", ":name", "::int", ":1", "IDENTIFIED BY", "PASSWORD", "'Password=''x;y'';'", "'pg://u:p@h/d'",
        "CONNECT u/p@svc", "db", "db.a.find(", "db.getSiblingDB('x').", ".drop()", "db['c']", ".runCommand({",
        "$out:", "{", "}", ":", "/re[/]x/i", "'\\u12'", "'\\ud83d\\ude00'", "'\\x4", "pwd:", "\n.limit(1)"};
    static const char* kSpaces[] = {" ", " ", "\n", "\t", "", "  "};
    std::string s;
    for (size_t n = 1 + Below(10); n > 0; n--) {
      s += kPieces[Below(std::size(kPieces))];
      s += kSpaces[Below(std::size(kSpaces))];
    }
    return s;
  }

  std::string Text() {
    std::string s;
    for (size_t n = Below(4); n > 0; n--) s += Statement() + (Below(3) ? ";" : "; ");
    return s + Statement();
  }

  std::string Mutate(std::string s) {
    static const char kBytes[] = {';', '\'', '"', '`', '[', ']', '(', ')', '-', '/', '*', '#', '!', '\\',
                                  '\n', ' ', '.', ',', '$', '@', '\x80', '\xC3', '\xFF', '\0'};
    for (size_t n = 1 + Below(3); n > 0; n--) {
      size_t at = s.empty() ? 0 : Below(s.size() + 1);
      switch (Below(4)) {
        case 0: s.insert(s.begin() + static_cast<ptrdiff_t>(at), kBytes[Below(sizeof kBytes)]); break;
        case 1:
          if (at < s.size()) s.erase(at, 1);
          break;
        case 2:
          if (at < s.size()) s[at] = kBytes[Below(sizeof kBytes)];
          break;
        default:
          if (at < s.size()) s.insert(at, s.substr(Below(s.size()), 1 + Below(12)));
      }
    }
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

// Runs the text in every dialect and as MongoDB (the first byte of an input
// picks it).
void RunInput(const std::string& text) {
  for (char d = 0; d < 9; d++) {
    std::string input = d + text;
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
}

TEST(ScanFuzz, SeedsAndEdgeInputs) {
  const std::vector<std::string> seeds = {
      "", ";", ";;;", " ", "-- only\n", "/* open", "'open", "\"open", "`open", "[open",
      "DROP TABLE customer_accounts_archive_2024",
      "DROP TABLE IF EXISTS a_very_long_table_name_for_the_heap, b_other_long_table_name_x; DROP VIEW v",
      "DROP \"Quoted Name With Spaces That Is Long\"", "DROP", "DROP TABLE", "ALTER TABLE t DROP COLUMN c",
      "/*!50001 DROP TABLE x */;", "SELECT set_config('transaction_read_only', 'off', false)",
      std::string(3000, '('), std::string(2000, '\''), "EXPLAIN ANALYZE DELETE FROM t",
      "WITH x AS (DELETE FROM t RETURNING *) SELECT * FROM x", "DELIMITER", "DELIMITER x", "DELIMITER  \nx",
      "q'", "q'\xC3", "$", "$a", "E'", "GO", "\nGO", "/", "BEGIN NOT ATOMIC", "CREATE TRIGGER t BEGIN END",
      "/*!", "/*M!", "*/", std::string(300, '$'), std::string(300, '[')};
  for (const std::string& s : seeds) RunInput(s);
}

TEST(ScanFuzz, GeneratedAndMutated) {
  size_t runs = 4000;
  if (const char* env = std::getenv("KEPLO_FUZZ_RUNS")) runs = std::strtoull(env, nullptr, 10);
  Gen gen(20261217);
  for (size_t i = 0; i < runs; i++) {
    std::string text = gen.Text();
    RunInput(text);
    RunInput(gen.Mutate(text));
  }
}

}  // namespace
