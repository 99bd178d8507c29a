// The agent gate's rules for SQL Server, Oracle and ClickHouse: the dotted
// name chains of a statement, the shown form of names, and each engine's
// rules, in the order they are tried (the first that applies refuses). The
// pattern lists are globs matched in order; the word sets are compared
// exactly. Every name a message shows goes through shownName.
#include "sqlscan/agent_k3.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "sqlscan/classify.h"

namespace keplo::sqlscan {

namespace {

// Glob lists (upper case).
constexpr std::array<std::string_view, 4> mssqlRowsetFuncs{
    "OPENQUERY", "OPENROWSET", "OPENDATASOURCE", "OPENXML",
};

constexpr std::array<std::string_view, 3> mssqlSysProcs{
    "XP_*", "SP_*", "FN_*",
};

constexpr std::array<std::string_view, 40> mssqlSysViews{
    "DM_*", "SERVER_*", "SQL_LOGINS", "SYSLOGINS", "SYSXLOGINS", "SYSPROCESSES", "SYSLOCKINFO", "SYSSERVERS",
    "SERVERS", "LINKED_LOGINS", "REMOTE_LOGINS", "*CREDENTIALS", "TRACES", "TRACE_*", "ENDPOINTS", "ENDPOINT_*",
    "AVAILABILITY_*", "CONFIGURATIONS", "SYSCONFIGURES", "SYSCURCONFIGS", "RESOURCE_GOVERNOR_*", "MESSAGES",
    "SYSMESSAGES", "ASSEMBLY_FILES", "EXTERNAL_DATA_SOURCES", "EXTERNAL_FILE_FORMATS", "SQL_MODULES",
    "SYSCOMMENTS", "SYSCACHEOBJECTS", "SYSOLEDBUSERS", "ASSEMBLY_MODULES", "ASSEMBLIES",
    "SQL_EXPRESSION_DEPENDENCIES", "SYSDEPENDS", "SYSOBJECTS_CODE", "DATABASE_SCOPED_*", "SYMMETRIC_KEYS",
    "ASYMMETRIC_KEYS", "CERTIFICATES", "KEY_ENCRYPTIONS",
};

constexpr std::array<std::string_view, 12> mssqlLegacyViews{
    "SYSLOGINS", "SYSXLOGINS", "SYSPROCESSES", "SYSLOCKINFO", "SYSSERVERS", "SYSCONFIGURES", "SYSCURCONFIGS",
    "SYSMESSAGES", "SYSCOMMENTS", "SYSCACHEOBJECTS", "SYSOLEDBUSERS", "SYSDEPENDS",
};

constexpr std::array<std::string_view, 28> oracleSchemas{
    "SYS", "SYSTEM", "XDB", "CTXSYS", "MDSYS", "ORDSYS", "ORDDATA", "ORDPLUGINS", "OLAPSYS", "WMSYS", "LBACSYS",
    "DVSYS", "DVF", "AUDSYS", "DBSNMP", "OUTLN", "APPQOSSYS", "GSMADMIN_INTERNAL", "DIP", "ANONYMOUS",
    "SYSBACKUP", "SYSDG", "SYSKM", "SYSRAC", "REMOTE_SCHEDULER_AGENT", "ORACLE_OCM", "SI_INFORMTN_SCHEMA",
    "XS$NULL",
};

constexpr std::array<std::string_view, 43> oracleSysViews{
    "V$*", "GV$*", "V_$*", "GV_$*", "X$*", "DBA_*", "CDB_*", "ALL_SOURCE", "USER_SOURCE", "ALL_DB_LINKS",
    "USER_DB_LINKS", "ALL_SCHEDULER_*", "USER_SCHEDULER_*", "ALL_JOBS", "USER_JOBS", "UNIFIED_AUDIT_TRAIL",
    "AUDIT_ACTIONS", "*$", "ALL_VIEWS", "USER_VIEWS", "ALL_MVIEWS", "USER_MVIEWS", "ALL_TRIGGERS",
    "USER_TRIGGERS", "ALL_STATEMENTS", "USER_STATEMENTS", "ALL_IDENTIFIERS", "USER_IDENTIFIERS", "ALL_PLSQL_*",
    "USER_PLSQL_*", "FLASHBACK_TRANSACTION_QUERY", "ALL_DIRECTORIES", "ALL_ERRORS", "USER_ERRORS",
    "ALL_DEPENDENCIES_CODE", "ALL_JAVA_*", "USER_JAVA_*", "ALL_XML_*", "USER_XML_*", "ALL_REGISTRY*",
    "RESOURCE_VIEW", "PATH_VIEW", "XDB$*",
};

constexpr std::array<std::string_view, 11> oraclePackages{
    "DBMS_*", "UTL_*", "HTTPURITYPE", "DBURITYPE", "XDBURITYPE", "URITYPE", "CTX_*", "SDO_*", "ORD_*", "APEX_*",
    "OWA_*",
};

constexpr std::array<std::string_view, 1> clickhouseSchemas{
    "SYSTEM",
};

constexpr std::array<std::string_view, 41> clickhouseTableFuncs{
    "URL", "URLCLUSTER", "S3", "S3CLUSTER", "GCS", "AZUREBLOBSTORAGE*", "HDFS*", "FILE", "FILECLUSTER",
    "REMOTE*", "CLUSTER*", "*CLUSTER", "MYSQL", "POSTGRESQL", "MONGODB", "REDIS", "SQLITE", "JDBC", "ODBC",
    "EXECUTABLE*", "DELTALAKE*", "ICEBERG*", "HUDI*", "PAIMON*", "HIVE", "OSS", "COSN", "YTSAURUS",
    "ARROWFLIGHT", "NATS", "MERGE", "DICT*", "INPUT", "CATBOOST*", "SLEEP*", "FUZZ*", "PROMETHEUS*",
    "TIMESERIES*", "VIEWIFPERMITTED", "MERGETREE*", "LOOP",
};

// Word sets used by the rules alone.
const k3Words& mssqlLockWords() {
  static const k3Words set{
      "WAITFOR", "UPDLOCK", "XLOCK", "TABLOCK", "TABLOCKX", "HOLDLOCK", "SERIALIZABLE", "REPEATABLEREAD",
      "PAGLOCK", "ROWLOCK", "READCOMMITTEDLOCK", "QUERYTRACEON",
  };
  return set;
}

const k3Words& mssqlMethods() {
  static const k3Words set{
      "VALUE", "QUERY", "EXIST", "NODES", "TOSTRING", "GETLEVEL", "GETANCESTOR", "GETDESCENDANT", "STASTEXT",
      "STASBINARY", "STDISTANCE", "STAREA", "STLENGTH", "STX", "STY", "STINTERSECTS",
  };
  return set;
}

const k3Words& userenvKeys() {
  static const k3Words set{
      "CURRENT_SCHEMA", "CURRENT_USER", "SESSION_USER", "DB_NAME", "CON_NAME", "LANG", "LANGUAGE",
      "NLS_TERRITORY", "NLS_DATE_FORMAT", "NLS_CURRENCY", "NLS_CALENDAR", "NLS_SORT", "NLS_DATE_LANGUAGE",
  };
  return set;
}

bool k3Punct(toks t, size_t i, std::string_view p) { return i < t.size() && t[i].kind == tokPunct && t[i].text == p; }

// The text a ClickHouse quoted name or string stands for on the server:
// quotes removed, doubled quotes and backslash escapes decoded, a heredoc
// ($tag$...$tag$) as written between its tags. An escaped spelling of a name
// is then seen as the name the server reads.
std::string k3ClickHouseText(std::string_view lit) {
  if (lit.starts_with('$')) {
    size_t j = lit.find('$', 1);
    if (j != std::string_view::npos && lit.size() >= 2 * (j + 1)) {
      return std::string(lit.substr(j + 1, lit.size() - 2 * (j + 1)));
    }
    return std::string(lit);
  }
  if (lit.size() < 2) return std::string(lit);
  const char q = lit[0];
  std::string_view inner = lit.back() == q ? lit.substr(1, lit.size() - 2) : lit.substr(1);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (c == q && i + 1 < inner.size() && inner[i + 1] == q) {
      out += q;
      ++i;
    } else if (c == '\\' && i + 1 < inner.size()) {
      const char e = inner[++i];
      switch (e) {
        case 'x':
          if (i + 2 < inner.size() && hex(inner[i + 1]) >= 0 && hex(inner[i + 2]) >= 0) {
            out += static_cast<char>(hex(inner[i + 1]) * 16 + hex(inner[i + 2]));
            i += 2;
          } else {
            out += e;
          }
          break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'a': out += '\a'; break;
        case 'v': out += '\v'; break;
        case 'e': out += '\x1b'; break;
        case '0': out += '\0'; break;
        default: out += e; break;
      }
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<AgentRefusal> k3Refuse(std::string_view rule, std::string msg, bool write) {
  return AgentRefusal{std::string(rule), std::move(msg), write};
}

}  // namespace

// Shared word sets.
const k3Words& mssqlBuiltins() {
  static const k3Words set{
      "ABS", "ACOS", "APPROX_COUNT_DISTINCT", "APPROX_PERCENTILE_CONT", "APPROX_PERCENTILE_DISC", "ASCII",
      "ASIN", "ATAN", "ATN2", "AVG", "BINARY_CHECKSUM", "CAST", "CEILING", "CHAR", "CHARINDEX", "CHECKSUM",
      "CHECKSUM_AGG", "CHOOSE", "COALESCE", "COL_LENGTH", "COL_NAME", "COLUMNPROPERTY", "COMPRESS", "CONCAT",
      "CONCAT_WS", "CONTAINS", "CONTAINSTABLE", "CONVERT", "COS", "COT", "COUNT", "COUNT_BIG", "CUME_DIST",
      "DATABASEPROPERTYEX", "DATALENGTH", "DATE_BUCKET", "DATEADD", "DATEDIFF", "DATEDIFF_BIG", "DATEFROMPARTS",
      "DATENAME", "DATEPART", "DATETIME2FROMPARTS", "DATETIMEFROMPARTS", "DATETIMEOFFSETFROMPARTS", "DATETRUNC",
      "DAY", "DB_ID", "DB_NAME", "DECOMPRESS", "DEGREES", "DENSE_RANK", "DIFFERENCE", "EOMONTH", "EXP",
      "FIRST_VALUE", "FLOOR", "FORMAT", "FREETEXT", "FREETEXTTABLE", "GENERATE_SERIES", "GETDATE", "GETUTCDATE",
      "GREATEST", "GROUPING", "GROUPING_ID", "HASHBYTES", "IIF", "INDEX_COL", "INDEXPROPERTY", "ISDATE",
      "ISJSON", "ISNULL", "ISNUMERIC", "JSON_ARRAY", "JSON_MODIFY", "JSON_OBJECT", "JSON_PATH_EXISTS",
      "JSON_QUERY", "JSON_VALUE", "LAG", "LAST_VALUE", "LEAD", "LEAST", "LEFT", "LEN", "LOG", "LOG10", "LOWER",
      "LTRIM", "MAX", "MIN", "MONTH", "NCHAR", "NEWID", "NTILE", "NULLIF", "OBJECT_ID", "OBJECT_NAME",
      "OBJECT_SCHEMA_NAME", "OBJECTPROPERTY", "OBJECTPROPERTYEX", "OPENJSON", "ORIGINAL_LOGIN", "PARSE",
      "PATINDEX", "PERCENT_RANK", "PERCENTILE_CONT", "PERCENTILE_DISC", "PI", "POWER", "QUOTENAME", "RADIANS",
      "RAND", "RANK", "REPLACE", "REPLICATE", "REVERSE", "RIGHT", "ROUND", "ROW_NUMBER", "RTRIM", "SCHEMA_ID",
      "SCHEMA_NAME", "SERVERPROPERTY", "SIGN", "SIN", "SMALLDATETIMEFROMPARTS", "SOUNDEX", "SPACE", "SQRT",
      "SQUARE", "STDEV", "STDEVP", "STR", "STRING_AGG", "STRING_ESCAPE", "STRING_SPLIT", "STUFF", "SUBSTRING",
      "SUM", "SWITCHOFFSET", "SYSDATETIME", "SYSDATETIMEOFFSET", "SYSUTCDATETIME", "TAN", "TIMEFROMPARTS",
      "TODATETIMEOFFSET", "TRANSLATE", "TRIM", "TRY_CAST", "TRY_CONVERT", "TRY_PARSE", "TYPE_ID", "TYPE_NAME",
      "UNICODE", "UPPER", "USER_NAME", "VAR", "VARP", "YEAR",
  };
  return set;
}

const k3Words& mssqlKeywords() {
  static const k3Words set{
      "IN", "EXISTS", "ANY", "ALL", "SOME", "OVER", "VALUES", "AS", "FROM", "JOIN", "ON", "WHERE", "AND", "OR",
      "NOT", "SELECT", "WITH", "CASE", "WHEN", "THEN", "ELSE", "PARTITION", "BY", "ORDER", "UNION", "INTERSECT",
      "EXCEPT", "TOP", "DISTINCT", "HAVING", "LIKE", "BETWEEN", "APPLY", "OFFSET", "FETCH", "ROWS", "PIVOT",
      "UNPIVOT", "FOR", "TABLESAMPLE", "OPTION", "RANGE", "GROUP", "WITHIN", "INDEX", "FORCESEEK", "FORCESCAN",
      "PATH", "ROOT", "XMLNAMESPACES", "HINT", "TABLE", "MAXDOP", "FAST", "OPTIMIZE", "KEEP", "EXPAND",
      "COLLATE", "NEXT", "FIRST", "ONLY", "ASC", "DESC", "IS", "NULL", "SYSTEM_TIME", "VARCHAR", "NVARCHAR",
      "CHAR", "NCHAR", "DECIMAL", "NUMERIC", "VARBINARY", "BINARY", "DATETIME2", "DATETIMEOFFSET", "TIME",
      "FLOAT", "DEC", "XML", "JSON", "RAW", "AUTO", "EXPLICIT", "ELEMENTS", "TYPE", "BASE64", "NOLOCK",
      "READUNCOMMITTED",
  };
  return set;
}

const k3Words& mssqlHints() {
  static const k3Words set{
      "RECOMPILE", "MAXDOP", "FAST", "OPTIMIZE", "FOR", "UNKNOWN", "LOOP", "MERGE", "HASH", "JOIN", "FORCE",
      "ORDER", "KEEP", "KEEPFIXED", "PLAN", "ROBUST", "EXPAND", "VIEWS", "GROUP", "UNION", "CONCAT", "USE",
      "HINT", "MAX_GRANT_PERCENT", "MIN_GRANT_PERCENT", "NO_PERFORMANCE_SPOOL", "MAXRECURSION",
  };
  return set;
}

const k3Words& mssqlTailWords() {
  static const k3Words set{
      "ORDER", "BY", "ASC", "DESC", "COLLATE", "OFFSET", "ROW", "ROWS", "FETCH", "FIRST", "NEXT", "ONLY", "FOR",
      "XML", "JSON", "PATH", "RAW", "AUTO", "EXPLICIT", "ELEMENTS", "XSINIL", "ABSENT", "XSINAMESPACES", "ROOT",
      "TYPE", "BINARY", "BASE64", "WITHOUT_ARRAY_WRAPPER", "INCLUDE_NULL_VALUES", "XMLDATA", "XMLSCHEMA",
      "OPTION", "UNION", "ALL", "EXCEPT", "INTERSECT", "CASE", "WHEN", "THEN", "ELSE", "END", "AND", "OR",
      "NOT", "IS", "NULL", "LIKE", "IN", "BETWEEN", "DISTINCT",
  };
  return set;
}

const k3Words& exprEndWords() {
  static const k3Words set{
      "ASC", "DESC", "END", "NULL", "ROWS", "ROW", "ONLY",
  };
  return set;
}

const k3Words& oracleBuiltins() {
  static const k3Words set{
      "ABS", "ACOS", "ADD_MONTHS", "ANY_VALUE", "APPROX_COUNT_DISTINCT", "APPROX_COUNT_DISTINCT_AGG",
      "APPROX_COUNT_DISTINCT_DETAIL", "APPROX_MEDIAN", "APPROX_PERCENTILE", "APPROX_PERCENTILE_AGG",
      "APPROX_PERCENTILE_DETAIL", "APPROX_RANK", "APPROX_SUM", "ASCII", "ASCIISTR", "ASIN", "ATAN", "ATAN2",
      "AVG", "BIN_TO_NUM", "BITAND", "BIT_AND_AGG", "BIT_OR_AGG", "BIT_XOR_AGG", "CARDINALITY", "CAST", "CEIL",
      "CHARTOROWID", "CHR", "COALESCE", "COLLECT", "COMPOSE", "CONCAT", "CONVERT", "CORR", "CORR_K", "CORR_S",
      "COS", "COSH", "COUNT", "COVAR_POP", "COVAR_SAMP", "CUME_DIST", "CURRENT_DATE", "CURRENT_TIMESTAMP",
      "CUBE", "DECODE", "DECOMPOSE", "DENSE_RANK", "DEREF", "DUMP", "EMPTY_BLOB", "EMPTY_CLOB", "EXISTSNODE",
      "EXP", "EXTRACT", "EXTRACTVALUE", "FIRST", "FIRST_VALUE", "FLOOR", "FROM_TZ", "GREATEST", "GROUPING",
      "GROUPING_ID", "GROUP_ID", "HEXTORAW", "INITCAP", "INSTR", "INSTRB", "INSTRC", "JSON_ARRAY",
      "JSON_ARRAYAGG", "JSON_DATAGUIDE", "JSON_EQUAL", "JSON_EXISTS", "JSON_MERGEPATCH", "JSON_OBJECT",
      "JSON_OBJECTAGG", "JSON_QUERY", "JSON_SCALAR", "JSON_SERIALIZE", "JSON_TABLE", "JSON_TRANSFORM",
      "JSON_VALUE", "LAG", "LAST", "LAST_DAY", "LAST_VALUE", "LEAD", "LEAST", "LENGTH", "LENGTHB", "LENGTHC",
      "LENGTH2", "LENGTH4", "LISTAGG", "LN", "LNNVL", "LOCALTIMESTAMP", "LOG", "LOWER", "LPAD", "LTRIM",
      "MAKE_REF", "MAX", "MEDIAN", "MIN", "MOD", "MONTHS_BETWEEN", "NANVL", "NCHR", "NEW_TIME", "NEXT_DAY",
      "NLSSORT", "NLS_CHARSET_DECL_LEN", "NLS_CHARSET_ID", "NLS_CHARSET_NAME", "NLS_INITCAP", "NLS_LOWER",
      "NLS_UPPER", "NTH_VALUE", "NTILE", "NULLIF", "NUMTODSINTERVAL", "NUMTOYMINTERVAL", "NVL", "NVL2",
      "ORA_HASH", "PERCENTILE_CONT", "PERCENTILE_DISC", "PERCENT_RANK", "POWER", "POWERMULTISET",
      "POWERMULTISET_BY_CARDINALITY", "RANK", "RATIO_TO_REPORT", "RAWTOHEX", "RAWTONHEX", "REF", "REGEXP_COUNT",
      "REGEXP_INSTR", "REGEXP_LIKE", "REGEXP_REPLACE", "REGEXP_SUBSTR", "REGR_AVGX", "REGR_AVGY", "REGR_COUNT",
      "REGR_INTERCEPT", "REGR_R2", "REGR_SLOPE", "REGR_SXX", "REGR_SXY", "REGR_SYY", "REMAINDER", "REPLACE",
      "ROLLUP", "ROUND", "ROWIDTOCHAR", "ROWIDTONCHAR", "ROW_NUMBER", "RPAD", "RTRIM", "SCN_TO_TIMESTAMP",
      "SET", "SIGN", "SIN", "SINH", "SOUNDEX", "SQRT", "STANDARD_HASH", "STATS_BINOMIAL_TEST", "STATS_CROSSTAB",
      "STATS_F_TEST", "STATS_KS_TEST", "STATS_MODE", "STATS_MW_TEST", "STATS_ONE_WAY_ANOVA",
      "STATS_T_TEST_INDEP", "STATS_T_TEST_INDEPU", "STATS_T_TEST_ONE", "STATS_T_TEST_PAIRED", "STATS_WSR_TEST",
      "STDDEV", "STDDEV_POP", "STDDEV_SAMP", "SUBSTR", "SUBSTRB", "SUBSTRC", "SUBSTR2", "SUBSTR4", "SUM",
      "SYSTIMESTAMP", "SYS_CONTEXT", "SYS_EXTRACT_UTC", "SYS_GUID", "TAN", "TANH", "TIMESTAMP_TO_SCN",
      "TO_APPROX_COUNT_DISTINCT", "TO_APPROX_PERCENTILE", "TO_BINARY_DOUBLE", "TO_BINARY_FLOAT", "TO_BLOB",
      "TO_CHAR", "TO_CLOB", "TO_DATE", "TO_DSINTERVAL", "TO_LOB", "TO_MULTI_BYTE", "TO_NCHAR", "TO_NCLOB",
      "TO_NUMBER", "TO_SINGLE_BYTE", "TO_TIMESTAMP", "TO_TIMESTAMP_TZ", "TO_YMINTERVAL", "TRANSLATE", "TREAT",
      "TRIM", "TRUNC", "TZ_OFFSET", "UID", "UNISTR", "UPPER", "VALIDATE_CONVERSION", "VALUE", "VARIANCE",
      "VAR_POP", "VAR_SAMP", "VSIZE", "WIDTH_BUCKET", "XMLAGG", "XMLATTRIBUTES", "XMLCDATA", "XMLCOLATTVAL",
      "XMLCOMMENT", "XMLCONCAT", "XMLELEMENT", "XMLFOREST", "XMLISVALID", "XMLNAMESPACES", "XMLPARSE", "XMLPI",
      "XMLROOT", "XMLSERIALIZE",
  };
  return set;
}

const k3Words& oracleKeywords() {
  static const k3Words set{
      "IN", "EXISTS", "ANY", "ALL", "SOME", "OVER", "VALUES", "AS", "FROM", "JOIN", "ON", "USING", "WHERE",
      "AND", "OR", "NOT", "SELECT", "WITH", "CASE", "WHEN", "THEN", "ELSE", "KEEP", "WITHIN", "GROUP",
      "PARTITION", "SUBPARTITION", "BY", "ORDER", "TABLE", "UNION", "INTERSECT", "MINUS", "EXCEPT", "DISTINCT",
      "UNIQUE", "HAVING", "LIKE", "LIKEC", "LIKE2", "LIKE4", "BETWEEN", "LATERAL", "APPLY", "ONLY", "CURSOR",
      "MULTISET", "PIVOT", "UNPIVOT", "FOR", "XML", "INCLUDE", "EXCLUDE", "NULLS", "COLUMNS", "NESTED", "PATH",
      "MATCH_RECOGNIZE", "PATTERN", "MEASURES", "DEFINE", "SUBSET", "RULES", "MODEL", "DIMENSION", "ITERATE",
      "UNTIL", "REFERENCE", "SAMPLE", "BLOCK", "SEED", "SCN", "TIMESTAMP", "INTERVAL", "DAY", "MONTH", "YEAR",
      "HOUR", "MINUTE", "SECOND", "VARCHAR2", "NVARCHAR2", "VARCHAR", "CHAR", "NCHAR", "NUMBER", "NUMERIC",
      "DECIMAL", "DEC", "FLOAT", "RAW", "UROWID", "PRIOR", "NOCYCLE", "START", "CONNECT", "OFFSET", "FETCH",
      "RETURNING", "DEFAULT", "OF", "VERSIONS", "MEMBER", "SUBMULTISET", "ESCAPE", "TO", "ROWS", "RANGE",
      "JSON", "FORMAT", "PASSING", "WRAPPER", "ERROR", "SORT", "NULL", "IS",
  };
  return set;
}

const k3Words& oraclePseudo() {
  static const k3Words set{
      "SYSDATE", "SYSTIMESTAMP", "USER", "UID", "LEVEL", "ROWNUM", "ROWID", "SESSIONTIMEZONE", "DBTIMEZONE",
      "CURRENT_DATE", "CURRENT_TIMESTAMP", "LOCALTIMESTAMP", "NULL", "DUAL", "TRUE", "FALSE", "NEXT", "CURRVAL",
      "CONNECT_BY_ROOT", "CONNECT_BY_ISLEAF", "CONNECT_BY_ISCYCLE", "ASC", "DESC", "FIRST", "LAST", "ONLY",
      "PERCENT", "TIES", "WITH", "ROW", "ROWS", "LOCKED", "NOWAIT", "WAIT", "SKIP", "SIBLINGS", "NATURAL",
      "INNER", "OUTER", "LEFT", "RIGHT", "FULL", "CROSS", "AS", "OF", "PERIOD", "SETS", "GROUPING", "ROLLUP",
      "CUBE", "FETCH", "MULTISET", "TIMESTAMP", "DATE", "INTERVAL", "YEAR", "MONTH", "DAY", "HOUR", "MINUTE",
      "SECOND", "ZONE", "TIME",
  };
  return set;
}

std::optional<chainPart> chainIdentRaw(const ctok& k) {
  if (k.kind == tokWord) {
    if (k.text.empty() || (k.text[0] >= '0' && k.text[0] <= '9') || k.text[0] == '@') return std::nullopt;
    return chainPart{std::string(k.up), std::string(k.up), false};
  }
  if (k.kind == tokIdent) {
    std::string raw = unquote(k.text);
    return chainPart{ToUpper(raw), std::move(raw), true};
  }
  return std::nullopt;
}

std::vector<agentChain> agentChains(toks t) {
  std::vector<agentChain> out;
  auto append = [](agentChain& c, chainPart p) {
    c.parts.push_back(std::move(p.part));
    c.raw.push_back(std::move(p.raw));
    c.quoted.push_back(p.quoted);
  };
  for (size_t i = 0; i < t.size(); ++i) {
    std::optional<chainPart> head = chainIdentRaw(t[i]);
    if (!head) continue;
    agentChain c;
    c.first = i;
    append(c, std::move(*head));
    while (k3Punct(t, i + 1, ".")) {
      if (k3Punct(t, i + 2, ".")) {
        // db..t: an omitted part, then the next one.
        std::optional<chainPart> p = i + 3 < t.size() ? chainIdentRaw(t[i + 3]) : std::nullopt;
        if (!p) break;
        append(c, chainPart{});
        append(c, std::move(*p));
        i += 3;
      } else {
        std::optional<chainPart> p = i + 2 < t.size() ? chainIdentRaw(t[i + 2]) : std::nullopt;
        if (!p) break;  // t.* ends at t
        append(c, std::move(*p));
        i += 2;
      }
    }
    c.last = i;
    c.call = k3Punct(t, i + 1, "(");
    out.push_back(std::move(c));
  }
  return out;
}

std::string shownName(std::string_view name) {
  if (name.empty() || name.size() > 64) return "a name";
  for (char c : name) {
    bool ok = c == '#' || c == '$' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
    if (!ok) return "a name";
  }
  return ToLower(name);
}

bool globAny(std::span<const std::string_view> patterns, std::string_view name) {
  for (std::string_view p : patterns) {
    if (pathMatch(p, name)) return true;
  }
  return false;
}

std::optional<AgentRefusal> agentCheckK3(Dialect d, toks t) {
  switch (d) {
    case Dialect::MSSQL:
      return agentMSSQL(t, agentChains(t));
    case Dialect::Oracle:
      return agentOracle(t, agentChains(t));
    case Dialect::ClickHouse:
      return agentClickHouse(t, agentChains(t));
    default:
      return std::nullopt;
  }
}

std::optional<AgentRefusal> agentMSSQL(toks t, const std::vector<agentChain>& chains) {
  // 1. Waits, locking hints and trace flags, wherever the word stands.
  for (const ctok& k : t) {
    if (k.kind != tokWord || !mssqlLockWords().contains(k.up)) continue;
    if (k.up == "WAITFOR") return k3Refuse("deny.function", "WAITFOR is not allowed.", false);
    return k3Refuse("deny.lock", "Locking hints and query-trace options are not allowed: " + ToLower(k.up), true);
  }
  // 2. Temporary tables; ##name ones are visible to every session.
  for (const ctok& k : t) {
    if (k.kind == tokPunct && k.text == "#") {
      return k3Refuse("deny.name", "Temporary tables (#name, ##name) are not allowed: ##name belongs to other sessions.",
                      false);
    }
  }
  // 3. The names.
  for (const agentChain& c : chains) {
    const bool omitted = std::find(c.parts.begin(), c.parts.end(), "") != c.parts.end();
    if (c.parts.size() > 2 || omitted) {
      return k3Refuse("deny.name",
                      "Names in another database or on a linked server are not allowed (a name with three or four "
                      "parts, or db..t); refer to columns through a table alias.",
                      false);
    }
    for (const std::string& p : c.parts) {
      if (globAny(mssqlRowsetFuncs, p)) {
        return k3Refuse("deny.function",
                        "Rowset functions that reach other servers or files are not allowed: " + shownName(p), false);
      }
    }
    const std::string& last = c.parts.back();
    if (c.call && globAny(mssqlSysProcs, last)) {
      return k3Refuse("deny.function", "system and extended procedures and functions are not allowed: " + shownName(last),
                      false);
    }
    if ((c.parts.size() == 2 && c.parts[0] == "SYS" && globAny(mssqlSysViews, last)) ||
        globAny(mssqlLegacyViews, last)) {
      return k3Refuse("deny.relation", "this system view is not available to agents: " + shownName(last), false);
    }
    if (c.call && ((c.parts.size() == 1 && !mssqlBuiltins().contains(last) && !mssqlKeywords().contains(last)) ||
                   (c.parts.size() == 2 && !mssqlMethods().contains(last)))) {
      return k3Refuse("deny.function",
                      "only built-in functions are allowed, not functions of a schema: " + shownName(last), true);
    }
  }
  return std::nullopt;
}

std::optional<AgentRefusal> agentOracle(toks t, const std::vector<agentChain>& chains) {
  constexpr std::string_view kWriteFn = "deny.function";
  // 1. Inline PL/SQL.
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i].kind == tokWord && t[i].up == "WITH" && t[i + 1].kind == tokWord &&
        (t[i + 1].up == "FUNCTION" || t[i + 1].up == "PROCEDURE")) {
      return k3Refuse(kWriteFn, "WITH FUNCTION and WITH PROCEDURE (inline PL/SQL) are not allowed.", true);
    }
  }
  // 2. Database links.
  for (const ctok& k : t) {
    if (k.kind == tokWord && k.text.find('@') != std::string_view::npos) {
      return k3Refuse("deny.name", "Database links (name@link) are not allowed.", false);
    }
  }
  // 3. The names.
  for (const agentChain& c : chains) {
    for (const std::string& p : c.parts) {
      if (globAny(oraclePackages, p)) {
        return k3Refuse(kWriteFn,
                        "Packages and types that reach the network, files and other sessions are not allowed: " +
                            shownName(p),
                        true);
      }
    }
    for (size_t j = 0; j + 1 < c.parts.size(); ++j) {
      if (globAny(oracleSchemas, c.parts[j])) {
        return k3Refuse("deny.schema", "the " + ToLower(c.parts[j]) + " schema is not available to agents", false);
      }
    }
    const std::string& last = c.parts.back();
    if (c.parts.size() > 1 && last == "NEXTVAL") {
      return k3Refuse(kWriteFn, "NEXTVAL changes a sequence and is not allowed.", true);
    }
    if (globAny(oracleSysViews, last)) {
      return k3Refuse("deny.relation", "this system view is not available to agents: " + shownName(last), false);
    }
    if (!c.call) continue;
    const size_t open = c.last + 1;
    if (k3Punct(t, open + 1, "+") && k3Punct(t, open + 2, ")")) continue;  // t.id(+): an outer join
    if (c.parts.size() == 1 && last == "SYS_CONTEXT" && !oracleSafeContext(t, open)) {
      return k3Refuse(kWriteFn,
                      "only SYS_CONTEXT('USERENV', key) with a key of the short list of harmless ones is allowed: " +
                          shownName(last),
                      true);
    }
    if (c.parts.size() > 1) {
      return k3Refuse(kWriteFn,
                      "calls to package, schema or object functions are not allowed (only built-in SQL functions): " +
                          shownName(last),
                      true);
    }
    if (c.quoted[0]) {
      return k3Refuse(kWriteFn,
                      "calls to functions of your own are not allowed (only built-in SQL functions): " + shownName(last),
                      true);
    }
    if (!oracleBuiltins().contains(last) && !oracleKeywords().contains(last)) {
      return k3Refuse(kWriteFn,
                      "only built-in SQL functions are allowed, not functions of the schema: " + shownName(last), true);
    }
  }
  return std::nullopt;
}

bool oracleSafeContext(toks t, size_t i) {
  if (!k3Punct(t, i, "(") || i + 4 >= t.size()) return false;
  if (t[i + 1].kind != tokString || !k3Punct(t, i + 2, ",") || t[i + 3].kind != tokString || !k3Punct(t, i + 4, ")")) {
    return false;
  }
  auto trimQuotes = [](std::string_view s) {
    while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
    while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
    return s;
  };
  return ToUpper(trimQuotes(t[i + 1].text)) == "USERENV" && userenvKeys().contains(ToUpper(trimQuotes(t[i + 3].text)));
}

std::optional<AgentRefusal> agentClickHouse(toks t, const std::vector<agentChain>& chains) {
  // 1. Output formats and query settings (format(...) is a function; a
  // column reached as t.settings is a name).
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind != tokWord) continue;
    if (t[i].up == "FORMAT" && !k3Punct(t, i + 1, "(")) {
      return k3Refuse("deny.format", "FORMAT clauses are not allowed.", false);
    }
    if (t[i].up == "SETTINGS" && !(i > 0 && k3Punct(t, i - 1, "."))) {
      return k3Refuse("deny.settings", "SETTINGS clauses are not allowed (quote a column named settings with backticks).",
                      false);
    }
  }
  // 2. The system database, named anywhere: table functions take database
  // names as strings.
  for (const ctok& k : t) {
    std::string name;
    if (k.kind == tokWord) {
      name = std::string(k.up);
    } else if (k.kind == tokIdent || k.kind == tokString) {
      name = ToUpper(TrimSpace(unquote(k.text)));
      // The same name written with escapes (`sys\x74em`) or as a heredoc.
      if (!globAny(clickhouseSchemas, name)) name = ToUpper(TrimSpace(k3ClickHouseText(k.text)));
    } else {
      continue;
    }
    if (globAny(clickhouseSchemas, name)) {
      return k3Refuse("deny.schema",
                      "the " + ToLower(name) +
                          " schema is not available to agents (the word is refused anywhere, strings included)",
                      false);
    }
  }
  // 3. Table functions and functions that reach outside the database.
  for (const agentChain& c : chains) {
    if (c.call && globAny(clickhouseTableFuncs, c.parts.back())) {
      return k3Refuse("deny.function",
                      "table functions and functions that read other servers, files or dictionaries, run programs or "
                      "wait are not allowed: " +
                          shownName(c.parts.back()),
                      false);
    }
  }
  return std::nullopt;
}

bool AgentSystemSchema(Dialect d, std::string_view name) {
  std::string_view n = TrimSpace(name);
  while (!n.empty() && n.front() == '"') n.remove_prefix(1);
  while (!n.empty() && n.back() == '"') n.remove_suffix(1);
  const std::string up = ToUpper(n);
  switch (d) {
    case Dialect::Oracle:
      return globAny(oracleSchemas, up);
    case Dialect::ClickHouse:
      return globAny(clickhouseSchemas, up);
    default:
      return false;
  }
}

}  // namespace keplo::sqlscan
