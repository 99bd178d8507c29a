// Internals of the statement classifier: the operations on a statement's
// tokens shared by the general rules, the dialect rules and the agent gate.
// Not for use outside the package.
//
// Keyword tests compare the upper-case text of words; a quoted name or a
// string never matches a keyword, except in anyWord.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "sqlscan/scan.h"

namespace keplo::sqlscan {

inline constexpr std::string_view kReasonCode = "Runs code whose effect is unknown, treated as a write";
inline constexpr std::string_view kReasonUnknown = "Unrecognized statement, treated as a write";
inline constexpr std::string_view kReasonPrivileges = "Changes privileges";

// Nested classification (EXPLAIN, ANALYZE, WITH bodies, COPY queries) goes at
// most this deep; deeper text is unknown. Outside input cannot then exhaust
// the stack or make the classifier quadratic.
inline constexpr int kMaxNesting = 16;

// s is one of set.
bool in(std::string_view s, std::initializer_list<std::string_view> set);
// The token at i exists and is a word equal to one of kws.
bool word(toks t, size_t i, std::initializer_list<std::string_view> kws);
// The token at i exists and is exactly the one byte c.
bool punct(toks t, size_t i, char c);
// The first position from i whose token is not a word of kws.
size_t skip(toks t, size_t i, std::initializer_list<std::string_view> kws);
// The text of the token at i, empty past the end.
std::string_view text(toks t, size_t i);
// A fresh statement class; fields not given are empty.
Stmt result(Kind kind, std::string_view verb, std::string object = {}, std::string_view reason = {});
// s, or fallback when s is empty.
std::string orIt(const std::string& s, std::string_view fallback);
// The object name at i: parts (words not starting with "@", quoted names and
// strings unquoted) joined by dots written without blank space before them;
// "t.*" keeps its star. Empty when no part is there.
std::string name(toks t, size_t i);

// The type word (upper case) and name of a DDL statement's object, read from
// i: ON words skipped, the first object-type word within 12 tokens, then the
// name after it (CREATE INDEX ON t names t). Both empty when no type is found.
struct ddlName {
  std::string type;
  std::string name;
};
ddlName ddlObject(toks t, size_t i);

// A read-only setting (tx_read_only, transaction_read_only,
// default_transaction_read_only) is named in t from i on.
bool readOnlySetting(toks t, size_t i);
// The words READ and WRITE follow each other in t from i on.
bool readWrite(toks t, size_t i);
// The condition from i (a WHERE's) is always true.
bool tautology(toks t, size_t i, int depth);
// Some INTO at any depth is followed by OUTFILE or DUMPFILE.
bool intoFile(toks t);

// The dialect rules of SQL Server, Oracle and ClickHouse. The first rules see
// a statement before the general verb rules and return true when they decide
// (k: the verb's position, depth: its depth). The after-rules of SQL Server
// and Oracle may turn a read into a more severe kind (ClickHouse's one
// after-rule, the READONLY escape, is applied by classifyToks).
bool classifyMSSQL(toks t, size_t k, int depth, std::string_view verb, Stmt* out);
bool classifyOracle(toks t, size_t k, int depth, std::string_view verb, Stmt* out);
bool classifyClickHouse(toks t, size_t k, int depth, std::string_view verb, Stmt* out);
void afterMSSQL(toks t, Stmt* read);
void afterOracle(toks t, Stmt* read);

// The first position from i whose token lies at exactly depth and is a word
// of kws, or npos.
size_t topWord(toks t, size_t i, int depth, std::initializer_list<std::string_view> kws);
// Some word's upper-case text is w followed by "@" (a name reached over an
// Oracle database link: seq.NEXTVAL@remote).
bool linkedWord(toks t, std::string_view w);
// A SQL Server statement word, or a two-word statement start, follows the
// first token at its depth (or shallower, after the parentheses around it): a
// second statement without a separator.
bool mssqlHidden(toks t);
// The word at i and the token after it start a SQL Server statement
// (END CONVERSATION, SAVE TRAN, SEND ON, ENABLE TRIGGER, ...).
bool mssqlHiddenPair(toks t, size_t i);
// NEXT VALUE FOR in three consecutive tokens.
bool nextValueFor(toks t);
// ALTER SESSION SET, from i (the token after SESSION), changes only settings
// known to be harmless (NLS_*, OPTIMIZER_*, CURRENT_SCHEMA, TIME_ZONE,
// STATISTICS_LEVEL).
bool alterSessionHarmless(toks t, size_t i);

}  // namespace keplo::sqlscan
