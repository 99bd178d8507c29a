// Saved queries: listing, saving, deleting, running, and the background
// refresh passes (one worker thread per connection, joined by the pass).
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "base/uuid.h"
#include "core/contract/errors.h"
#include "core/trackers/service.h"
#include "store/errors.h"

namespace keplo::core::trackers {

namespace {

constexpr size_t kMaxQueries = 20;
constexpr Duration kMinBackoff = 5 * kMinute;

Error qryInvalid(std::string msg) { return contract::Coded(contract::code::kInvalidArgument, std::move(msg)); }

std::string qrySyntax(std::string_view provider) {
  if (provider == "jira") return "jql";
  if (provider == "azure" || provider == "github" || provider == "gitlab" || provider == "linear" ||
      provider == "youtrack") {
    return std::string(provider);
  }
  return "";
}

connectors::Kind qryKind(std::string_view code) {
  using connectors::Kind;
  static const std::map<std::string, Kind, std::less<>> kinds = {
      {"auth", Kind::kAuth},         {"scope", Kind::kScope},       {"rateLimited", Kind::kRateLimited},
      {"notFound", Kind::kNotFound}, {"invalid", Kind::kInvalid},   {"server", Kind::kServer},
      {"offline", Kind::kOffline},   {"tooLarge", Kind::kTooLarge}, {"unsupported", Kind::kUnsupported},
      {"wrongSite", Kind::kWrongSite},
  };
  auto it = kinds.find(code);
  return it == kinds.end() ? Kind::kServer : it->second;
}

}  // namespace

SavedQueryView Service::queryView(const std::optional<store::Connection>& c, const store::ConnectionQuery& q) const {
  SavedQueryView v{.id = q.ID,
                   .connectionId = q.ConnectionID,
                   .name = q.Name,
                   .query = q.Query,
                   .syntax = q.Syntax,
                   .position = q.Position,
                   .refreshMinutes = q.RefreshMinutes,
                   .lastRefreshAt = std::nullopt,
                   .problem = q.LastErrorCode,
                   .text = ""};
  if (!q.LastRefreshAt.IsZero()) v.lastRefreshAt = FormatRFC(q.LastRefreshAt);
  if (!q.LastErrorCode.empty() && c) {
    v.text = problemOf(connectors::Error{qryKind(q.LastErrorCode), 0, "", Duration{0}}, "", false, *c).text;
  }
  return v;
}

Result<std::vector<SavedQueryView>> Service::ListSavedQueries(const Context& ctx, std::string_view connectionId) const {
  if (!connectionId.empty()) {
    if (Result<store::Connection> c = getConnection(ctx, connectionId); !c) return Fail(c.error());
  }
  Result<std::vector<store::ConnectionQuery>> qs = n_.connections->ListQueries(ctx, connectionId);
  if (!qs) return Fail(mapped(qs.error()));
  std::map<std::string, std::optional<store::Connection>, std::less<>> conns;
  std::vector<SavedQueryView> out;
  for (const store::ConnectionQuery& q : *qs) {
    auto it = conns.find(q.ConnectionID);
    if (it == conns.end()) {
      Result<store::Connection> c = n_.connections->Get(ctx, q.ConnectionID);
      it = conns.emplace(q.ConnectionID, c ? std::optional(*c) : std::nullopt).first;
    }
    out.push_back(queryView(it->second, q));
  }
  return out;
}

Result<SavedQueryView> Service::SaveSavedQuery(const Context& ctx, const SavedQueryInput& in) {
  std::string name;
  for (std::string_view f : Fields(in.name)) {
    if (!name.empty()) name += ' ';
    name += f;
  }
  if (name.empty()) return Fail(qryInvalid("a saved query needs a name"));
  if (RuneCount(name) > 80) return Fail(qryInvalid("name longer than 80 characters"));
  const std::string query(TrimSpace(in.query));
  if (query.empty()) return Fail(qryInvalid("enter the query"));
  if (query.size() > 2000 || query.find('\0') != std::string::npos) {
    return Fail(qryInvalid("query longer than 2000 characters"));
  }
  const int64_t minutes = in.refreshMinutes == 0 ? 15 : in.refreshMinutes;
  if (minutes < 5 || minutes > 1440) return Fail(qryInvalid("refresh every 5 to 1440 minutes"));
  store::ConnectionQuery q;
  if (!in.id.empty()) {
    Result<store::ConnectionQuery> stored = n_.connections->GetQuery(ctx, in.id);
    if (!stored) {
      if (Is(stored.error(), store::ErrNotFound)) {
        return Fail(contract::Coded(contract::code::kNotFound, Sprintf("saved query %q", in.id)));
      }
      return Fail(mapped(stored.error()));
    }
    q = *stored;
  } else {
    q.ConnectionID = in.connectionId;
  }
  Result<store::Connection> c = getConnection(ctx, q.ConnectionID);
  if (!c) return Fail(c.error());
  const std::string syntax = qrySyntax(c->Provider);
  if (syntax.empty()) {
    return Fail(contract::Coded(contract::code::kUnsupported,
                                Sprintf("%s has no saved queries", DisplayName(c->Provider))));
  }
  if (in.id.empty()) {
    Result<std::vector<store::ConnectionQuery>> existing = n_.connections->ListQueries(ctx, c->ID);
    if (!existing) return Fail(mapped(existing.error()));
    if (existing->size() >= kMaxQueries) return Fail(qryInvalid("at most 20 saved queries per connection"));
    Result<Uuid> id = Uuid::NewV4();
    if (!id) return Fail(mapped(id.error()));
    q.ID = id->String();
  }
  q.Name = name;
  q.Query = query;
  q.Syntax = syntax;
  q.RefreshMinutes = minutes;
  Result<store::ConnectionQuery> put = n_.connections->PutQuery(ctx, q);
  if (!put) return Fail(mapped(put.error()));
  SavedQueryView v = queryView(*c, *put);
  if (n_.emit) n_.emit("savedquery:update", contract::Payload::Of(v));
  return v;
}

Error Service::DeleteSavedQuery(const Context& ctx, std::string_view id) {
  Result<store::ConnectionQuery> q = n_.connections->GetQuery(ctx, id);
  if (!q) {
    if (Is(q.error(), store::ErrNotFound)) return contract::Coded(contract::code::kNotFound, Sprintf("saved query %q", id));
    return mapped(q.error());
  }
  if (Error err = n_.connections->DeleteQuery(ctx, id)) return mapped(err);
  if (n_.emit) n_.emit("savedquery:remove", contract::Payload::Of(SavedQueryRemoved{q->ID, q->ConnectionID}));
  return {};
}

Result<IssueList> Service::RunSavedQuery(const Context& ctx, std::string_view id, std::string_view cursor,
                                         bool refresh) {
  Result<store::ConnectionQuery> q = n_.connections->GetQuery(ctx, id);
  if (!q) {
    if (Is(q.error(), store::ErrNotFound)) {
      return Fail(contract::Coded(contract::code::kNotFound, Sprintf("saved query %q", id)));
    }
    return Fail(mapped(q.error()));
  }
  Result<store::Connection> c = getConnection(ctx, q->ConnectionID);
  if (!c) return Fail(c.error());
  Result<ListPage> page = runQuery(*c, *q, cursor, refresh);
  if (!page) return Fail(page.error());
  return page->list;
}

Result<Service::ListPage> Service::runQuery(const store::Connection& c, const store::ConnectionQuery& q,
                                            std::string_view cursor, bool refresh) {
  bool called = false;
  const connectors::SavedQuery sq{q.Name, q.Query};
  Result<ListPage> page = listPage(
      store::QueryListName(q.ID), cursor, refresh,
      [&](const Context& fctx, const connectors::Provider& p, std::string_view cur, const connectors::Conn& h) {
        called = true;
        return p.Search(fctx, h, sq, cur);
      },
      c);
  if (!page || !called || !cursor.empty()) return page;
  const std::string code = page->failure ? std::string(connectors::KindName(page->failure->Kind)) : "";
  if (Error err = n_.connections->MarkQuery(n_.ctx, q.ID, now(), code.empty() && page->failure ? "server" : code)) {
    logf("core: saved query %s: %v", q.ID, err);
  } else if (Result<store::ConnectionQuery> back = n_.connections->GetQuery(n_.ctx, q.ID)) {
    if (n_.emit) n_.emit("savedquery:update", contract::Payload::Of(queryView(c, *back)));
  }
  return page;
}

void Service::kickQueryRefresh() {
  {
    std::lock_guard lock(qmu_);
    if (qrunning_) return;
    qrunning_ = true;
  }
  auto pass = [this] {
    refreshDueQueries(now());
    std::lock_guard lock(qmu_);
    qrunning_ = false;
  };
  if (!n_.goBG || !n_.goBG("saved queries", pass)) {
    std::lock_guard lock(qmu_);
    qrunning_ = false;
  }
}

void Service::refreshDueQueries(Time at) {
  Result<std::vector<store::ConnectionQuery>> qs = n_.connections->ListQueries(n_.ctx, "");
  if (!qs) {
    logf("core: saved queries: %v", qs.error());
    return;
  }
  std::map<std::string, std::vector<store::ConnectionQuery>, std::less<>> due;
  for (const store::ConnectionQuery& q : *qs) {
    if (q.LastRefreshAt.IsZero() || !(at < q.LastRefreshAt.Add(q.RefreshMinutes * kMinute))) {
      due[q.ConnectionID].push_back(q);
    }
  }
  std::vector<std::jthread> workers;
  for (auto& [id, queries] : due) {
    {
      std::lock_guard lock(qmu_);
      if (qbusy_.contains(id)) continue;
      if (auto w = qwaitTil_.find(id); w != qwaitTil_.end() && at < w->second) continue;
      qbusy_.insert(id);
    }
    workers.emplace_back([this, id, queries, at] {
      struct Release {
        Service* s;
        std::string id;
        ~Release() {
          std::lock_guard lock(s->qmu_);
          s->qbusy_.erase(id);
        }
      } release{this, id};
      Result<store::Connection> c = n_.connections->Get(n_.ctx, id);
      if (!c) return;
      const std::string status = connectionView(*c).status;
      if (status == "expired" || status == "needsToken") return;
      for (const store::ConnectionQuery& q : queries) {
        if (n_.ctx.Err()) return;
        Result<ListPage> page = runQuery(*c, q, "", true);
        if (!page) return;
        if (!page->failure) continue;
        const connectors::Kind k = page->failure->Kind;
        if (k == connectors::Kind::kAuth || k == connectors::Kind::kOffline) return;
        if (k == connectors::Kind::kRateLimited) {
          const Duration wait = std::max(page->failure->RetryAfter, kMinBackoff);
          {
            std::lock_guard lock(qmu_);
            qwaitTil_[id] = at.Add(wait);
          }
          logf("core: saved queries of %s: rate limited, next refresh in %s", id, WaitText(wait));
          return;
        }
      }
    });
  }
  // The jthreads join here: the pass covers all its workers.
}

}  // namespace keplo::core::trackers
