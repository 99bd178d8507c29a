// The dialect rules of SQL Server, Oracle and ClickHouse that run around the
// general classifier. SQL Server runs operating-system commands, remote
// queries and file loads from ordinary-looking statements and lets statements
// follow each other without a separator; Oracle runs PL/SQL blocks and has
// session, sequence and plan statements that write; ClickHouse changes data
// through ALTER and has its own read-only setting. The adapters keep these
// engines read-only by these classes alone, so a rule that turns a read into
// a write or an unknown is what keeps such a statement off a read-only
// connection.
#include <algorithm>
#include <iterator>

#include "sqlscan/classify.h"

namespace keplo::sqlscan {

namespace {

constexpr std::string_view kReasonLocks = "Locks the selected rows";
constexpr std::string_view kReasonSequence = "Advances a sequence";
constexpr std::string_view kReasonRoles = "Enables roles, which can allow writes";

// The words that start a SQL Server statement.
bool mssqlStatementWord(std::string_view w) {
  static constexpr std::string_view kWords[] = {
      "ADD",        "ALTER",    "BACKUP",    "BEGIN",       "BREAK",   "BULK",     "CHECKPOINT", "CLOSE",
      "COMMIT",     "CONTINUE", "CREATE",    "DBCC",        "DEALLOCATE", "DECLARE", "DELETE",  "DENY",
      "DROP",       "EXEC",     "EXECUTE",   "GOTO",        "GRANT",   "IF",       "INSERT",     "KILL",
      "MERGE",      "OPEN",     "PRINT",     "RAISERROR",   "READTEXT", "RECEIVE", "RECONFIGURE", "RESTORE",
      "RETURN",     "REVERT",   "REVOKE",    "ROLLBACK",    "SETUSER", "SHUTDOWN", "THROW",      "TRUNCATE",
      "UPDATE",     "UPDATETEXT", "USE",     "WAITFOR",     "WHILE",   "WRITETEXT"};
  static_assert(std::size(kWords) == 46 && std::is_sorted(std::begin(kWords), std::end(kWords)));
  return std::binary_search(std::begin(kWords), std::end(kWords), w);
}

}  // namespace

size_t topWord(toks t, size_t i, int depth, std::initializer_list<std::string_view> kws) {
  for (; i < t.size(); i++) {
    if (t[i].depth == depth && word(t, i, kws)) return i;
  }
  return std::string_view::npos;
}

bool linkedWord(toks t, std::string_view w) {
  for (const ctok& k : t) {
    if (k.kind == tokWord && k.up.size() > w.size() && k.up.starts_with(w) && k.up[w.size()] == '@') return true;
  }
  return false;
}

bool mssqlHiddenPair(toks t, size_t i) {
  if (i >= t.size() || t[i].kind != tokWord) return false;
  const std::string_view w = t[i].up;
  if (in(w, {"END", "GET", "MOVE"})) return word(t, i + 1, {"CONVERSATION"});
  if (w == "SAVE") return word(t, i + 1, {"TRAN", "TRANSACTION"});
  if (w == "SEND") return word(t, i + 1, {"ON"});
  if (w == "ENABLE" || w == "DISABLE") return word(t, i + 1, {"TRIGGER"});
  return false;
}

bool mssqlHidden(toks t) {
  size_t first = 0;
  while (punct(t, first, '(')) first++;
  if (first >= t.size()) return false;
  const int depth = t[first].depth;
  // Words after the parentheses that close around the first statement are
  // tested too: in "(SELECT 1) RECEIVE ... FROM q" the second statement
  // stands shallower than the first.
  for (size_t i = first + 1; i < t.size(); i++) {
    if (t[i].depth > depth || t[i].kind != tokWord) continue;
    if (mssqlStatementWord(t[i].up) || mssqlHiddenPair(t, i)) return true;
  }
  return false;
}

bool nextValueFor(toks t) {
  for (size_t i = 0; i + 2 < t.size(); i++) {
    if (word(t, i, {"NEXT"}) && word(t, i + 1, {"VALUE"}) && word(t, i + 2, {"FOR"})) return true;
  }
  return false;
}

bool alterSessionHarmless(toks t, size_t i) {
  if (!word(t, i, {"SET"}) || i + 1 >= t.size()) return false;
  bool any = false;
  for (size_t j = i + 1; j < t.size(); j++) {
    if (t[j].kind == tokIdent) return false;
    if (t[j].kind != tokWord || !punct(t, j + 1, '=')) continue;
    const std::string_view name = t[j].up;
    if (!name.starts_with("NLS_") && !name.starts_with("OPTIMIZER_") &&
        !in(name, {"CURRENT_SCHEMA", "TIME_ZONE", "STATISTICS_LEVEL"})) {
      return false;
    }
    any = true;
  }
  return any;
}

bool classifyMSSQL(toks t, size_t k, int depth, std::string_view verb, Stmt* out) {
  if (anyWord(t, {"XP_CMDSHELL"})) {
    *out = result(Kind::KindDestructive, verb, {}, "Runs an operating system command on the database server");
    return true;
  }
  if (anyWord(t, {"OPENROWSET", "OPENDATASOURCE", "OPENQUERY"})) {
    *out = result(Kind::KindDestructive, verb, {}, "Reads or writes another server or a file through the database server");
    return true;
  }
  if (verb == "BULK" && word(t, k + 1, {"INSERT"})) {
    *out = result(Kind::KindDestructive, "BULK INSERT", name(t, k + 2), "Loads a file from the database server");
    return true;
  }
  if (verb == "DENY") {
    *out = result(Kind::KindDestructive, verb, {}, kReasonPrivileges);
    return true;
  }
  if (verb == "BEGIN") {
    if (word(t, k + 1, {"TRAN", "TRANSACTION", "DISTRIBUTED"})) {
      *out = result(Kind::KindRead, "BEGIN");
      return true;
    }
    // BEGIN TRY and a bare BEGIN: the statement inside decides. Each BEGIN
    // nests one classification, which the nesting cap bounds.
    const size_t rest = skip(t, k + 1, {"TRY", "CATCH"});
    if (rest < t.size()) {
      *out = classifyToks(Dialect::MSSQL, t.subspan(rest));
    } else {
      *out = result(Kind::KindUnknown, "BEGIN", {}, "Opens a block whose effect is unknown, treated as a write");
    }
    return true;
  }
  if (verb == "SELECT") {
    // SELECT ... INTO creates and fills a table.
    if (size_t into = topWord(t, k + 1, depth, {"INTO"}); into != std::string_view::npos) {
      *out = result(Kind::KindWrite, "SELECT", name(t, into + 1));
      return true;
    }
  }
  return false;
}

void afterMSSQL(toks t, Stmt* read) {
  if (mssqlHidden(t)) {
    *read = result(Kind::KindUnknown, read->Verb, {}, "Several statements without a separator, treated as a write");
  } else if (anyWord(t, {"UPDLOCK", "XLOCK", "TABLOCKX", "HOLDLOCK"})) {
    *read = result(Kind::KindWrite, read->Verb, {}, kReasonLocks);
  } else if (nextValueFor(t)) {
    *read = result(Kind::KindWrite, read->Verb, {}, kReasonSequence);
  }
}

bool classifyOracle(toks t, size_t k, int depth, std::string_view verb, Stmt* out) {
  const size_t w1 = k + 1;
  auto decide = [&](Kind kind, std::string_view reason) {
    *out = result(kind, verb, {}, reason);
    return true;
  };
  if (verb == "SET" && word(t, w1, {"ROLE"})) return decide(Kind::KindWrite, kReasonRoles);
  if (verb == "WITH" && word(t, w1, {"FUNCTION", "PROCEDURE"}) && !word(t, w1 + 1, {"AS"})) {
    return decide(Kind::KindUnknown, "Runs inline PL/SQL whose effect is unknown, treated as a write");
  }
  if (verb == "ALTER" && word(t, w1, {"SESSION"})) {
    if (alterSessionHarmless(t, w1 + 1)) return decide(Kind::KindRead, {});
    return decide(Kind::KindUnknown, "Changes a session setting that is not known to be harmless, treated as a write");
  }
  if (verb == "BEGIN" || verb == "DECLARE") {
    return decide(Kind::KindUnknown, "Runs a PL/SQL block whose effect is unknown, treated as a write");
  }
  if (verb == "PURGE") return decide(Kind::KindDestructive, "Permanently removes dropped objects");
  if ((verb == "COMMIT" || verb == "ROLLBACK") && word(t, w1, {"FORCE"})) {
    return decide(Kind::KindWrite, "Resolves an in-doubt distributed transaction");
  }
  if (verb == "SELECT") {
    for (size_t i = topWord(t, w1, depth, {"FOR"}); i != std::string_view::npos; i = topWord(t, i + 1, depth, {"FOR"})) {
      if (word(t, i + 1, {"UPDATE"})) return decide(Kind::KindWrite, kReasonLocks);
    }
  }
  if (verb == "EXPLAIN") return decide(Kind::KindWrite, "Writes the plan to PLAN_TABLE");
  return false;
}

void afterOracle(toks t, Stmt* read) {
  if (anyWord(t, {"NEXTVAL"}) || linkedWord(t, "NEXTVAL")) {
    *read = result(Kind::KindWrite, read->Verb, {}, kReasonSequence);
    return;
  }
  for (const ctok& k : t) {
    if (k.kind == tokString && altQuoteOpen(k.text)) {
      *read = result(Kind::KindUnknown, read->Verb, {}, "Has a quoted literal that never closes, treated as a write");
      return;
    }
  }
}

bool classifyClickHouse(toks t, size_t k, int depth, std::string_view verb, Stmt* out) {
  if (verb == "SET") {
    if (word(t, k + 1, {"ROLE"})) {
      *out = result(Kind::KindWrite, verb, {}, kReasonRoles);
      return true;
    }
    if (anyWord(t, {"READONLY"})) {
      *out = result(Kind::KindRead, verb);
      out->ReadOnlyEscape = true;
      return true;
    }
    return false;
  }
  if (verb == "MOVE" || verb == "SYSTEM") {
    *out = result(Kind::KindWrite, verb);
    return true;
  }
  if (verb == "ALTER") {
    const std::string object = ddlObject(t, k + 1).name;
    if (topWord(t, k + 1, depth, {"DROP"}) != std::string_view::npos) {
      *out = result(Kind::KindDestructive, verb, object, "Drops part of " + orIt(object, "an object"));
      return true;
    }
    const size_t change = topWord(t, k + 1, depth, {"UPDATE", "DELETE"});
    if (change == std::string_view::npos) return false;
    const size_t where = topWord(t, change + 1, depth, {"WHERE"});
    if (where == std::string_view::npos || tautology(t, where + 1, depth)) {
      const std::string reason = std::string(t[change].up == "UPDATE" ? "Updates" : "Deletes") + " all rows of " +
                                 orIt(object, "the table");
      *out = result(Kind::KindDestructive, verb, object, reason);
    } else {
      *out = result(Kind::KindWrite, verb, object);
    }
    return true;
  }
  if (verb == "SELECT") {
    for (size_t i = topWord(t, k + 1, depth, {"INTO"}); i != std::string_view::npos;
         i = topWord(t, i + 1, depth, {"INTO"})) {
      if (word(t, i + 1, {"OUTFILE"})) {
        *out = result(Kind::KindWrite, "SELECT");
        out->ReadOnlyEscape = true;
        return true;
      }
    }
    return false;
  }
  if (verb == "EXISTS") {
    *out = result(Kind::KindRead, verb, name(t, skip(t, k + 1, {"TABLE", "DICTIONARY", "VIEW", "DATABASE", "TEMPORARY"})));
    return true;
  }
  if (verb == "INSERT") {
    const size_t i = skip(t, k + 1, {"INTO"});
    if (word(t, i, {"FUNCTION"})) {
      *out = result(Kind::KindWrite, verb, name(t, i + 1), "Writes through a table function");
    } else {
      *out = result(Kind::KindWrite, verb, name(t, skip(t, i, {"TABLE"})));
    }
    return true;
  }
  return false;
}

}  // namespace keplo::sqlscan
