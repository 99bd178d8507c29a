// The statement scanner: splits SQL text into statements and decides what
// each one does (reads, writes, changes the schema, destroys data, or has an
// unknown effect), with its leading verb and the object it acts on.
//
// The scanner never fails and never takes a semicolon, keyword or comment
// marker inside a string, quoted name or comment for real syntax. It works on
// bytes; offsets are byte offsets into the text given.
//
// Dialects: seven SQL dialects with their own lexical and splitting rules,
// and the generic dialect (a permissive union of the common lexical rules,
// cutting at every semicolon) that the agent-facing code uses. MongoDB texts
// are shell calls (db.orders.find({...})) with a scanner of their own: every
// operation below routes them there. SQL Server, Oracle and ClickHouse add
// their own classification rules to the general ones.
//
// Thread-safe: pure functions over tables built once on first use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keplo::sqlscan {

enum class Dialect : int {
  Generic = 0,
  Postgres = 1,
  MySQL = 2,
  MariaDB = 3,
  SQLite = 4,
  MSSQL = 5,
  Oracle = 6,
  ClickHouse = 7,
  MongoDB = 100,
};

// The dialect's name ("generic", "postgres", ...); any unknown value is "generic".
std::string_view String(Dialect d);
// The dialect of a name, compared without regard to case; anything unknown
// (and "generic") is Generic.
Dialect ParseDialect(std::string_view name);

// The class of a statement. Values outside 1..4 count as unknown.
enum class Kind : int {
  KindUnknown = 0,
  KindRead = 1,
  KindWrite = 2,
  KindDDL = 3,
  KindDestructive = 4,
};

// "read", "write", "ddl", "destructive"; "unknown" for anything else.
std::string_view String(Kind k);
// True for every kind except KindRead: an unknown effect counts as writing.
bool Writes(Kind k);
// Severity order used wherever statements are combined: read 0, write 1,
// unknown 2, ddl 3, destructive 4.
int rank(Kind k);

// One classified statement.
struct Stmt {
  std::string Text;   // the source from Start to End
  int64_t Start = 0;  // byte offset of its first token
  int64_t End = 0;    // byte offset just after its last token
  sqlscan::Kind Kind = sqlscan::Kind::KindUnknown;
  std::string Verb;             // the leading verb in upper case, as the classifier names it
  std::string Object;           // the object acted on, where the classifier names one
  std::string Reason;           // why the kind was chosen, where the classifier says
  bool ReadOnlyEscape = false;  // the statement would turn a read-only session writable
};

// The statements of a text in order, each classified. Leading and trailing
// comments, blank space and the delimiter are not part of a statement.
std::vector<Stmt> Split(Dialect d, std::string_view text);

// The statement under a caret (a byte offset, clamped to the text): the one
// whose text or delimiter touches the caret; else the one that ended before
// it on the caret's line; else the next one; else the last one. Nothing for
// a text without statements.
std::optional<Stmt> StatementAt(Dialect d, std::string_view text, int64_t caret);

// The whole text as one statement: the first statement of the highest rank
// decides Kind, Verb, Object and Reason; Text spans the first to the last
// statement; ReadOnlyEscape when any statement has it. A text without
// statements is a read with every other field empty.
Stmt Classify(Dialect d, std::string_view text);

// The text prepared for pattern matching: each comment becomes one blank,
// each string literal keeps only its quotes, every other byte (blank space
// and line breaks included) is copied unchanged.
std::string Clean(Dialect d, std::string_view text);

// Why an agent's statement, call or request is refused. Rule is a family
// and a rule joined by a point ("statement.count", "deny.function"); Message
// is one sentence for the agent; Write tells that the statement would write
// or change server or session state.
struct AgentRefusal {
  std::string Rule;
  std::string Message;
  bool Write = false;
  friend bool operator==(const AgentRefusal&, const AgentRefusal&) = default;
};

// One name a statement mentions that the caller must resolve on the server
// before running it: its dotted parts as written (quoted parts unquoted in
// their own case, bare parts in upper case, "" for an omitted part).
struct AgentName {
  std::vector<std::string> Parts;
  friend bool operator==(const AgentName&, const AgentName&) = default;
};

// The agent gate's verdict. With a refusal every other field is empty.
struct AgentVerdict {
  Stmt stmt;       // the one statement, without delimiter or surrounding comments
  bool wrap = false;  // may run inside an outer row-limiting query (never for EXPLAIN)
  std::string prefix;               // a leading WITH part to hoist (SQL Server)
  std::vector<AgentName> toResolve;  // names to resolve first (SQL Server, Oracle)
  std::optional<AgentRefusal> refusal;
};

// Decides whether an AI agent may run text on its read-only connection:
// exactly one statement that only reads, begins with an allowed verb and
// contains nothing that could write, lock, leave read-only mode, reach the
// server's files or other sessions, call user code, wait or hide text from
// the lexer. Purely lexical; never fails. SQL Server, Oracle and ClickHouse
// have further rules of their own; for SQL Server and Oracle the verdict also
// says how to run the statement (wrap, prefix) and which names to resolve on
// the server first. MongoDB text is always refused: its calls have a gate of
// their own.
AgentVerdict AgentCheck(Dialect d, std::string_view text);

// Whether a schema (Oracle) or database (ClickHouse) name is one of the
// server's own, so that an agent must not work in it: the name with blank
// space and then double quotes trimmed, in upper case, against the engine's
// list. False for every other dialect.
bool AgentSystemSchema(Dialect d, std::string_view name);

// The text for logs: every literal value (number, string of any form) becomes
// *** ('***' for strings) and every comment one blank; names, keywords and
// punctuation stay, so the statement keeps its shape.
std::string MaskLiterals(Dialect d, std::string_view text);

// One parameter placeholder of a console text.
struct Param {
  std::string Text;   // as written: "$2", ":name", "?", "?3"
  std::string Name;   // without the sigil: "2", "name", "3"; empty for a plain "?"
  int64_t Start = 0;  // byte offset of its first byte
  int64_t End = 0;    // byte offset just after it
};

// The placeholders of a text in order ($1, :name, and ? in MySQL, MariaDB,
// SQLite and ClickHouse); never inside comments, strings or quoted names.
// Empty for MongoDB.
std::vector<Param> Params(Dialect d, std::string_view text);

// The text with the password of every "scheme://user:password@" replaced by
// ***. A text without "://" comes back unchanged without running the pattern.
std::string MaskURLCredentials(std::string_view text);

// The text with its secrets hidden: passwords after IDENTIFIED BY, PASSWORD
// and SET PASSWORD, Oracle's CONNECT user/password, password assignments in
// connection strings and URL credentials. When nothing is found the text
// comes back byte for byte, so callers compare to learn whether it changed.
std::string Redact(Dialect d, std::string_view text);

// A MongoDB string literal that DecodeMongoString cannot read: Msg refers to
// the byte offset Pos.
struct MongoStringError {
  int64_t Pos = 0;
  std::string Msg;
};

// A decoded MongoDB shell string literal.
struct MongoString {
  std::string Value;                     // the decoded bytes (UTF-8)
  int64_t End = 0;                       // the offset just after the closing quote
  std::optional<MongoStringError> Error;  // set when the literal cannot be read
};

// Decodes the string literal whose opening quote (", ' or `) is at offset
// open. Escapes: a backslash before 0 b f n r t v gives that control
// character, before u four hex digits a code point (surrogate pairs combined,
// a lone surrogate as U+FFFD), before x two hex digits a code point up to
// U+00FF, before any other character that character.
MongoString DecodeMongoString(std::string_view text, int64_t open);

}  // namespace keplo::sqlscan
