// Internals of the agent statement gate for SQL Server, Oracle and ClickHouse:
// the dotted name chains of a statement, the engines' own rules, and for SQL
// Server and Oracle how an accepted statement is to be run. Not for use
// outside the package.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sqlscan/scan.h"

namespace keplo::sqlscan {

// One dotted name in a statement's tokens (a, a.b, a..b, [a].b.c).
struct agentChain {
  std::vector<std::string> parts;  // upper case; "" for an omitted part (a..b)
  std::vector<std::string> raw;    // bare words in upper case, quoted names unquoted in their own case
  std::vector<bool> quoted;        // per part: written as a quoted name
  size_t first = 0;                // index of the chain's first token
  size_t last = 0;                 // index of its last name token
  bool call = false;               // a "(" follows the chain
};

// One part of a chain as read from a token.
struct chainPart {
  std::string part;  // upper case
  std::string raw;
  bool quoted = false;
};

// The chain part a token gives: a word that does not begin with a digit or
// "@" (numbers and variables are no parts), or a quoted name; nothing else.
std::optional<chainPart> chainIdentRaw(const ctok& k);
// The name chains of a statement in token order.
std::vector<agentChain> agentChains(toks t);
// A name as a refusal shows it: 1-64 bytes of "#", "$", digits, upper-case
// ASCII letters and "_" in lower case; anything else is "a name", so that
// nothing the agent wrote reaches the message unchecked.
std::string shownName(std::string_view name);
// Some glob of patterns matches the whole name.
bool globAny(std::span<const std::string_view> patterns, std::string_view name);

// What the gate tells the caller about running an accepted statement.
struct agentPlan {
  bool wrap = true;                  // may run inside the caller's row-limiting query
  std::string prefix;                // leading WITH part to put before the wrapper (SQL Server)
  std::vector<AgentName> toResolve;  // names to resolve on the server first
  std::optional<AgentRefusal> refusal;
};

// The engine rules of SQL Server, Oracle and ClickHouse; nothing for other
// dialects.
std::optional<AgentRefusal> agentCheckK3(Dialect d, toks t);
// The run plan: SQL Server's from mssqlPlan, Oracle's names to resolve;
// every other dialect runs wrapped with nothing to resolve. text is the
// statement's text, starting at its first token.
agentPlan agentPlanK3(Dialect d, std::string_view text, toks t);

std::optional<AgentRefusal> agentMSSQL(toks t, const std::vector<agentChain>& chains);
agentPlan mssqlPlan(std::string_view text, toks t);
// The part after the query, from the tail's first token (ORDER, OPTION,
// COMPUTE or FOR XML/JSON/BROWSE at depth 0).
std::optional<AgentRefusal> mssqlTail(toks t, size_t tail);
std::vector<AgentName> mssqlNames(const std::vector<agentChain>& chains);

std::optional<AgentRefusal> agentOracle(toks t, const std::vector<agentChain>& chains);
// The SYS_CONTEXT call whose "(" is at i asks only USERENV for a harmless key.
bool oracleSafeContext(toks t, size_t i);
std::vector<AgentName> oracleNames(const std::vector<agentChain>& chains);

std::optional<AgentRefusal> agentClickHouse(toks t, const std::vector<agentChain>& chains);

// Word sets shared by the rules and the run plan (upper case, compared
// exactly).
using k3Words = std::unordered_set<std::string_view>;
const k3Words& mssqlBuiltins();
const k3Words& mssqlKeywords();
const k3Words& mssqlHints();
const k3Words& mssqlTailWords();
const k3Words& exprEndWords();
const k3Words& oracleBuiltins();
const k3Words& oracleKeywords();
const k3Words& oraclePseudo();

}  // namespace keplo::sqlscan
