// The usage report: one box per agent with its billing mode, plan, labelled
// rate-limit windows, tokens and cost, per-account boxes when an agent is
// used with several accounts, and each fenrow's usage split by agent; its
// debounced "usage:report" event; and the window labels and order.
#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/format.h"
#include "base/paths.h"
#include "core/usage/prices.h"
#include "core/usage/service.h"
#include "json/codec.h"
#include "store/store.h"

namespace keplo::core::usage {

KEPLO_RECORD_CODEC(TokenBreakdown)
KEPLO_RECORD_CODEC(PlanLimit)
KEPLO_RECORD_CODEC(AccountUsage)
KEPLO_RECORD_CODEC(ProviderUsage)
KEPLO_RECORD_CODEC(AgentShare)
KEPLO_RECORD_CODEC(FenrowUsage)
KEPLO_RECORD_CODEC(UsageReport)

namespace {

constexpr std::string_view kAgentOrder[] = {"claude", "codex", "copilot", "cursor", "agy", "grok"};
constexpr Duration kDay = std::chrono::hours(24);

bool isDefaultAccount(std::string_view account) { return account.empty() || account == "default"; }

// The account folder of a stored account text: "" for the default account,
// else the cleaned path.
std::string accountFolder(std::string_view account) {
  return isDefaultAccount(account) ? std::string() : path::Clean(account);
}

// Agent, NUL, folder.
std::string accountKey(std::string_view agent, std::string_view folder) {
  std::string k(agent);
  k.push_back('\0');
  k += folder;
  return k;
}

// The rule of the session service: the part after the first colon starts
// with "tile-" or "proc-".
bool provisional(std::string_view id) {
  size_t colon = id.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view rest = id.substr(colon + 1);
  return rest.starts_with("tile-") || rest.starts_with("proc-");
}

// Lower case per code point, for comparing names without case.
std::string lowered(std::string_view s) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) {
      out.push_back(static_cast<char>(*p));
      p++;
      left--;
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

bool fresh(Time t, Time now) { return !t.IsZero() && now.Sub(t) < kDay; }

// One session's contribution.
struct sessionPart {
  std::string agent, account, fenrow;
  TokenBreakdown tokens;
  bool hasTokens = false, estimate = false;
  std::optional<double> cost;
  bool costExact = false;
};

struct sum {
  TokenBreakdown tokens;
  int64_t sessions = 0, withTokens = 0, reported = 0;
  bool estimated = false;
  double cost = 0;
  bool costUnknown = false;

  void add(const sessionPart& p) {
    sessions++;
    tokens.input += p.tokens.input;
    tokens.output += p.tokens.output;
    tokens.cacheRead += p.tokens.cacheRead;
    tokens.cacheWrite += p.tokens.cacheWrite;
    if (!p.hasTokens) return;
    withTokens++;
    estimated = estimated || p.estimate;
    if (p.costExact) reported++;
    if (p.cost) {
      cost += *p.cost;
    } else {
      costUnknown = true;
    }
  }
  std::optional<double> costUSD() const {
    if (costUnknown) return std::nullopt;
    return cost;
  }
};

struct modeHint {
  std::string mode, hint;
};

}  // namespace

// ---- Window labels and order

std::string titleWords(std::string_view s) {
  std::string t(s);
  std::replace(t.begin(), t.end(), '_', ' ');
  if (t.empty()) return t;
  utf8proc_int32_t c = 0;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(t.data()),
                                        static_cast<utf8proc_ssize_t>(t.size()), &c);
  if (n <= 0) return t;
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_toupper(c), buf);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(m)) + t.substr(static_cast<size_t>(n));
}

std::optional<AgyPool> agyPool(std::string_view window) {
  static const RE2 re("^(gemini|3p)((?:-[a-z0-9]+)*)-(5h|weekly)$");
  std::string family, words, period;
  if (!RE2::FullMatch(window, re, &family, &words, &period)) return std::nullopt;
  AgyPool p{.family = family, .words = {}, .period = period};
  size_t start = 0;
  while (start <= words.size()) {
    size_t dash = words.find('-', start);
    std::string piece = words.substr(start, dash == std::string::npos ? std::string::npos : dash - start);
    if (!piece.empty() && piece != "wtu") p.words.push_back(piece);
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  return p;
}

std::optional<std::string> agyPoolLabel(std::string_view window) {
  std::optional<AgyPool> p = agyPool(window);
  if (!p) return std::nullopt;
  std::string out = p->family == "gemini" ? "Gemini" : "Claude and GPT models";
  for (const std::string& w : p->words) out += " " + titleWords(w);
  out += " " + p->period;
  return out;
}

int agyRank(std::string_view window) {
  std::optional<AgyPool> p = agyPool(window);
  if (!p) return 0;
  return (p->family == "3p" ? 10 : 0) + (p->period == "weekly" ? 1 : 0) + (p->words.empty() ? 0 : 2);
}

int windowRank(std::string_view window) {
  if (window == "5h") return 0;
  if (window == "7d") return 1;
  if (agyPool(window)) return 10 + agyRank(window);
  return 2;
}

std::string LimitLabel(std::string_view agent, std::string_view window) {
  if (agent == "agy") {
    if (std::optional<std::string> l = agyPoolLabel(window)) return *l;
  }
  if (window == "1d") return "Daily";
  if (window == "5h") return agent == "claude" ? "5-hour session" : "5-hour";
  if (window == "7d") return "Weekly";
  if (window == "spend_limit") return "Spend limit";
  constexpr std::string_view kWeek = "seven_day_", kFive = "five_hour_";
  if (window.starts_with(kWeek) && window.size() > kWeek.size()) {
    return "Weekly (" + titleWords(window.substr(kWeek.size())) + ")";
  }
  if (window.starts_with(kFive) && window.size() > kFive.size()) {
    return "5-hour (" + titleWords(window.substr(kFive.size())) + ")";
  }
  static const RE2 re("^(\\d+)([mhd])$");
  std::string digits, unit;
  if (RE2::FullMatch(window, re, &digits, &unit)) {
    // Written back without leading zeros (as text, so no number overflows).
    size_t nz = digits.find_first_not_of('0');
    std::string n = nz == std::string::npos ? "0" : digits.substr(nz);
    return n + "-" + (unit == "m" ? "minute" : unit == "h" ? "hour" : "day");
  }
  return std::string(window);
}

std::function<std::string(std::string_view)> Service::accountNames(const Context& ctx) {
  auto names = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  if (Result<std::vector<store::AgentAccount>> list = st_->Accounts.ListAgentAccounts(ctx)) {
    for (const store::AgentAccount& a : *list) (*names)[a.Root] = a.Name;
  }
  return [names](std::string_view folder) -> std::string {
    if (folder.empty()) return "Default";
    if (auto it = names->find(folder); it != names->end() && !it->second.empty()) return it->second;
    return path::Base(folder);
  };
}

Result<std::map<std::string, Service::agentLimits>> Service::limitsByAgent(const Context& ctx, Time now,
                                                                          const AccountFilter& shown) {
  Result<std::vector<store::RateLimit>> rows = st_->RateLimits.List(ctx);
  if (!rows) return Fail(rows.error());
  std::function<std::string(std::string_view)> nameOf = accountNames(ctx);
  std::map<std::string, agentLimits> out;
  std::unordered_map<std::string, std::optional<WindowNames>> names;
  for (const store::RateLimit& r : *rows) {
    if (!shown(r.Agent, r.Account, r.ObservedAt)) continue;
    agentLimits& al = out[r.Agent];
    if (r.ObservedAt > al.newest) al.newest = r.ObservedAt;
    if (!r.ResetsAt.IsZero() && r.ResetsAt < now) continue;
    const std::string key = accountKey(r.Agent, r.Account);
    auto it = names.find(key);
    if (it == names.end()) it = names.emplace(key, loadWindowNames(ctx, st_, r.Agent, r.Account)).first;
    const std::optional<WindowNames>& wn = it->second;
    std::string label;
    if (wn) {
      if (auto l = wn->labels.find(r.Window); l != wn->labels.end()) label = l->second;
    }
    if (label.empty()) label = LimitLabel(r.Agent, r.Window);
    const std::string folder = accountFolder(r.Account);
    PlanLimit pl{.window = r.Window,
                 .label = label,
                 .usedPercent = r.UsedPercent,
                 .resetsAt = std::nullopt,
                 .observedAt = formatTime(r.ObservedAt),
                 .usedUsd = r.UsedUSD,
                 .limitUsd = r.LimitUSD,
                 .account = folder,
                 .accountName = nameOf(folder)};
    if (!r.ResetsAt.IsZero()) pl.resetsAt = formatTime(r.ResetsAt);
    int order = -1;
    if (wn) {
      if (auto o = wn->order.find(r.Window); o != wn->order.end()) order = o->second;
    }
    al.rows.push_back(limitRow{.account = r.Account, .limit = std::move(pl), .order = order});
  }
  for (auto& [agent, al] : out) {
    std::stable_sort(al.rows.begin(), al.rows.end(), [](const limitRow& a, const limitRow& b) {
      const bool da = isDefaultAccount(a.account), db = isDefaultAccount(b.account);
      if (da != db) return da;
      if (a.account != b.account) return a.account < b.account;
      const int ra = windowRank(a.limit.window), rb = windowRank(b.limit.window);
      if (ra != rb) return ra < rb;
      if (a.order != b.order) {
        if (a.order < 0) return false;
        if (b.order < 0) return true;
        return a.order < b.order;
      }
      return a.limit.window < b.limit.window;
    });
  }
  return out;
}

// ---- The report

Result<UsageReport> Service::Report(const Context& ctx, std::string_view window) {
  const Time now = clock_->Now();
  Result<Time> from = Start(window, now);
  if (!from) return Fail(from.error());
  Result<std::vector<store::Session>> rows = windowFor(ctx, window, *from);
  if (!rows) return Fail(rows.error());

  auto activity = [](const store::Session& s) { return s.LastActivityAt.IsZero() ? s.StartedAt : s.LastActivityAt; };
  std::unordered_map<std::string, Time> latest;
  for (const store::Session& s : *rows) {
    Time& t = latest[accountKey(s.Agent, accountFolder(s.Account))];
    if (activity(s) > t) t = activity(s);
  }

  // Which accounts are shown: the default ones, the stored ones, and removed
  // ones seen in the last 24 h.
  std::optional<std::set<std::string>> stored;
  if (Result<std::vector<store::AgentAccount>> list = st_->Accounts.ListAgentAccounts(ctx)) {
    stored.emplace();
    for (const store::AgentAccount& a : *list) stored->insert(accountKey(a.Agent, accountFolder(a.Root)));
  }
  AccountFilter shown = [&](std::string_view agent, std::string_view account, Time observed) {
    if (!stored || isDefaultAccount(account)) return true;
    const std::string key = accountKey(agent, accountFolder(account));
    if (stored->contains(key) || fresh(observed, now)) return true;
    auto it = latest.find(key);
    return it != latest.end() && fresh(it->second, now);
  };

  Result<std::map<std::string, agentLimits>> limits = limitsByAgent(ctx, now, shown);
  if (!limits) return Fail(limits.error());
  Result<std::vector<store::Fenrow>> fenrowList = st_->Fenrows.List(ctx);
  if (!fenrowList) return Fail(fenrowList.error());

  std::map<std::string, sum, std::less<>> agentSums;
  std::map<std::string, std::map<std::string, sum>> accountSums;  // agent -> folder -> sum
  std::map<std::string, Time> agentLatest;
  std::vector<sessionPart> parts;
  for (const store::Session& s : *rows) {
    if (provisional(s.ID) || ProviderOf(s.Agent).empty()) continue;
    sessionPart p{.agent = s.Agent, .account = accountFolder(s.Account), .fenrow = s.FenrowID};
    const std::string kind = kindOf(s.Agent, s.Usage);
    if (kind == "exact" || kind == "estimate") {
      const store::Usage& u = s.Usage;
      p.tokens = TokenBreakdown{.input = u.Input, .output = u.Output, .cacheRead = u.CacheRead,
                                .cacheWrite = u.CacheWrite};
      p.hasTokens = u.Input + u.Output + u.CacheRead + u.CacheWrite >= 1 || u.CostUSDMicros.has_value();
      p.estimate = kind == "estimate";
      if (u.CostUSDMicros) {
        p.cost = static_cast<double>(*u.CostUSDMicros) / 1'000'000.0;
        p.costExact = true;
      } else if (p.hasTokens) {
        p.cost = Cost(s.Model, u.Input, u.Output, u.CacheRead, u.CacheWrite);
      }
    }
    if (!shown(p.agent, p.account, Time())) p.account.clear();
    agentSums[p.agent].add(p);
    accountSums[p.agent][p.account].add(p);
    Time& t = agentLatest[p.agent];
    if (activity(s) > t) t = activity(s);
    parts.push_back(std::move(p));
  }

  std::function<std::string(std::string_view)> nameOf = accountNames(ctx);
  auto planOf = [&](std::string_view agent, std::string_view account) {
    std::string p = storedPlan(ctx, st_, agent, account);
    return p.empty() ? p : titleWords(p);
  };
  auto plan = [&](std::string_view agent) {
    std::string p = planOf(agent, "");
    if (p.empty() && agent == "claude" && opts_.ClaudePlan) p = opts_.ClaudePlan();
    return p;
  };
  const bool statusline = opts_.StatuslineInstalled && opts_.StatuslineInstalled();
  const bool agyStatusline = opts_.AgyStatuslineInstalled && opts_.AgyStatuslineInstalled();
  auto askable = [&](std::string_view agent) { return opts_.LimitsAskable && opts_.LimitsAskable(agent); };
  auto modeOf = [&](std::string_view agent, Time newest, Time latestAt, bool hasTokens) -> modeHint {
    const bool freshObs = !newest.IsZero() && (latestAt.IsZero() || !(newest < latestAt.Add(-kDay)));
    if (agent == "claude") {
      if (!newest.IsZero()) return {"subscription", ""};
      if (askable(agent)) return {"unknown", ""};
      if (statusline) return {"unknown", "claude_limits_pending"};
      return {"unknown", "enable_claude_statusline"};
    }
    if (agent == "agy") {
      if (!newest.IsZero()) return {"subscription", ""};
      if (askable(agent)) return {"unknown", ""};
      if (agyStatusline) return {"unknown", hasTokens ? "" : "no_data"};
      return {"unknown", "enable_agy_statusline"};
    }
    if (agent == "codex") {
      if (freshObs) return {"subscription", ""};
      if (hasTokens) return {"api", ""};
      return {"unknown", ""};
    }
    if (agent == "grok") {
      const std::string billing = opts_.Billing ? opts_.Billing(agent) : std::string();
      if (billing == "api") return {"api", ""};
      if (billing == "subscription") return {"subscription", ""};
      return {"unknown", ""};
    }
    if (agent == "cursor" || agent == "copilot") return {"subscription", ""};
    return {"unknown", "no_data"};
  };

  UsageReport out;
  out.window = std::string(window);
  out.computedAt = formatTime(now);
  std::map<std::string, std::string> modes;
  std::vector<ProviderUsage> providers;
  for (std::string_view agentView : kAgentOrder) {
    const std::string agent(agentView);
    auto lim = limits->find(agent);
    const bool hasLimits = lim != limits->end() && !lim->second.rows.empty();
    auto sumIt = agentSums.find(agent);
    if (sumIt == agentSums.end() && !hasLimits) continue;
    const sum s = sumIt == agentSums.end() ? sum{} : sumIt->second;
    const Time newest = lim == limits->end() ? Time() : lim->second.newest;
    modeHint mh = modeOf(agent, newest, agentLatest[agent], s.withTokens > 0);
    ProviderUsage box{.agent = agent, .provider = ProviderOf(agent), .mode = mh.mode, .hint = mh.hint};
    box.tokens = s.tokens;
    box.estimated = s.estimated;
    box.sessions = s.sessions;
    box.limitsAskable = askable(agent);
    std::vector<PlanLimit> boxLimits;
    if (box.mode == "subscription") {
      if (hasLimits) {
        for (const limitRow& r : lim->second.rows) boxLimits.push_back(r.limit);
        box.limitsSource = agent == "claude" || agent == "agy" ? "statusline" : agent == "codex" ? "rollout" : "none";
        if ((agent == "claude" || agent == "agy") && box.limitsAskable) box.limitsSource = "rollout";
      }
      box.plan = plan(agent);
    } else if (box.mode == "api") {
      box.costUsd = s.costUSD();
      box.costExact = box.costUsd.has_value() && s.withTokens > 0 && s.withTokens == s.reported;
    }
    if (box.hint.empty() && s.withTokens == 0 && boxLimits.empty() && box.mode != "api") box.hint = "no_data";

    // The account boxes, when two or more accounts appear.
    std::set<std::string> accts;
    for (const auto& [folder, _] : accountSums[agent]) accts.insert(folder);
    for (const PlanLimit& l : boxLimits) accts.insert(l.account);
    std::vector<AccountUsage> accountBoxes;
    if (accts.size() >= 2) {
      std::vector<std::string> order(accts.begin(), accts.end());
      std::stable_sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
        if (a.empty() != b.empty()) return a.empty();
        const std::string na = lowered(nameOf(a)), nb = lowered(nameOf(b));
        if (na != nb) return na < nb;
        return a < b;
      });
      for (const std::string& folder : order) {
        const sum as = accountSums[agent].contains(folder) ? accountSums[agent][folder] : sum{};
        AccountUsage ab{.account = folder, .accountName = nameOf(folder)};
        ab.tokens = as.tokens;
        ab.estimated = as.estimated;
        ab.sessions = as.sessions;
        std::vector<PlanLimit> own;
        for (const PlanLimit& l : boxLimits) {
          if (l.account == folder) own.push_back(l);
        }
        ab.limits = json::List<PlanLimit>(std::move(own));
        if (box.mode == "subscription") {
          ab.plan = folder.empty() ? plan(agent) : planOf(agent, folder);
        } else if (box.mode == "api") {
          ab.costUsd = as.costUSD();
          ab.costExact = ab.costUsd.has_value() && as.withTokens > 0 && as.withTokens == as.reported;
        }
        accountBoxes.push_back(std::move(ab));
      }
    } else if (box.mode == "subscription" && accts.size() == 1 && !accts.begin()->empty()) {
      // One extra account alone: its plan is the agent's.
      if (std::string p = planOf(agent, *accts.begin()); !p.empty()) box.plan = p;
    }
    box.limits = json::List<PlanLimit>(std::move(boxLimits));
    box.accounts = json::List<AccountUsage>(std::move(accountBoxes));
    modes[agent] = box.mode;
    providers.push_back(std::move(box));
  }
  out.providers = json::List<ProviderUsage>(std::move(providers));

  // The fenrows: listed ones in list order, then the others by id.
  std::string defaultFenrow;
  std::unordered_map<std::string, size_t> listed;
  for (size_t i = 0; i < fenrowList->size(); i++) {
    const store::Fenrow& f = (*fenrowList)[i];
    if (f.IsDefault && defaultFenrow.empty()) defaultFenrow = f.ID;
    listed.emplace(f.ID, i);
  }
  struct fenrowAcc {
    sum all;
    std::map<std::string, sum, std::less<>> byAgent;
  };
  std::map<std::string, fenrowAcc> accs;
  for (const sessionPart& p : parts) {
    fenrowAcc& a = accs[p.fenrow.empty() ? defaultFenrow : p.fenrow];
    a.all.add(p);
    a.byAgent[p.agent].add(p);
  }
  std::vector<std::string> ids;
  for (const auto& [id, _] : accs) ids.push_back(id);
  std::stable_sort(ids.begin(), ids.end(), [&](const std::string& a, const std::string& b) {
    auto la = listed.find(a), lb = listed.find(b);
    const bool ia = la != listed.end(), ib = lb != listed.end();
    if (ia != ib) return ia;
    if (ia) return la->second < lb->second;
    return a < b;
  });
  std::vector<FenrowUsage> fenrows;
  for (const std::string& id : ids) {
    const fenrowAcc& a = accs[id];
    FenrowUsage fu{.fenrowId = id};
    if (auto it = listed.find(id); it != listed.end()) fu.name = (*fenrowList)[it->second].Name;
    fu.tokens = a.all.tokens;
    fu.estimated = a.all.estimated;
    fu.sessions = a.all.sessions;
    std::vector<AgentShare> shares;
    bool anyAPI = false, unknown = false;
    double cost = 0;
    for (std::string_view agent : kAgentOrder) {
      auto it = a.byAgent.find(agent);
      if (it == a.byAgent.end()) continue;
      AgentShare share{.agent = std::string(agent), .tokens = it->second.tokens};
      if (modes[std::string(agent)] == "api") {
        share.costUsd = it->second.costUSD();
        anyAPI = true;
        if (share.costUsd) {
          cost += *share.costUsd;
        } else {
          unknown = true;
        }
      }
      shares.push_back(std::move(share));
    }
    if (anyAPI && !unknown) fu.costUsd = cost;
    fu.byAgent = json::List<AgentShare>(std::move(shares));
    fenrows.push_back(std::move(fu));
  }
  out.fenrows = json::List<FenrowUsage>(std::move(fenrows));
  return out;
}

// ---- The debounced event

Service::~Service() {
  std::lock_guard lock(reportMu_);
  reportTimer_.Stop();
}

std::optional<contract::Payload> Service::emitReportLocked(const Context& ctx) {
  Result<UsageReport> r = Report(ctx, "today");
  if (!r) {
    Logf(opts_.Logf, "usage: report: %v", r.error());
    return std::nullopt;
  }
  UsageReport keyed = *r;
  keyed.computedAt.clear();
  std::string key = json::ToJson(keyed);
  if (key == lastReport_) return std::nullopt;
  lastReport_ = std::move(key);
  lastReportAt_ = clock_->Now();
  return contract::Payload::Of(std::move(*r));
}

void Service::notifyReport(const Context& ctx) {
  std::optional<contract::Payload> send;
  {
    std::lock_guard lock(reportMu_);
    if (timerPending_) return;
    const Duration since = clock_->Now().Sub(lastReportAt_);
    if (!lastReportAt_.IsZero() && opts_.ReportDebounce - since > Duration::zero()) {
      timerPending_ = true;
      reportTimer_ = clock_->AfterFunc(opts_.ReportDebounce - since, [this, ctx] {
        std::optional<contract::Payload> later;
        {
          std::lock_guard inner(reportMu_);
          timerPending_ = false;
          if (!ctx.Err()) later = emitReportLocked(ctx);
        }
        if (later && em_ != nullptr) em_->Emit("usage:report", *later);
      });
      return;
    }
    send = emitReportLocked(ctx);
  }
  if (send && em_ != nullptr) em_->Emit("usage:report", *send);
}

}  // namespace keplo::core::usage
