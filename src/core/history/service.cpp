#include "core/history/service.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "core/pageerr/shared.h"
#include "json/codec.h"
#include "json/record_codec.h"
#include "sessions/view.h"
#include "store/store.h"

namespace keplo::core::history {

KEPLO_RECORD_CODEC(Filter)
KEPLO_RECORD_CODEC(Page)

namespace {

constexpr std::string_view kHistoryAgents[] = {"claude", "codex", "copilot", "cursor", "agy", "grok"};
constexpr std::string_view kHistoryBadges[] = {"running", "waiting", "done", "idle", "error"};

template <class... A>
Error historyInvalid(std::string_view format, const A&... args) {
  return Errorf("%w: %s", ports::ErrHistoryInvalid, Sprintf(format, args...));
}

bool historyOneOf(std::string_view v, std::span<const std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// No text: the zero time (no bound).
Result<Time> historyParseTime(std::string_view field, const std::optional<std::string>& text) {
  if (!text) return Time{};
  Result<Time> t = ParseRFC3339(*text);
  if (!t) return Fail(historyInvalid("%s %q is not RFC 3339", field, *text));
  return t->UTC();
}

// When a row sorts in the merged list: last activity, else start, else update.
Time historyRowTime(const store::Session& s) {
  if (!s.LastActivityAt.IsZero()) return s.LastActivityAt;
  if (!s.StartedAt.IsZero()) return s.StartedAt;
  return s.UpdatedAt;
}

}  // namespace

Service::Service(store::Store* st, AdapterFunc adapter, ViewFunc view, RemoteFunc remote)
    : st_(st), view_(std::move(view)), remote_(std::move(remote)) {
  if (!view_) {
    view_ = [adapter](const Context&, const store::Session& s) -> Result<contract::SessionView> {
      agents::AdapterPtr ad = adapter ? adapter(s.Agent) : agents::Lookup(s.Agent);
      // The service's view record and the page's share one JSON form.
      return json::FromJson<contract::SessionView>(
          json::ToJson(sessions::View(s, ad ? ad->Capabilities() : agents::Capabilities{})));
    };
  }
}

Result<store::SessionFilter> Service::storeFilter(const Filter& f) {
  store::SessionFilter sf;
  if (f.page < 1) return Fail(historyInvalid("page %d", f.page));
  if (f.perPage < 1 || f.perPage > kMaxPerPage) {
    return Fail(historyInvalid("perPage %d (1…%d)", f.perPage, kMaxPerPage));
  }
  if (f.projectId) sf.ProjectID = *f.projectId;
  if (!f.ProjectIDs.empty()) {
    sf.ProjectIDs = f.ProjectIDs;
    sf.ProjectID.clear();
  }
  if (f.fenrowId) sf.FenrowID = *f.fenrowId;
  if (f.agent) {
    if (!historyOneOf(*f.agent, kHistoryAgents)) return Fail(historyInvalid("agent %q", *f.agent));
    sf.Agent = *f.agent;
  }
  if (f.badge && !historyOneOf(*f.badge, kHistoryBadges)) {
    return Fail(historyInvalid("badge %q", *f.badge));
  }
  Result<Time> from = historyParseTime("from", f.from);
  if (!from) return Fail(from.error());
  Result<Time> to = historyParseTime("to", f.to);
  if (!to) return Fail(to.error());
  sf.From = *from;
  sf.To = *to;
  return sf;
}

Result<Page> Service::Query(const Context& ctx, Filter f) const {
  Result<store::SessionFilter> sf = storeFilter(f);
  if (!sf) return Fail(sf.error());
  Page out;
  out.page = f.page;
  out.perPage = f.perPage;
  std::string text(TrimSpace(f.query));
  int64_t offset = f.perPage * (f.page - 1);

  if (f.includeRemote && remote_) return queryMerged(ctx, f, *sf, text, std::move(out));

  if (!text.empty() || f.badge) {
    int64_t seen = 0;
    Error err = eachMatch(
        ctx, text,
        [&](const store::Session&, contract::SessionView v) {
          if (seen >= offset && static_cast<int64_t>(out.items.size()) < f.perPage) out.items.push_back(std::move(v));
          ++seen;
        },
        f, *sf);
    if (err) return Fail(err);
    out.total = seen;
    return out;
  }

  sf->Limit = f.perPage;
  sf->Offset = offset;
  Result<store::SessionPage> page = st_->Sessions.List(ctx, *sf);
  if (!page) return Fail(page.error());
  for (const store::Session& s : page->Sessions) {
    Result<contract::SessionView> v = view_(ctx, s);
    if (!v) return Fail(v.error());
    out.items.push_back(std::move(*v));
  }
  out.total = page->Total;
  return out;
}

Error Service::eachMatch(const Context& ctx, std::string_view text, const matchFunc& fn, const Filter& f,
                         const store::SessionFilter& sf) const {
  std::set<std::string, std::less<>> projects;
  std::string lower = ToLower(text);
  if (!text.empty()) {
    Result<std::vector<store::Project>> ps = st_->Projects.list(ctx, text, false, false);
    if (!ps) return ps.error();
    for (const store::Project& p : *ps) projects.insert(p.ID);
  }
  store::SessionFilter all = sf;
  all.Limit = 0;
  all.Offset = 0;
  Result<store::SessionPage> rows = st_->Sessions.List(ctx, all);
  if (!rows) return rows.error();
  for (const store::Session& s : rows->Sessions) {
    if (!text.empty() && !projects.contains(s.ProjectID)) {
      const std::string& title = s.TitleOverride.empty() ? s.Title : s.TitleOverride;
      if (ToLower(title).find(lower) == std::string::npos) continue;
    }
    Result<contract::SessionView> v = view_(ctx, s);
    if (!v) return v.error();
    if (f.badge && v->badge.kind != *f.badge) continue;
    fn(s, std::move(*v));
  }
  return {};
}

Result<Page> Service::queryMerged(const Context& ctx, const Filter& f, const store::SessionFilter& sf,
                                  std::string_view text, Page out) const {
  std::vector<RemoteRow> rows;
  Error err = eachMatch(
      ctx, text,
      [&](const store::Session& s, contract::SessionView v) {
        rows.push_back(RemoteRow{.At = historyRowTime(s), .View = std::move(v)});
      },
      f, sf);
  if (err) return Fail(err);
  Result<std::vector<RemoteRow>> remote = remote_(ctx, f);
  if (!remote) return Fail(remote.error());
  for (RemoteRow& r : *remote) {
    if (f.badge && r.View.badge.kind != *f.badge) continue;
    rows.push_back(std::move(r));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const RemoteRow& a, const RemoteRow& b) { return b.At < a.At; });
  out.total = static_cast<int64_t>(rows.size());
  int64_t offset = f.perPage * (f.page - 1);
  for (int64_t i = offset; i < out.total && static_cast<int64_t>(out.items.size()) < f.perPage; ++i) {
    out.items.push_back(std::move(rows[static_cast<size_t>(i)].View));
  }
  return out;
}

}  // namespace keplo::core::history
