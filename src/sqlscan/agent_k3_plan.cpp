// How an accepted SQL Server or Oracle statement is to be run: whether the
// caller may wrap it in its row-limiting query (SELECT TOP 201 * FROM (...)),
// the leading WITH part SQL Server needs in front of that wrapper, the check
// of what may follow a SQL Server query, and the names the caller resolves
// on the server before running.
#include <string>
#include <unordered_set>

#include "sqlscan/agent_k3.h"
#include "sqlscan/classify.h"

namespace keplo::sqlscan {

namespace {

constexpr std::string_view kPlanTrailing =
    "Only ORDER BY, OFFSET / FETCH, FOR XML / FOR JSON and OPTION with query hints may follow the query.";

bool planWord(toks t, size_t i, std::string_view w) { return i < t.size() && t[i].kind == tokWord && t[i].up == w; }

bool planPunct(toks t, size_t i, std::string_view p) { return i < t.size() && t[i].kind == tokPunct && t[i].text == p; }

// A number or a variable rather than a name.
bool planNumberOrVar(const ctok& k) {
  return !k.text.empty() && ((k.text[0] >= '0' && k.text[0] <= '9') || k.text[0] == '@');
}

std::optional<AgentRefusal> planRefuse(std::string_view rule, std::string msg) {
  return AgentRefusal{std::string(rule), std::move(msg), false};
}

// The names listed so far, each keyed by its parts with their lengths, so
// that a quoted part holding a dot never equals two parts. A hash set keeps
// texts with very many names linear.
class planNameList {
 public:
  // Adds the chain's raw parts unless the same name is already listed.
  void add(const agentChain& c) {
    std::string key;
    for (const std::string& p : c.raw) {
      key += std::to_string(p.size());
      key += ':';
      key += p;
    }
    if (seen_.insert(std::move(key)).second) names_.push_back(AgentName{c.raw});
  }
  std::vector<AgentName> take() { return std::move(names_); }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<AgentName> names_;
};

}  // namespace

agentPlan agentPlanK3(Dialect d, std::string_view text, toks t) {
  switch (d) {
    case Dialect::MSSQL:
      return mssqlPlan(text, t);
    case Dialect::Oracle: {
      agentPlan p;
      p.toResolve = oracleNames(agentChains(t));
      return p;
    }
    default:
      return agentPlan{};
  }
}

agentPlan mssqlPlan(std::string_view text, toks t) {
  agentPlan p;
  // 1. The tail: what follows the query at depth 0.
  size_t tail = t.size();
  for (size_t i = 1; i < t.size(); ++i) {
    if (t[i].kind != tokWord || t[i].depth != 0) continue;
    std::string_view u = t[i].up;
    if (u == "ORDER" || u == "OPTION" || u == "COMPUTE" ||
        (u == "FOR" && (planWord(t, i + 1, "XML") || planWord(t, i + 1, "JSON") || planWord(t, i + 1, "BROWSE")))) {
      tail = i;
      break;
    }
  }
  // 2. A query with a tail cannot be a derived table: it runs unwrapped.
  if (tail < t.size()) {
    p.refusal = mssqlTail(t, tail);
    if (p.refusal) return p;
    p.wrap = false;
    p.toResolve = mssqlNames(agentChains(t));
    return p;
  }
  // 3. A leading WITH goes in front of the wrapper: the prefix runs from the
  // first token to the main SELECT, the one right after a ")" at depth 0.
  if (planWord(t, 0, "WITH")) {
    size_t sel = t.size();
    for (size_t i = 1; i < t.size(); ++i) {
      if (t[i].depth == 0 && t[i].kind == tokWord && t[i].up == "SELECT" && planPunct(t, i - 1, ")")) {
        sel = i;
        break;
      }
    }
    const size_t a = sel < t.size() ? t[sel].start - t[0].start : 0;
    if (sel == t.size() || a == 0 || a >= text.size() || !text.starts_with(t[0].text)) {
      p.refusal =
          planRefuse("deny.with", "The WITH clause is not in a form that can be run here: WITH name AS (query) SELECT … is.");
      return p;
    }
    p.prefix = std::string(text.substr(0, a));
  }
  // 4.
  p.wrap = true;
  p.toResolve = mssqlNames(agentChains(t));
  return p;
}

std::optional<AgentRefusal> mssqlTail(toks t, size_t tail) {
  bool strict = false;
  for (size_t i = tail; i < t.size(); ++i) {
    const ctok& k = t[i];
    if (k.depth > 0) continue;
    const bool isWord = k.kind == tokWord;
    // 1. After OFFSET or FOR only the tail's own words, numbers and variables.
    if (isWord && (k.up == "OFFSET" || k.up == "FOR")) strict = true;
    if (strict && isWord && !mssqlTailWords().contains(k.up) && !planNumberOrVar(k)) {
      return planRefuse("deny.trailing", std::string(kPlanTrailing));
    }
    // 2.
    if (isWord && k.up == "COMPUTE") return planRefuse("deny.trailing", std::string(kPlanTrailing));
    // 3. OPTION (hints) must end the statement.
    if (isWord && k.up == "OPTION") {
      if (!planPunct(t, i + 1, "(")) return planRefuse("deny.trailing", std::string(kPlanTrailing));
      size_t j = i + 2;
      for (; j < t.size() && !(t[j].depth == 1 && planPunct(t, j, ")")); ++j) {
        const ctok& h = t[j];
        if (h.kind == tokIdent) return planRefuse("deny.hint", "Query hints take no quoted names.");
        if (h.kind == tokWord && !mssqlHints().contains(h.up) && !planNumberOrVar(h)) {
          return planRefuse("deny.hint", "This query hint is not allowed: " + shownName(h.up));
        }
      }
      if (j + 1 == t.size()) return std::nullopt;
      return planRefuse("deny.trailing", std::string(kPlanTrailing));
    }
    // 4. Two operands in a row: text that is not part of the tail.
    if (i > tail) {
      const bool operand = (isWord && !mssqlTailWords().contains(k.up)) || k.kind == tokIdent || k.kind == tokString;
      const ctok& b = t[i - 1];
      const bool ends = (b.kind == tokWord && (!mssqlTailWords().contains(b.up) || exprEndWords().contains(b.up))) ||
                        b.kind == tokIdent || b.kind == tokString || (b.kind == tokPunct && b.text == ")");
      if (operand && ends) return planRefuse("deny.trailing", std::string(kPlanTrailing));
    }
  }
  return std::nullopt;
}

std::vector<AgentName> mssqlNames(const std::vector<agentChain>& chains) {
  planNameList out;
  for (const agentChain& c : chains) {
    if (c.parts.size() >= 3 || c.call) continue;
    if (c.parts.size() == 1) {
      const std::string& w = c.parts[0];
      if (mssqlKeywords().contains(w) || mssqlBuiltins().contains(w) || mssqlTailWords().contains(w)) continue;
    }
    out.add(c);
  }
  return out.take();
}

std::vector<AgentName> oracleNames(const std::vector<agentChain>& chains) {
  planNameList out;
  for (const agentChain& c : chains) {
    if (c.parts.size() == 1 && !c.quoted[0]) {
      const std::string& w = c.parts[0];
      if (oracleBuiltins().contains(w) || oracleKeywords().contains(w) || oraclePseudo().contains(w)) continue;
    }
    out.add(c);
  }
  return out.take();
}

}  // namespace keplo::sqlscan
