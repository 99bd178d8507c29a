// The agent statement gate: the rules shared by every dialect and the deny
// lists of PostgreSQL, MySQL, MariaDB and SQLite; SQL Server, Oracle and
// ClickHouse add their own rules and run plan (agent_k3*.cpp). The steps run
// in order and the first refusal wins.
#include <utf8proc.h>

#include <string>
#include <unordered_set>

#include "base/text.h"
#include "sqlscan/agent_k3.h"
#include "sqlscan/classify.h"
#include "sqlscan/sqlscan.h"

namespace keplo::sqlscan {

namespace {

struct agentName {
  std::string_view name;  // upper-case glob
  bool write;
};

struct agentDenyList {
  std::vector<agentName> funcs;
  std::unordered_set<std::string_view> relations;
  std::unordered_set<std::string_view> schemas;
};

const agentDenyList& agentDenyPostgres() {
  static const agentDenyList list{
      {
          {"TS_STAT", false},
          {"TS_REWRITE", false},
          {"QUERY_TO_*", false},
          {"CURSOR_TO_XML*", false},
          {"DBLINK*", true},
          {"PG_BACKGROUND_*", true},
          {"*ADVISORY*", true},
          {"PG_TERMINATE_BACKEND", true},
          {"PG_CANCEL_BACKEND", true},
          {"PG_RELOAD_CONF", true},
          {"PG_ROTATE_LOGFILE", true},
          {"PG_STAT_RESET*", true},
          {"PG_LOG_BACKEND_MEMORY_CONTEXTS", true},
          {"SET_CONFIG", true},
          {"NEXTVAL", true},
          {"SETVAL", true},
          {"PG_NOTIFY", true},
          {"PG_PROMOTE", true},
          {"PG_SWITCH_WAL", true},
          {"PG_CREATE_*", true},
          {"PG_DROP_*", true},
          {"PG_REPLICATION_*", true},
          {"PG_LOGICAL_*", true},
          {"PG_BACKUP_*", true},
          {"PG_START_BACKUP", true},
          {"PG_STOP_BACKUP", true},
          {"PG_COPY_*_REPLICATION_SLOT", true},
          {"PG_*WAL*", false},
          {"PG_*REPLICATION*", false},
          {"PG_*SLOT*", false},
          {"PG_FILE_*", true},
          {"LO_*", true},
          {"LOWRITE", true},
          {"LOREAD", true},
          {"LOCREAT", true},
          {"LOOPEN", true},
          {"LOCLOSE", true},
          {"LOSEEK", true},
          {"LOTELL", true},
          {"LOUNLINK", true},
          {"LOTRUNCATE", true},
          {"PG_READ_*", false},
          {"PG_LS_*", false},
          {"PG_STAT_FILE", false},
          {"PG_SLEEP*", false},
          {"HTTP*", false},
          {"PG_STAT_GET_*", false},
          {"PG_SHOW_ALL_*", false},
      },
      {"PG_AUTHID", "PG_SHADOW", "PG_USER_MAPPINGS", "PG_STAT_ACTIVITY", "PG_STAT_STATEMENTS", "PG_HBA_FILE_RULES",
       "PG_FILE_SETTINGS", "PG_SETTINGS", "PG_REPLICATION_SLOTS", "PG_STAT_REPLICATION"},
      {"CRON"},
  };
  return list;
}

const agentDenyList& agentDenyMySQL() {
  static const agentDenyList list{
      {
          {"GET_LOCK", true},
          {"RELEASE_*LOCK*", true},
          {"LOAD_FILE", false},
          {"SLEEP", false},
          {"BENCHMARK", false},
          {"SYS_EXEC", true},
          {"SYS_EVAL", true},
          {"NEXTVAL", true},
          {"SETVAL", true},
          {"LASTVAL", false},
          {"*_POS_WAIT", false},
          {"WAIT_FOR_EXECUTED_GTID_SET", false},
          {"WAIT_UNTIL_SQL_THREAD_AFTER_GTIDS", false},
          {"MASTER_GTID_WAIT", false},
          {"SOURCE_GTID_WAIT", false},
      },
      {"PROCESSLIST", "INNODB_TRX", "INNODB_LOCKS", "INNODB_LOCK_WAITS", "DATA_LOCKS", "DATA_LOCK_WAITS"},
      {"MYSQL", "PERFORMANCE_SCHEMA", "SYS"},
  };
  return list;
}

const agentDenyList& agentDenySQLite() {
  static const agentDenyList list{
      {
          {"LOAD_EXTENSION", true},
          {"READFILE", false},
          {"WRITEFILE", true},
          {"ZEROBLOB", false},
          {"RANDOMBLOB", false},
      },
      {},
      {},
  };
  return list;
}

const agentDenyList* agentDeny(Dialect d) {
  switch (d) {
    case Dialect::Postgres:
      return &agentDenyPostgres();
    case Dialect::MySQL:
    case Dialect::MariaDB:
      return &agentDenyMySQL();
    case Dialect::SQLite:
      return &agentDenySQLite();
    default:
      return nullptr;
  }
}

const std::unordered_set<std::string_view>& sqlitePragmaAllow() {
  static const std::unordered_set<std::string_view> set{
      "PRAGMA_TABLE_INFO",  "PRAGMA_TABLE_XINFO",  "PRAGMA_TABLE_LIST",       "PRAGMA_INDEX_LIST",
      "PRAGMA_INDEX_INFO", "PRAGMA_INDEX_XINFO", "PRAGMA_FOREIGN_KEY_LIST"};
  return set;
}

bool agentVerbAllowed(Dialect d, std::string_view verb) {
  static const std::unordered_set<std::string_view> general{"SELECT", "WITH", "VALUES", "TABLE", "EXPLAIN"};
  static const std::unordered_set<std::string_view> select_with{"SELECT", "WITH"};
  static const std::unordered_set<std::string_view> clickhouse{"SELECT", "WITH", "EXPLAIN"};
  switch (d) {
    case Dialect::MSSQL:
    case Dialect::Oracle:
      return select_with.contains(verb);
    case Dialect::ClickHouse:
      return clickhouse.contains(verb);
    default:
      return general.contains(verb);
  }
}

constexpr std::string_view kAgentMsgWrite = "Only reads run here: this statement changes data or the database.";
constexpr std::string_view kAgentMsgVerbGeneral = "Only SELECT, WITH, VALUES, TABLE and EXPLAIN without ANALYZE run here.";
constexpr std::string_view kAgentMsgLock = "Locking reads (FOR UPDATE, FOR SHARE) are not allowed.";

std::string_view agentVerbMessage(Dialect d) {
  switch (d) {
    case Dialect::MSSQL:
    case Dialect::Oracle:
      return "Only SELECT queries (with a WITH clause) run here.";
    case Dialect::ClickHouse:
      return "Only SELECT, WITH and EXPLAIN without ANALYZE run here.";
    default:
      return kAgentMsgVerbGeneral;
  }
}

AgentVerdict agentRefuse(std::string_view rule, std::string_view message, bool write) {
  AgentVerdict v;
  v.refusal = AgentRefusal{std::string(rule), std::string(message), write};
  return v;
}

// A character that must not appear in a word or punctuation outside strings
// and quoted names: controls, Unicode white space, format characters (Cf),
// U+180E and U+00A0.
bool agentInvisible(char32_t r) {
  if (r < 0x20 || r == 0x7F) return true;
  if (r < 0x80) return false;
  if (r == kRuneError) return false;  // invalid UTF-8 passes
  if (r == 0x180E || r == 0x00A0 || IsSpace(r)) return true;
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_CF;
}

bool agentUnicodeSpace(toks t) {
  for (const ctok& k : t) {
    if (k.kind != tokWord && k.kind != tokPunct) continue;
    std::string_view s = k.text;
    while (!s.empty()) {
      DecodedRune d = DecodeRune(s);
      if (agentInvisible(d.rune)) return true;
      s.remove_prefix(d.width);
    }
  }
  return false;
}

// Calls fn with each comment token of the whole text, lexed with statement
// starts tracked as the splitter does (they enable DELIMITER lines); fn
// returning true stops the walk and answers true.
template <class F>
bool agentAnyComment(Dialect d, std::string_view text, F fn) {
  scanner sc(d, text);
  bool at_start = true;
  token t;
  while (sc.next(at_start, &t)) {
    switch (t.kind) {
      case tokComment:
        if (fn(t)) return true;
        break;
      case tokSpace:
      case tokDirective:
      case tokVersion:
        break;
      case tokDelim:
        at_start = true;
        break;
      default:
        at_start = false;
        break;
    }
  }
  return false;
}

bool agentCommentCR(Dialect d, std::string_view text) {
  return agentAnyComment(d, text, [&](const token& t) {
    if (text.compare(t.start, 2, "/*") == 0) return false;
    for (size_t p = t.start; p < t.end; ++p) {
      if (text[p] == '\r' && (p + 1 >= text.size() || text[p + 1] != '\n')) return true;
    }
    return false;
  });
}

bool hasOptimizerHint(Dialect d, std::string_view text) {
  return agentAnyComment(d, text, [&](const token& t) { return text.compare(t.start, 3, "/*+") == 0; });
}

// The identifier text of a token for the deny lists, or nothing.
std::optional<std::string> agentIdent(Dialect d, const ctok& k) {
  switch (k.kind) {
    case tokWord:
      return std::string(k.up);
    case tokIdent:
      return ToUpper(unquote(k.text));
    case tokString:
      if ((d == Dialect::MySQL || d == Dialect::MariaDB) && k.text.starts_with('"')) return ToUpper(unquote(k.text));
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// An identifier as shown in a message: lower case, at most 64 bytes, cut on
// a character boundary so the message stays valid UTF-8.
std::string agentShown(const std::string& ident) { return std::string(ClipBytes(ToLower(ident), 64)); }

std::optional<AgentRefusal> agentDenied(Dialect d, toks t) {
  const agentDenyList* list = agentDeny(d);
  if (!list) return std::nullopt;
  for (size_t i = 0; i < t.size(); ++i) {
    std::optional<std::string> ident = agentIdent(d, t[i]);
    if (!ident) continue;
    std::string_view next = text(t, i + 1);
    if (next == "(") {
      for (const agentName& f : list->funcs) {
        if (!pathMatch(f.name, *ident)) continue;
        std::string msg = f.write ? "functions that change server state are not allowed: "
                                  : "functions that read server files, run SQL text or wait are not allowed: ";
        return AgentRefusal{"deny.function", msg + agentShown(*ident), f.write};
      }
    }
    if (d == Dialect::SQLite && ident->size() >= 7 && ident->starts_with("PRAGMA_") &&
        !sqlitePragmaAllow().contains(*ident)) {
      return AgentRefusal{"deny.function", "this pragma is not available to agents: " + agentShown(*ident), false};
    }
    if (list->relations.contains(*ident)) {
      return AgentRefusal{"deny.relation", "this system view is not available to agents: " + ToLower(*ident), false};
    }
    if (next == "." && list->schemas.contains(*ident)) {
      return AgentRefusal{"deny.schema", "the " + ToLower(*ident) + " schema is not available to agents", false};
    }
  }
  return std::nullopt;
}

std::string agentUpper(const ctok& k) { return k.kind == tokWord ? std::string(k.up) : ToUpper(k.text); }

}  // namespace

AgentVerdict AgentCheck(Dialect d, std::string_view text) {
  // MongoDB calls have a gate of their own; a MongoDB text never passes here.
  if (d == Dialect::MongoDB) return agentRefuse("statement.verb", kAgentMsgVerbGeneral, false);
  // 1-2. Exactly one statement, with no semicolon kept inside it.
  std::vector<piece> pieces = split(d, text);
  if (pieces.size() != 1) return agentRefuse("statement.count", "Send exactly one statement.", false);
  const piece& p = pieces[0];
  const toks t = p.toks;
  for (const ctok& k : t) {
    if (k.kind == tokPunct && k.text == ";") return agentRefuse("statement.count", "Send exactly one statement.", false);
  }
  // 3-5. Text the lexer could be fooled by.
  if (agentUnicodeSpace(t)) {
    return agentRefuse("deny.unicode-space",
                       "Unicode spaces and invisible characters outside strings and quoted names are not allowed; "
                       "use plain spaces.",
                       false);
  }
  if (agentCommentCR(d, text)) {
    return agentRefuse("deny.comment-cr",
                       "A carriage return inside a -- or # comment is not allowed; end lines with a line feed.", false);
  }
  if (hasOptimizerHint(d, text)) return agentRefuse("deny.hint", "Optimizer hints (/*+ … */) are not allowed.", false);

  // 6. Only reads, and none that leaves read-only mode.
  Stmt st = stmt(d, text, p);
  if (st.Kind != Kind::KindRead) return agentRefuse("statement.write", kAgentMsgWrite, true);
  if (st.ReadOnlyEscape) return agentRefuse("statement.escape", kAgentMsgWrite, true);

  // 7. The verb, after any leading parentheses.
  size_t v = 0;
  while (v < t.size() && t[v].kind == tokPunct && t[v].text == "(") ++v;
  std::string_view verb = v < t.size() && t[v].kind == tokWord ? t[v].up : std::string_view();
  if (!agentVerbAllowed(d, verb)) return agentRefuse("statement.verb", agentVerbMessage(d), false);
  const bool explain = verb == "EXPLAIN";

  // 8. Words that lock, write, assign or reach other sessions.
  bool with = false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind != tokWord) continue;
    std::string_view u = t[i].up;
    if (u == "FOR" && i + 1 < t.size()) {
      std::string next = agentUpper(t[i + 1]);
      if (in(next, {"NO", "KEY", "SHARE", "UPDATE"})) return agentRefuse("deny.lock", kAgentMsgLock, true);
      if (next == "CONNECTION") {
        return agentRefuse("deny.connection", "Plans of other sessions are not available to agents.", false);
      }
    }
    if (explain && in(u, {"ANALYZE", "ANALYSE", "EXECUTE"})) {
      return agentRefuse("statement.verb", kAgentMsgVerbGeneral, false);
    }
    if (u == "NEXT" && i + 2 < t.size() && agentUpper(t[i + 1]) == "VALUE" && agentUpper(t[i + 2]) == "FOR") {
      return agentRefuse("deny.function", "NEXT VALUE FOR changes a sequence and is not allowed.", true);
    }
    if (u == "INTO") return agentRefuse("deny.into", "SELECT … INTO is not allowed: it writes.", true);
    if (u == "LOCK" && i + 2 < t.size() && agentUpper(t[i + 1]) == "IN" && agentUpper(t[i + 2]) == "SHARE") {
      return agentRefuse("deny.lock", kAgentMsgLock, true);
    }
    if (u == "WITH") with = true;
  }

  // 9. ":=" written without a space.
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i].kind == tokPunct && t[i].text == ":" && t[i].end == t[i + 1].start && t[i + 1].text == "=") {
      return agentRefuse("deny.variable", "Assigning variables is not allowed.", true);
    }
  }

  // 10. A data change inside a WITH (INSERT(...) and REPLACE(...) are string functions).
  if (with) {
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i].kind != tokWord) continue;
      std::string_view u = t[i].up;
      bool fn_call = i + 1 < t.size() && t[i + 1].kind == tokPunct && t[i + 1].text == "(";
      if (in(u, {"DELETE", "UPDATE", "MERGE"}) || (in(u, {"INSERT", "REPLACE"}) && !fn_call)) {
        return agentRefuse("statement.with-dml", kAgentMsgWrite, true);
      }
    }
  }

  // 11. PostgreSQL Unicode-escaped names.
  if (d == Dialect::Postgres) {
    for (size_t i = 0; i + 1 < t.size(); ++i) {
      if (t[i].kind == tokWord && t[i].up == "U" && t[i + 1].kind == tokPunct && t[i + 1].text == "&" &&
          t[i].end == t[i + 1].start) {
        return agentRefuse("escape.unicode", "Unicode-escaped names (U&\"…\") are not allowed.", false);
      }
    }
  }

  // 12. The dialect's deny lists.
  if (std::optional<AgentRefusal> r = agentDenied(d, t)) {
    AgentVerdict out;
    out.refusal = std::move(r);
    return out;
  }

  // 13. The engine rules of SQL Server, Oracle and ClickHouse.
  if (std::optional<AgentRefusal> r = agentCheckK3(d, t)) {
    AgentVerdict out;
    out.refusal = std::move(r);
    return out;
  }
  // 14. How to run it, and the names to resolve first.
  agentPlan plan = agentPlanK3(d, st.Text, t);
  if (plan.refusal) {
    AgentVerdict out;
    out.refusal = std::move(plan.refusal);
    return out;
  }

  // 15.
  AgentVerdict out;
  out.stmt = std::move(st);
  out.wrap = plan.wrap && !explain;
  out.prefix = std::move(plan.prefix);
  out.toResolve = std::move(plan.toResolve);
  return out;
}

}  // namespace keplo::sqlscan
