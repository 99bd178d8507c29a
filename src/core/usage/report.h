// The usage report's page records (the payload of "usage:report" and of the
// page's report call) and the rate-limit window labels shared with the
// notification centre.
//
// Lists are always written as lists; optional numbers and texts as null when
// absent. Times are UTC, RFC 3339 with three fraction digits and "Z".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace keplo::core::usage {

struct TokenBreakdown {
  int64_t input = 0, output = 0, cacheRead = 0, cacheWrite = 0;
};
KEPLO_RECORD(TokenBreakdown, (), (input, output, cacheRead, cacheWrite));

// One rate-limit window of an agent account.
struct PlanLimit {
  std::string window;
  std::string label;
  double usedPercent = 0;
  std::optional<std::string> resetsAt;
  std::string observedAt;
  std::optional<double> usedUsd, limitUsd;
  std::string account;  // the account's folder, "" for the default account
  std::string accountName;
};
KEPLO_RECORD(PlanLimit, (),
             (window, label, usedPercent, resetsAt, observedAt, usedUsd, limitUsd, account, accountName));

struct AccountUsage {
  std::string account;
  std::string accountName;
  std::string plan;
  json::List<PlanLimit> limits = json::List<PlanLimit>::Empty();
  TokenBreakdown tokens;
  std::optional<double> costUsd;
  bool costExact = false;
  bool estimated = false;
  int64_t sessions = 0;
};
KEPLO_RECORD(AccountUsage, (),
             (account, accountName, plan, limits, tokens, costUsd, costExact, estimated, sessions));

// One agent's box.
struct ProviderUsage {
  std::string agent;
  std::string provider;
  std::string mode;  // "subscription", "api", "unknown"
  std::string plan;
  json::List<PlanLimit> limits = json::List<PlanLimit>::Empty();
  std::string limitsSource = "none";  // "statusline", "rollout", "none"
  bool limitsAskable = false;
  TokenBreakdown tokens;
  std::optional<double> costUsd;
  bool costExact = false;
  bool estimated = false;
  int64_t sessions = 0;
  std::string hint;
  json::List<AccountUsage> accounts = json::List<AccountUsage>::Empty();
};
KEPLO_RECORD(ProviderUsage, (),
             (agent, provider, mode, plan, limits, limitsSource, limitsAskable, tokens, costUsd, costExact, estimated,
              sessions, hint, accounts));

struct AgentShare {
  std::string agent;
  TokenBreakdown tokens;
  std::optional<double> costUsd;
};
KEPLO_RECORD(AgentShare, (), (agent, tokens, costUsd));

struct FenrowUsage {
  std::string fenrowId;
  std::string name;
  TokenBreakdown tokens;
  std::optional<double> costUsd;
  bool estimated = false;
  int64_t sessions = 0;
  json::List<AgentShare> byAgent = json::List<AgentShare>::Empty();
};
KEPLO_RECORD(FenrowUsage, (), (fenrowId, name, tokens, costUsd, estimated, sessions, byAgent));

struct UsageReport {
  std::string window;
  std::string computedAt;
  json::List<ProviderUsage> providers = json::List<ProviderUsage>::Empty();
  json::List<FenrowUsage> fenrows = json::List<FenrowUsage>::Empty();
};
KEPLO_RECORD(UsageReport, (), (window, computedAt, providers, fenrows));

// The display label of an agent's rate-limit window ("5-hour session",
// "Weekly (Opus)", "Gemini Pro 5h", "30-minute"...).
std::string LimitLabel(std::string_view agent, std::string_view window);
// The sort rank of a window: 5h, 7d, the rest, then Antigravity's pools.
int windowRank(std::string_view window);
// Antigravity's quota pools ("gemini-pro-5h", "3p-weekly").
struct AgyPool {
  std::string family;
  std::vector<std::string> words;
  std::string period;
};
std::optional<AgyPool> agyPool(std::string_view window);
std::optional<std::string> agyPoolLabel(std::string_view window);
int agyRank(std::string_view window);
// "_" becomes a blank and the first character is upper-cased.
std::string titleWords(std::string_view s);

}  // namespace keplo::core::usage
