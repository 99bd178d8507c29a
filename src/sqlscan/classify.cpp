// The statement classifier: keyword rules over one statement's tokens.
#include <algorithm>
#include <initializer_list>

#include "sqlscan/classify.h"

#include "base/text.h"

namespace keplo::sqlscan {

bool in(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// The token at i exists and is a word equal to one of kws.
bool word(toks t, size_t i, std::initializer_list<std::string_view> kws) {
  return i < t.size() && t[i].kind == tokWord && in(t[i].up, kws);
}

// The token at i exists and is exactly the one byte c.
bool punct(toks t, size_t i, char c) { return i < t.size() && t[i].text.size() == 1 && t[i].text[0] == c; }

// The first position from i whose token is not a word of kws.
size_t skip(toks t, size_t i, std::initializer_list<std::string_view> kws) {
  while (word(t, i, kws)) i++;
  return i;
}

std::string_view text(toks t, size_t i) { return i < t.size() ? t[i].text : std::string_view(); }

Stmt result(Kind kind, std::string_view verb, std::string object, std::string_view reason) {
  Stmt s;
  s.Kind = kind;
  s.Verb = std::string(verb);
  s.Object = std::move(object);
  s.Reason = std::string(reason);
  return s;
}

std::string orIt(const std::string& s, std::string_view fallback) { return s.empty() ? std::string(fallback) : s; }

namespace {

// One part of a name at i, or false.
bool namePart(toks t, size_t i, std::string* out) {
  if (i >= t.size()) return false;
  const ctok& k = t[i];
  if (k.kind == tokWord && !k.text.starts_with('@')) {
    *out = std::string(k.text);
    return true;
  }
  if (k.kind == tokIdent || k.kind == tokString) {
    *out = unquote(k.text);
    return true;
  }
  return false;
}

}  // namespace

std::string name(toks t, size_t i) {
  std::string out;
  if (!namePart(t, i, &out)) return {};
  while (punct(t, i + 1, '.') && t[i + 1].start == t[i].end && i + 2 < t.size()) {
    size_t k = i + 2;
    if (punct(t, k, '*')) {
      out += ".*";
      break;
    }
    std::string part;
    if (!namePart(t, k, &part)) break;
    out += '.';
    out += part;
    i = k;
  }
  return out;
}

const std::initializer_list<std::string_view> kReadVerbs = {
    "VALUES",  "TABLE",      "SHOW",     "HELP",     "USE",    "FETCH",    "MOVE",      "CLOSE",
    "DECLARE", "DEALLOCATE", "LISTEN",   "UNLISTEN", "COMMIT", "ROLLBACK", "SAVEPOINT", "RELEASE",
    "END",     "ABORT",      "CHECKSUM", "CHECK",    "UNLOCK", "HANDLER",  "XA",        "WAIT"};

const std::initializer_list<std::string_view> kWriteVerbs = {
    "INSERT", "REPLACE",    "UPSERT",  "MERGE",    "LOAD",    "LOCK",  "VACUUM", "REINDEX", "CLUSTER",   "OPTIMIZE",
    "REPAIR", "CHECKPOINT", "REFRESH", "NOTIFY",   "KILL",    "FLUSH", "PURGE",  "INSTALL", "UNINSTALL", "ATTACH",
    "DETACH", "IMPORT",     "CACHE",   "SHUTDOWN", "RESTART", "STOP",  "CHANGE", "BINLOG",  "REASSIGN"};

const std::initializer_list<std::string_view> kObjectTypes = {
    "TABLE",      "VIEW",    "INDEX",      "DATABASE",    "SCHEMA",       "USER",       "ROLE",     "FUNCTION",
    "PROCEDURE",  "TRIGGER", "SEQUENCE",   "TYPE",        "EXTENSION",    "EVENT",      "DOMAIN",   "SERVER",
    "POLICY",     "RULE",    "COLLATION",  "PUBLICATION", "SUBSCRIPTION", "TABLESPACE", "OPERATOR", "LANGUAGE",
    "STATISTICS", "CAST",    "CONVERSION", "GROUP",       "COLUMN",       "PACKAGE",    "SYNONYM",  "LOGIN"};

const std::initializer_list<std::string_view> kExplainVerbs = {"SELECT",  "INSERT", "UPDATE",  "DELETE",
                                                               "REPLACE", "WITH",   "VALUES",  "TABLE",
                                                               "MERGE",   "CREATE", "EXECUTE", "DECLARE"};

const std::initializer_list<std::string_view> kReadOnlySettings = {"tx_read_only", "transaction_read_only",
                                                                   "default_transaction_read_only"};

bool readOnlySetting(toks t, size_t i) {
  for (; i < t.size(); i++) {
    const ctok& k = t[i];
    if (k.kind != tokWord && k.kind != tokIdent && k.kind != tokString) continue;
    std::string_view s = k.text;
    auto strip = [](char c) { return c == '@' || c == '`' || c == '"' || c == '\''; };
    while (!s.empty() && strip(s.front())) s.remove_prefix(1);
    while (!s.empty() && strip(s.back())) s.remove_suffix(1);
    std::string lower = ToLowerASCII(s);
    std::string_view last = lower;
    if (size_t dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(dot + 1);
    if (in(last, kReadOnlySettings)) return true;
  }
  return false;
}

bool readWrite(toks t, size_t i) {
  for (; i < t.size(); i++) {
    if (word(t, i, {"READ"}) && word(t, i + 1, {"WRITE"})) return true;
  }
  return false;
}

ddlName ddlObject(toks t, size_t i) {
  i = skip(t, i, {"ON"});
  for (size_t j = i; j < t.size() && j < i + 12; j++) {
    if (t[j].kind != tokWord || !in(t[j].up, kObjectTypes)) continue;
    ddlName out{std::string(t[j].up), {}};
    if (t[j].up == "INDEX" && word(t, j + 1, {"ON"})) {
      out.name = name(t, j + 2);
    } else {
      out.name = name(t, skip(t, j + 1, {"IF", "NOT", "EXISTS", "CONCURRENTLY", "ONLY", "BODY"}));
    }
    return out;
  }
  return {};
}

bool tautology(toks t, size_t i, int depth) {
  std::string s;
  for (; i < t.size(); i++) {
    if (t[i].depth == depth && word(t, i, {"RETURNING", "ORDER", "LIMIT"})) break;
    s += ToUpper(t[i].text);
  }
  std::string_view v = s;
  while (v.size() > 2 && v.front() == '(' && v.back() == ')') v = v.substr(1, v.size() - 2);
  if (v == "1" || v == "TRUE" || v == "NOTFALSE") return true;
  std::string e;
  for (size_t k = 0; k < v.size(); k++) {
    if (v[k] == '=' && k + 1 < v.size() && v[k + 1] == '=') {
      e += '=';
      k++;
    } else {
      e += v[k];
    }
  }
  size_t eq = e.find('=');
  if (eq == std::string::npos) return false;
  std::string_view left = std::string_view(e).substr(0, eq), right = std::string_view(e).substr(eq + 1);
  if (left.empty() || left != right) return false;
  if (left.front() == '\'') return true;
  return std::all_of(left.begin(), left.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; });
}

bool intoFile(toks t) {
  for (size_t i = 0; i < t.size(); i++) {
    if (!word(t, i, {"INTO"})) continue;
    size_t examined = word(t, i + 1, {"CHARACTER"}) && word(t, i + 2, {"SET"}) ? i + 4 : i + 1;
    if (word(t, examined, {"OUTFILE", "DUMPFILE"})) return true;
  }
  return false;
}

namespace {

Stmt classifyUpdateDelete(toks t, size_t k, int depth) {
  const std::string_view verb = t[k].up;
  size_t i;
  if (verb == "UPDATE") {
    i = skip(t, k + 1, {"LOW_PRIORITY", "IGNORE", "ONLY", "OR", "ROLLBACK", "ABORT", "REPLACE", "FAIL"});
  } else {
    i = skip(t, k + 1, {"LOW_PRIORITY", "QUICK", "IGNORE"});
    i = skip(t, i, {"FROM", "ONLY"});
  }
  std::string object = name(t, i);
  size_t where = t.size();
  for (size_t j = k + 1; j < t.size(); j++) {
    if (t[j].depth == depth && word(t, j, {"WHERE"})) {
      where = j;
      break;
    }
  }
  if (where == t.size() || tautology(t, where + 1, depth)) {
    std::string reason =
        std::string(verb == "UPDATE" ? "Updates" : "Deletes") + " all rows of " + orIt(object, "the table");
    return result(Kind::KindDestructive, verb, object, reason);
  }
  return result(Kind::KindWrite, verb, object);
}

Stmt classifySelect(Dialect d, toks t, size_t k, int depth) {
  Stmt r = result(Kind::KindRead, "SELECT");
  bool set_config = false;
  for (size_t i = k + 1; i < t.size(); i++) {
    if (word(t, i, {"SET_CONFIG"})) set_config = true;
    if (t[i].depth != depth || !word(t, i, {"INTO"})) continue;
    size_t examined = i + 1;
    if (word(t, i + 1, {"CHARACTER"}) && word(t, i + 2, {"SET"})) examined = i + 4;
    if (word(t, examined, {"OUTFILE", "DUMPFILE"})) {
      r.Kind = Kind::KindWrite;
    } else if (!text(t, i + 1).starts_with('@') && text(t, i + 1) != ":" &&
               (d == Dialect::Generic || d == Dialect::Postgres)) {
      r.Kind = Kind::KindDDL;
      r.Object = name(t, skip(t, i + 1, {"TEMPORARY", "TEMP", "UNLOGGED", "TABLE"}));
    }
  }
  r.ReadOnlyEscape = set_config && readOnlySetting(t, k + 1);
  return r;
}

Stmt classifyExplain(Dialect d, toks t, size_t k, int depth) {
  bool run = false;
  size_t p = k + 1;
  if (punct(t, p, '(')) {
    p++;
    for (; p < t.size() && t[p].depth > depth; p++) {
      if (word(t, p, {"ANALYZE", "ANALYSE"}) && !word(t, p + 1, {"FALSE", "OFF", "0"})) run = true;
    }
  }
  while (p < t.size()) {
    if (word(t, p, {"ANALYZE", "ANALYSE"})) {
      run = true;
      p++;
    } else if (word(t, p, {"VERBOSE", "EXTENDED", "PARTITIONS", "QUERY", "PLAN"})) {
      p++;
    } else if (word(t, p, {"FORMAT"})) {
      p++;
      if (punct(t, p, '=')) p++;
      p++;
    } else {
      break;
    }
  }
  if (p < t.size() && word(t, p, kExplainVerbs)) {
    Stmt inner = classifyToks(d, t.subspan(p));
    if (run && d != Dialect::SQLite) return inner;
    return result(Kind::KindRead, "EXPLAIN", inner.Object);
  }
  if (run && d != Dialect::SQLite && p < t.size()) return classifyToks(d, t.subspan(p));
  return result(Kind::KindRead, t[k].up, name(t, p));
}

Stmt classifyAnalyze(Dialect d, toks t, size_t k, int depth) {
  size_t p = k + 1;
  if (punct(t, p, '(')) {
    p++;
    while (p < t.size() && t[p].depth > depth) p++;
  }
  while (p < t.size()) {
    if (word(t, p, {"FORMAT"})) {
      p++;
      if (punct(t, p, '=')) p++;
      p++;
    } else if (word(t, p, {"VERBOSE", "LOCAL", "NO_WRITE_TO_BINLOG"})) {
      p++;
    } else {
      break;
    }
  }
  if (word(t, p, kExplainVerbs) && t[p].up != "TABLE") return classifyToks(d, t.subspan(p));
  return result(Kind::KindWrite, "ANALYZE", name(t, skip(t, p, {"TABLE"})));
}

Stmt classifyWith(Dialect d, toks t, size_t k, int depth) {
  size_t i = skip(t, k + 1, {"RECURSIVE"});
  bool have_body = false;
  Stmt body;
  for (; i < t.size(); i++) {
    if (t[i].depth != depth) continue;
    if (punct(t, i, '(')) {
      size_t j = i + 1;
      while (punct(t, j, '(')) j++;
      if (!word(t, j, {"INSERT", "UPDATE", "DELETE", "MERGE"})) continue;
      size_t end = i + 1;
      while (end < t.size() && t[end].depth > depth) end++;
      // end is the first token at depth or less; drop the closing parentheses deeper than depth.
      size_t last = end;
      while (last > j && punct(t, last - 1, ')') && t[last - 1].depth > depth) last--;
      Stmt s = classifyToks(d, t.subspan(j, last - j));
      if (!have_body || rank(s.Kind) > rank(body.Kind)) {
        body = std::move(s);
        have_body = true;
      }
      continue;
    }
    if (word(t, i, {"SELECT", "INSERT", "UPDATE", "DELETE", "MERGE", "VALUES", "TABLE", "REPLACE"})) {
      Stmt main = classifyToks(d, t.subspan(i));
      if (have_body && rank(body.Kind) > rank(main.Kind)) return body;
      return main;
    }
  }
  if (have_body) return body;
  return result(Kind::KindUnknown, "WITH", {}, kReasonUnknown);
}

Stmt classifySet(toks t, size_t k) {
  Stmt r = result(Kind::KindRead, "SET");
  if (word(t, k + 1, {"DEFAULT"}) && word(t, k + 2, {"ROLE"})) {
    return result(Kind::KindDestructive, "SET", {}, kReasonPrivileges);
  }
  if (word(t, k + 1, {"PASSWORD", "GLOBAL", "PERSIST", "PERSIST_ONLY"})) r.Kind = Kind::KindWrite;
  for (size_t i = k + 1; i < t.size(); i++) {
    if (t[i].kind == tokWord && t[i].up.starts_with("@@GLOBAL")) r.Kind = Kind::KindWrite;
  }
  if (word(t, k + 1, {"SESSION"}) && word(t, k + 2, {"CHARACTERISTICS"})) {
    r.ReadOnlyEscape = true;
  } else {
    size_t i = skip(t, k + 1, {"GLOBAL", "SESSION", "LOCAL", "PERSIST", "PERSIST_ONLY"});
    if (word(t, i, {"TRANSACTION"}) && readWrite(t, i + 1)) {
      r.ReadOnlyEscape = true;
    } else {
      r.ReadOnlyEscape = readOnlySetting(t, k + 1);
    }
  }
  return r;
}

Stmt classifyPragma(toks t, size_t k) {
  size_t i = k + 1;
  std::string pragma;
  while (i < t.size() && (t[i].kind == tokWord || t[i].kind == tokIdent || punct(t, i, '.'))) {
    if (t[i].kind == tokWord)
      pragma = ToLowerASCII(t[i].text);
    else if (t[i].kind == tokIdent)
      pragma = ToLowerASCII(unquote(t[i].text));
    else
      pragma.clear();
    i++;
  }
  static const std::initializer_list<std::string_view> kReadable = {
      "table_info",  "table_xinfo",      "table_list",        "index_list",      "index_info",
      "index_xinfo", "foreign_key_list", "foreign_key_check", "integrity_check", "quick_check"};
  Stmt r = result(Kind::KindRead, "PRAGMA");
  if (punct(t, i, '=')) {
    r.Kind = Kind::KindWrite;
  } else if (punct(t, i, '(')) {
    r.Kind = in(pragma, kReadable) ? Kind::KindRead : Kind::KindWrite;
  } else if (in(pragma, {"incremental_vacuum", "wal_checkpoint", "optimize"})) {
    // These act when called bare: they free pages, copy the write-ahead log
    // into the database, or gather statistics into it.
    r.Kind = Kind::KindWrite;
  }
  r.ReadOnlyEscape = pragma == "query_only";
  return r;
}

Stmt classifyCopy(Dialect d, toks t, size_t k, int depth) {
  std::string object = punct(t, k + 1, '(') ? std::string() : name(t, k + 1);
  Stmt r = result(Kind::KindRead, "COPY", object);
  if (punct(t, k + 1, '(')) {
    size_t end = k + 2;
    while (end < t.size() && t[end].depth > depth) end++;
    size_t last = end;
    if (last > k + 2 && punct(t, last - 1, ')') && t[last - 1].depth == depth + 1) last--;
    Stmt q = classifyToks(d, t.subspan(k + 2, last - (k + 2)));
    if (q.Kind != Kind::KindRead) r = result(q.Kind, "COPY", q.Object, q.Reason);
  }
  // PROGRAM runs a program on the server whether it feeds or takes the rows,
  // so it decides before FROM and TO do.
  for (size_t i = k + 1; i < t.size(); i++) {
    if (t[i].depth == depth && word(t, i, {"PROGRAM"})) {
      return result(Kind::KindDestructive, "COPY", object, "Runs a program on the database server");
    }
  }
  for (size_t i = k + 1; i < t.size(); i++) {
    if (t[i].depth != depth) continue;
    if (word(t, i, {"FROM"})) return result(Kind::KindWrite, "COPY", object);
    if (word(t, i, {"TO"}) && i + 1 < t.size() && t[i + 1].kind == tokString) {
      return result(Kind::KindWrite, "COPY", object, "Writes a file on the database server");
    }
  }
  return r;
}

// MySQL and MariaDB RESET forms; false when none of them is met.
bool classifyMySQLReset(toks t, size_t k, Stmt* out) {
  bool decided = false;
  for (size_t i = k + 1; i < t.size(); i++) {
    if (word(t, i, {"MASTER"}) || (word(t, i, {"BINARY"}) && word(t, i + 1, {"LOGS"}))) {
      *out = result(Kind::KindDestructive, "RESET", {}, "Deletes the binary logs");
      return true;
    }
    if (word(t, i, {"SLAVE", "REPLICA"})) {
      bool all = false;
      for (size_t j = i; j < t.size() && !all; j++) all = word(t, j, {"ALL"});
      *out = result(Kind::KindDestructive, "RESET", {},
                    all ? "Removes the replication setup" : "Resets the replication state");
      decided = true;
    } else if (word(t, i, {"PERSIST"}) || (word(t, i, {"QUERY"}) && word(t, i + 1, {"CACHE"}))) {
      if (!decided) *out = result(Kind::KindWrite, "RESET");
      decided = true;
    }
  }
  return decided;
}

Stmt classifyOne(Dialect d, toks t) {
  size_t k = 0;
  while (punct(t, k, '(')) k++;
  if (k >= t.size() || t[k].kind != tokWord) return result(Kind::KindUnknown, {}, {}, kReasonUnknown);
  const std::string_view verb = t[k].up;
  int depth = t[k].depth;
  Stmt own;
  if ((d == Dialect::MSSQL && classifyMSSQL(t, k, depth, verb, &own)) ||
      (d == Dialect::Oracle && classifyOracle(t, k, depth, verb, &own)) ||
      (d == Dialect::ClickHouse && classifyClickHouse(t, k, depth, verb, &own))) {
    return own;
  }
  if (verb == "SELECT") return classifySelect(d, t, k, depth);
  if (in(verb, {"INSERT", "UPSERT", "REPLACE"})) {
    size_t i = skip(t, k + 1,
                    {"LOW_PRIORITY", "DELAYED", "HIGH_PRIORITY", "IGNORE", "INTO", "OR", "REPLACE", "ROLLBACK", "ABORT",
                     "FAIL", "OVERWRITE", "TABLE"});
    return result(Kind::KindWrite, verb, name(t, i));
  }
  if (verb == "MERGE") return result(Kind::KindWrite, verb, name(t, skip(t, k + 1, {"INTO"})));
  if (verb == "LOAD") {
    for (size_t i = k + 2; i < t.size(); i++) {
      if (word(t, i, {"TABLE"}) && word(t, i - 1, {"INTO"})) return result(Kind::KindWrite, verb, name(t, i + 1));
    }
    return result(Kind::KindWrite, verb);
  }
  if (verb == "UPDATE" || verb == "DELETE") return classifyUpdateDelete(t, k, depth);
  if (verb == "WITH") return classifyWith(d, t, k, depth);
  if (in(verb, {"EXPLAIN", "DESC", "DESCRIBE"})) return classifyExplain(d, t, k, depth);
  if (verb == "ANALYZE" || verb == "ANALYSE") return classifyAnalyze(d, t, k, depth);
  if (in(verb, {"CREATE", "RENAME", "COMMENT", "SECURITY"})) {
    return result(Kind::KindDDL, verb, ddlObject(t, k + 1).name);
  }
  if (verb == "ALTER") {
    std::string object = ddlObject(t, k + 1).name;
    for (size_t i = k + 1; i < t.size(); i++) {
      if (t[i].depth == depth && word(t, i, {"DROP"})) {
        return result(Kind::KindDestructive, verb, object, "Drops part of " + orIt(object, "an object"));
      }
    }
    return result(Kind::KindDDL, verb, object);
  }
  if (verb == "DROP") {
    ddlName obj = ddlObject(t, k + 1);
    std::string reason = "Drops";
    // Fields gives views into its argument: the joined text must outlive them.
    const std::string words = ToLowerASCII(obj.type) + " " + obj.name;
    for (std::string_view f : Fields(words)) {
      reason += ' ';
      reason += f;
    }
    int commas = 0;
    for (size_t i = k + 1; i < t.size(); i++) {
      if (t[i].depth == depth && punct(t, i, ',')) commas++;
    }
    if (commas >= 1 && !obj.name.empty()) reason += " and " + std::to_string(commas) + " more";
    return result(Kind::KindDestructive, verb, obj.name, reason);
  }
  if (verb == "TRUNCATE") {
    std::string object = name(t, skip(t, k + 1, {"TABLE", "ONLY"}));
    return result(Kind::KindDestructive, verb, object, "Deletes all rows of " + orIt(object, "the table"));
  }
  if (verb == "GRANT" || verb == "REVOKE") return result(Kind::KindDestructive, verb, {}, kReasonPrivileges);
  if (in(verb, {"DO", "CALL", "EXEC", "EXECUTE", "PREPARE"})) return result(Kind::KindUnknown, verb, {}, kReasonCode);
  if (verb == "BEGIN" && word(t, k + 1, {"NOT"}) && word(t, k + 2, {"ATOMIC"})) {
    return result(Kind::KindUnknown, verb, {}, kReasonCode);
  }
  if (verb == "SET") return classifySet(t, k);
  if (verb == "START") {
    if (word(t, k + 1, {"TRANSACTION"})) {
      Stmt r = result(Kind::KindRead, verb);
      r.ReadOnlyEscape = readWrite(t, k + 2);
      return r;
    }
    return result(Kind::KindWrite, verb);
  }
  if (verb == "BEGIN") {
    Stmt r = result(Kind::KindRead, verb);
    r.ReadOnlyEscape = readWrite(t, k + 1);
    return r;
  }
  if (verb == "DISCARD") {
    Stmt r = result(Kind::KindRead, verb);
    r.ReadOnlyEscape = word(t, k + 1, {"ALL"});
    return r;
  }
  if (verb == "RESET") {
    if ((d == Dialect::MySQL || d == Dialect::MariaDB) && classifyMySQLReset(t, k, &own)) return own;
    Stmt r = result(Kind::KindRead, verb);
    r.ReadOnlyEscape = word(t, k + 1, {"ALL"}) || readOnlySetting(t, k + 1);
    return r;
  }
  if (verb == "PRAGMA") return classifyPragma(t, k);
  if (verb == "COPY") return classifyCopy(d, t, k, depth);
  if (in(verb, kReadVerbs)) return result(Kind::KindRead, verb);
  if (in(verb, kWriteVerbs)) return result(Kind::KindWrite, verb);
  return result(Kind::KindUnknown, verb, {}, kReasonUnknown);
}

}  // namespace

bool anyWord(toks t, std::initializer_list<std::string_view> kws) {
  for (const ctok& k : t) {
    if (k.kind == tokWord && in(k.up, kws)) return true;
    if (k.kind == tokIdent && in(ToUpper(unquote(k.text)), kws)) return true;
  }
  return false;
}

Stmt classifyToks(Dialect d, toks t) {
  // Nested classification re-enters here; past the cap the text is unknown.
  thread_local int nesting = 0;
  if (nesting >= kMaxNesting) return result(Kind::KindUnknown, {}, {}, kReasonUnknown);
  nesting++;
  struct leave {
    ~leave() { nesting--; }
  } guard;
  Stmt r = classifyOne(d, t);
  if (d == Dialect::ClickHouse && anyWord(t, {"READONLY"})) r.ReadOnlyEscape = true;
  if ((d == Dialect::Generic || d == Dialect::Postgres) && anyWord(t, {"SET_CONFIG"}) && readOnlySetting(t, 0)) {
    r.ReadOnlyEscape = true;
  }
  if ((d == Dialect::MySQL || d == Dialect::MariaDB) && r.Kind == Kind::KindRead &&
      in(r.Verb, {"SELECT", "TABLE", "VALUES"}) && intoFile(t)) {
    r.Kind = Kind::KindWrite;
  }
  if (d == Dialect::Oracle && r.Kind == Kind::KindRead) afterOracle(t, &r);
  if (d == Dialect::MSSQL && r.Kind == Kind::KindRead) afterMSSQL(t, &r);
  return r;
}

}  // namespace keplo::sqlscan
