// Issue lists with their cached first pages, the ticket task index, known
// scopes, the resolution of pasted keys and links, and the ticket cache.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"
#include "connectors/gitlab/gitlab.h"
#include "core/contract/errors.h"
#include "core/trackers/service.h"

namespace keplo::core::trackers {

namespace {

constexpr Duration kListDeadline = 45 * kSecond;
constexpr Duration kTicketTTL = 2 * kMinute;

// The cached items: one JSON array of TicketSummary objects; times in RFC
// 3339 with nanoseconds (a zero time as written by the connectors).
std::string issEncode(const std::vector<connectors::TicketSummary>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += connectors::TicketSummaryJSON(items[i]);
  }
  return out + "]";
}

std::optional<std::vector<connectors::TicketSummary>> issDecode(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array()) return std::nullopt;
  std::vector<connectors::TicketSummary> out;
  for (const nlohmann::json& o : j) {
    if (!o.is_object()) return std::nullopt;
    connectors::TicketSummary s;
    auto str = [&](const char* key) {
      auto it = o.find(key);
      return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    s.Key = str("key");
    s.URL = str("url");
    s.Title = str("title");
    s.Type = str("type");
    s.Status = str("status");
    s.StatusCategory = str("statusCategory");
    s.Priority = str("priority");
    s.Scope = str("scope");
    s.Sprint = str("sprint");
    if (Result<Time> t = ParseRFC3339(str("updated"))) s.Updated = *t;
    out.push_back(std::move(s));
  }
  return out;
}

std::string issUpper(std::string_view s) { return ToUpper(s); }

}  // namespace

std::string ScopeOfKey(std::string_view provider, std::string_view key) {
  if (provider == "azure") return "";
  const size_t at = provider == "github" || provider == "gitlab" ? key.find_first_of("#!") : key.find('-');
  return std::string(at == std::string_view::npos ? key : key.substr(0, at));
}

std::optional<std::string> ProjectForScope(const std::vector<store::ConnectionMapping>& mappings,
                                           std::string_view scope) {
  for (const store::ConnectionMapping& m : mappings) {
    if (EqualFold(m.Scope, scope)) {
      if (m.ProjectID.empty()) return std::nullopt;
      return m.ProjectID;
    }
  }
  return std::nullopt;
}

std::map<std::string, std::string, std::less<>> Service::ticketTasks() const {
  std::map<std::string, std::string, std::less<>> index;
  if (!n_.tasks) return index;
  Result<std::vector<store::Task>> tasks = n_.tasks(n_.ctx);
  if (!tasks) return index;
  for (const store::Task& t : *tasks) {
    if (t.Kind != "ticket") continue;
    nlohmann::json j = nlohmann::json::parse(t.SourceJSON, nullptr, false);
    if (!j.is_object()) continue;
    auto conn = j.find("connection");
    auto ticket = j.find("ticket");
    if (conn == j.end() || !conn->is_string() || ticket == j.end() || !ticket->is_object()) continue;
    auto key = ticket->find("key");
    if (key == ticket->end() || !key->is_string()) continue;
    index[conn->get<std::string>() + "|" + key->get<std::string>()] = t.ID;
  }
  return index;
}

std::set<std::string, std::less<>> Service::knownScopes(const std::vector<store::Connection>& all) const {
  std::set<std::string, std::less<>> known;
  std::map<std::string, std::string, std::less<>> providerOf;
  for (const store::Connection& c : all) {
    providerOf[c.ID] = c.Provider;
    for (const store::ConnectionMapping& m : c.Mappings) {
      if (!m.Scope.empty()) known.insert(c.ID + "|" + issUpper(m.Scope));
    }
    std::vector<std::string> lists = {"mine"};
    if (Result<std::vector<store::ConnectionQuery>> qs = n_.connections->ListQueries(n_.ctx, c.ID)) {
      for (const store::ConnectionQuery& q : *qs) lists.push_back(store::QueryListName(q.ID));
    }
    for (const std::string& name : lists) {
      Result<store::ConnectionList> l = n_.connections->GetList(n_.ctx, c.ID, name);
      if (!l) continue;
      if (auto items = issDecode(l->ItemsJSON)) {
        for (const connectors::TicketSummary& s : *items) {
          if (!s.Scope.empty()) known.insert(c.ID + "|" + issUpper(s.Scope));
        }
      }
    }
  }
  for (const auto& [entry, task] : ticketTasks()) {
    const size_t bar = entry.find('|');
    const std::string id = entry.substr(0, bar);
    auto p = providerOf.find(id);
    if (p == providerOf.end()) continue;
    const std::string scope = ScopeOfKey(p->second, entry.substr(bar + 1));
    if (!scope.empty()) known.insert(id + "|" + issUpper(scope));
  }
  return known;
}

std::vector<IssueSummary> Service::issueViews(const std::vector<connectors::TicketSummary>& items,
                                              const store::Connection& c) const {
  const auto index = ticketTasks();
  std::vector<IssueSummary> rows;
  rows.reserve(items.size());
  for (const connectors::TicketSummary& s : items) {
    IssueSummary r{.key = s.Key,
                   .url = s.URL,
                   .title = s.Title,
                   .type = s.Type,
                   .status = s.Status,
                   .statusCategory = s.StatusCategory,
                   .priority = s.Priority,
                   .updatedAt = FormatRFC(s.Updated),
                   .scope = s.Scope,
                   .projectId = ProjectForScope(c.Mappings, s.Scope),
                   .taskId = std::nullopt,
                   .sprint = s.Sprint};
    if (auto it = index.find(c.ID + "|" + s.Key); it != index.end()) r.taskId = it->second;
    rows.push_back(std::move(r));
  }
  return rows;
}

Result<Service::ListPage> Service::listPage(std::string_view list, std::string_view cursor, bool refresh,
                                            const FetchFunc& fetch, const store::Connection& c) {
  IssueList start;
  start.connectionId = c.ID;
  IssueList cached = start;
  bool haveCache = false;
  if (Result<store::ConnectionList> l = n_.connections->GetList(n_.ctx, c.ID, list)) {
    haveCache = true;
    if (auto items = issDecode(l->ItemsJSON)) {
      for (IssueSummary& r : issueViews(*items, c)) cached.items.push_back(std::move(r));
      cached.next = l->Next;
      cached.fetchedAt = FormatRFC(l->FetchedAt);
    }
  }
  if (!fetch || (cursor.empty() && !refresh && haveCache)) return ListPage{cached, std::nullopt};
  Result<std::shared_ptr<const connectors::Provider>> p = provider(c.Provider);
  if (!p) return Fail(p.error());
  Result<connectors::Conn> h = conn(c);
  if (!h) {
    IssueList r = cached;
    r.stale = true;
    r.problem = "auth";
    r.text = connectionView(c).statusText;
    return ListPage{r, connectors::Error{connectors::Kind::kAuth, 0, "no token", Duration{0}}};
  }
  auto [fctx, cancel] = WithTimeout(n_.ctx, kListDeadline);
  connectors::Outcome<connectors::Page<connectors::TicketSummary>> page = fetch(fctx, **p, cursor, *h);
  cancel();
  if (!page) {
    noteFailure(page.error(), c);
    IssueList r = cursor.empty() ? cached : start;
    r.stale = true;
    Problem pr = problemOf(page.error(), "", false, c);
    r.problem = pr.problem;
    r.text = pr.text;
    return ListPage{r, page.error()};
  }
  noteSuccess(c);
  const Time at = now();
  if (cursor.empty()) {
    if (Error err = n_.connections->PutList(n_.ctx, c.ID, list, issEncode(page->Items), page->Next, at)) {
      logf("core: connector %s: cache: %v", c.ID, err);
    }
  }
  IssueList r = start;
  for (IssueSummary& row : issueViews(page->Items, c)) r.items.push_back(std::move(row));
  r.next = page->Next;
  r.fetchedAt = FormatRFC(at);
  return ListPage{r, std::nullopt};
}

Result<IssueList> Service::ListIssues(const Context& ctx, std::string_view id, std::string_view cursor, bool refresh) {
  Result<store::Connection> c = getConnection(ctx, id);
  if (!c) return Fail(c.error());
  Result<ListPage> page = listPage(
      "mine", cursor, refresh,
      [](const Context& fctx, const connectors::Provider& p, std::string_view cur, const connectors::Conn& h) {
        return p.MyIssues(fctx, h, cur);
      },
      *c);
  if (!page) return Fail(page.error());
  return page->list;
}

Result<TicketMatch> Service::ResolveTicket(const Context& ctx, std::string_view given) const {
  TicketMatch m;
  const std::string_view text = TrimSpace(given);
  if (text.empty() || text.size() > 2000) {
    m.text = "Paste a ticket link or key, like KOO-123, acme/api#42 or a URL.";
    return m;
  }
  std::map<std::string, connectors::Ref, std::less<>> refs;
  for (const char* id : {"jira", "github", "linear", "gitlab", "youtrack", "azure"}) {
    auto p = providers_.find(id);
    if (p == providers_.end() || !p->second) continue;
    if (std::optional<connectors::Ref> r = p->second->ParseRef(text)) {
      if (refs.empty()) m.key = r->Key;
      m.providers.push_back(id);
      refs[id] = *r;
    }
  }
  if (refs.empty()) {
    m.text = "That is not a ticket link or key Jira, GitHub, Linear, GitLab, YouTrack or Azure DevOps would know.";
    return m;
  }
  Result<std::vector<store::Connection>> all = n_.connections->List(ctx);
  if (!all) return Fail(mapped(all.error()));
  int bare = 0;
  for (const store::Connection& c : *all) {
    if (auto r = refs.find(c.Provider); r != refs.end() && r->second.Host.empty()) ++bare;
  }
  struct Ranked {
    std::string id, key;
    int score = 0;
  };
  std::vector<Ranked> ranked;
  std::optional<std::set<std::string, std::less<>>> known;
  std::string linkHost;
  for (const store::Connection& c : *all) {
    auto r = refs.find(c.Provider);
    if (r == refs.end()) continue;
    const connectors::Ref& ref = r->second;
    if (!ref.Host.empty()) {
      linkHost = ref.Host;
      if (!EqualFold(ref.Host, webHost(c))) continue;
      std::string key = ref.Key;
      if (c.Provider == "gitlab" && !c.BaseURL.empty()) key = connectors::gitlab::StripContext(c.BaseURL, key);
      ranked.push_back(Ranked{c.ID, key, 3});
      continue;
    }
    const std::string scope = ScopeOfKey(c.Provider, ref.Key);
    int score = 1;
    if (ProjectForScope(c.Mappings, scope)) {
      score = 2;
    } else if (bare > 1) {
      if (!known) known = knownScopes(*all);
      if (known->contains(c.ID + "|" + issUpper(scope))) score = 2;
    }
    ranked.push_back(Ranked{c.ID, ref.Key, score});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.score > b.score; });
  for (const Ranked& r : ranked) m.connections.push_back(r.id);
  if (!ranked.empty()) {
    m.key = ranked.front().key;
    m.sure = ranked.size() == 1 || ranked[1].score < ranked[0].score;
    return m;
  }
  for (const auto& [id, ref] : refs) {
    if (!ref.Host.empty()) linkHost = ref.Host;
  }
  if (!linkHost.empty()) {
    m.text = "No connection for " + linkHost + " yet. Add one in Settings → Connectors.";
    return m;
  }
  std::string names;
  for (const std::string& p : m.providers.items()) {
    if (!names.empty()) names += " or ";
    names += DisplayName(p);
  }
  m.text = "No " + names + " connection can open it. Add one in Settings → Connectors.";
  return m;
}

connectors::Outcome<connectors::Ticket> Service::fetchTicket(std::string_view key, bool fresh, Duration deadline,
                                                             const store::Connection& c) {
  const std::string cacheKey = c.ID + "|" + std::string(key);
  if (!fresh) {
    std::lock_guard lock(mu_);
    if (auto it = tickets_.find(cacheKey); it != tickets_.end() && now().Sub(it->second.second) < kTicketTTL) {
      return it->second.first;
    }
  }
  Result<std::shared_ptr<const connectors::Provider>> p = provider(c.Provider);
  if (!p) return connectors::Fail(connectors::Kind::kUnsupported, p.error().message());
  Result<connectors::Conn> h = conn(c);
  if (!h) return connectors::Fail(connectors::Kind::kAuth, "no token");
  std::optional<connectors::Ref> ref = (*p)->ParseRef(key);
  if (!ref) return connectors::Fail(connectors::Kind::kInvalid, Sprintf("not a %s key", DisplayName(c.Provider)));
  auto [gctx, cancel] = WithTimeout(n_.ctx, deadline);
  connectors::Outcome<connectors::Ticket> t = (*p)->Get(gctx, *h, *ref, connectors::GetOptions{});
  cancel();
  if (!t) {
    noteFailure(t.error(), c);
    return t;
  }
  noteSuccess(c);
  t->Provider = c.Provider;
  const Time at = now();
  std::lock_guard lock(mu_);
  for (auto it = tickets_.begin(); it != tickets_.end();) {
    it = at.Sub(it->second.second) >= kTicketTTL ? tickets_.erase(it) : std::next(it);
  }
  tickets_[cacheKey] = {*t, at};
  return t;
}

Error Service::ticketError(const connectors::Error& err, const store::Connection& c) const {
  Problem p = problemOf(err, "", false, c);
  std::string_view code = contract::code::kUnavailable;
  if (p.problem == "invalid") code = contract::code::kInvalidArgument;
  if (p.problem == "notFound") code = contract::code::kNotFound;
  return contract::Coded(code, p.text);
}

}  // namespace keplo::core::trackers
