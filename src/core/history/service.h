// The history query: past and present agent sessions filtered by project(s),
// fenrow, agent, badge, time range and a search text, one page at a time,
// optionally merged with other computers' ended sessions.
//
// Plain filters are paged by the store. A search text (which also matches
// project names and folders) or a badge (known only once a view is built)
// is matched here over every row the store filter admits; so is the merge
// with remote rows. Each of those paths therefore reads the whole admitted
// history, not only the page.
//
// Thread-safety: Query only reads the store and calls the functions it was
// given; the service holds no changing state, so calls may run in parallel.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "core/contract/sessions.h"
#include "json/record.h"
#include "store/session.h"

namespace keplo::store {
class Store;
}

namespace keplo::core::history {

// The page's filter. An optional field absent from the JSON sets no
// condition; a present one is validated (an empty agent is refused).
struct Filter {
  std::optional<std::string> projectId;
  std::optional<std::string> fenrowId;
  std::optional<std::string> agent;
  std::optional<std::string> badge;
  std::optional<std::string> from;  // RFC 3339, inclusive bound of last activity (else start)
  std::optional<std::string> to;    // RFC 3339, exclusive bound
  std::string query;                // trimmed; empty = none
  int64_t page = 0;                 // 1-based
  int64_t perPage = 0;              // 1..200
  bool includeRemote = false;
  // Set by the hub, not read from JSON: when not empty it replaces projectId.
  std::vector<std::string> ProjectIDs;
};
KEPLO_RECORD(Filter, (), (projectId, fenrowId, agent, badge, from, to, query, page, perPage, includeRemote));

// One page of the answer; items is [] when nothing matches.
struct Page {
  json::List<contract::SessionView> items = json::List<contract::SessionView>::Empty();
  int64_t total = 0;
  int64_t page = 0;
  int64_t perPage = 0;
};
KEPLO_RECORD(Page, (), (items, total, page, perPage));

// An ended session of another computer: when it sorts, and its view.
struct RemoteRow {
  Time At;
  contract::SessionView View;
};

using ViewFunc = std::function<Result<contract::SessionView>(const Context& ctx, const store::Session& s)>;
using RemoteFunc = std::function<Result<std::vector<RemoteRow>>(const Context& ctx, const Filter& f)>;

inline constexpr int64_t kMaxPerPage = 200;

class Service {
 public:
  // Without a view function the stored row's own view is used, with the
  // capabilities of its agent's adapter from adapter (the agents' default
  // registry when empty; none: empty capabilities). remote may be empty:
  // includeRemote then changes nothing.
  using AdapterFunc = std::function<agents::AdapterPtr(std::string_view agent)>;
  Service(store::Store* st, AdapterFunc adapter, ViewFunc view, RemoteFunc remote);

  Result<Page> Query(const Context& ctx, Filter f) const;

  // Validation and translation of the filter; refusals wrap the shared
  // invalid-argument error ("invalid_argument: page 0").
  static Result<store::SessionFilter> storeFilter(const Filter& f);

 private:
  using matchFunc = std::function<void(const store::Session& s, contract::SessionView v)>;
  Error eachMatch(const Context& ctx, std::string_view text, const matchFunc& fn, const Filter& f,
                  const store::SessionFilter& sf) const;
  Result<Page> queryMerged(const Context& ctx, const Filter& f, const store::SessionFilter& sf, std::string_view text,
                           Page out) const;

  store::Store* st_;
  ViewFunc view_;
  RemoteFunc remote_;
};

}  // namespace keplo::core::history
