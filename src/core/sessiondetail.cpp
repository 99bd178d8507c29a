// The hub's side of the history query and of a session's detail view: the
// session detail service's neighbours and the page calls handed to the two
// services.
#include "core/core.h"
#include "core/helpers.h"
#include "core/pageerr/errors.h"
#include "json/codec.h"
#include "sessions/service.h"
#include "store/store.h"

namespace keplo::core {

namespace {

agents::KnownSession detailKnown(store::Store& st, const Context& ctx, const store::Session& s) {
  agents::KnownSession k{.Agent = s.Agent,
                         .NativeID = s.NativeID,
                         .Cwd = s.Cwd,
                         .TranscriptPath = s.TranscriptPath,
                         .AgentPID = static_cast<int>(s.AgentPID),
                         .AgentPIDStartedAt = s.AgentPIDStartedAt};
  if (k.Cwd.empty() && !s.ProjectID.empty()) {
    if (Result<store::Project> p = st.Projects.Get(ctx, s.ProjectID)) k.Cwd = p->Path;
  }
  return k;
}

}  // namespace

sessiondetail::Neighbours Core::sessionDetailNeighbours() {
  auto lookup = [this](std::string_view agent) -> agents::AdapterPtr {
    auto it = reg_.find(agent);
    return it == reg_.end() ? nullptr : it->second;
  };
  // The preview of a session's transcript through its adapter; an agent
  // without a preview shows none.
  auto preview = [this, lookup](const Context& ctx, std::string_view id, std::string_view subagent,
                                int n) -> Result<sessiondetail::Entries> {
    Result<store::Session> s = st_->Sessions.Get(ctx, id);
    if (!s) return Fail(mapErr(s.error()));
    agents::AdapterPtr ad = lookup(s->Agent);
    agents::KnownSession k = detailKnown(*st_, ctx, *s);
    Result<sessiondetail::Entries> got = sessiondetail::Entries{};
    if (subagent.empty()) {
      if (auto p = ad ? agents::AsCap<agents::Previewer>(ad) : nullptr) got = p->Preview(ctx, k, n);
    } else if (auto p = ad ? agents::AsCap<agents::SubagentPreviewer>(ad) : nullptr) {
      got = p->SubagentPreview(ctx, k, subagent, n);
    } else {
      return Fail(apiError(contract::code::kNotFound, Sprintf("subagent %q of %s", subagent, id)));
    }
    if (!got) return Fail(mapErr(got.error()));
    return got;
  };
  return sessiondetail::Neighbours{
      .store = st_.get(),
      .dataDir = root_,
      .log = [this](std::string_view line) { logf("%s", line); },
      .clock = clock_,
      .adapter = lookup,
      .known = [this](const Context& ctx, const store::Session& s) { return detailKnown(*st_, ctx, s); },
      .home = [this] { return envValue(env(), "HOME"); },
      .getenv = [this](std::string_view name) -> std::optional<std::string> {
        std::string v = envValue(env(), name);
        if (v.empty()) return std::nullopt;
        return v;
      },
      .primaryRoots = [this](std::string_view id) {
        std::vector<std::string> roots;
        std::lock_guard lock(diffMu_);
        if (auto it = lastDiffs_.find(id); it != lastDiffs_.end()) {
          for (const contract::RepoDiff& r : it->second.repos) {
            if (r.primary) roots.push_back(r.root);
          }
        }
        return roots;
      },
      // Database calls of agents are not refused by this application yet:
      // there are none to list.
      .blockedDbOps = nullptr,
      .preview = [preview](const Context& ctx, std::string_view id, int n) { return preview(ctx, id, "", n); },
      .subagentPreview = preview,
      .slashActions = nullptr,
      // The artifact and memory lists are not built yet: their counts stay 0.
      .artifacts = [](const Context&, std::string_view) -> Result<int64_t> {
        return Fail(apiError(contract::code::kNotImplemented, "session artifacts are not available"));
      },
      .memoryWrites = [](const Context&, std::string_view) -> Result<int64_t> {
        return Fail(apiError(contract::code::kNotImplemented, "session memory is not available"));
      },
      .tileOf = [this](std::string_view tile) { return sessions_ ? sessions_->TileOf(tile) : std::string(); },
      .emit = [this](std::string_view name, const contract::Payload& p) { emit(name, p); },
      .pageError = [](const Error& err) { return mapErr(err); },
  };
}

// ---- Page calls

Result<contract::Json> Core::QueryHistory(contract::Json filter) {
  history::Filter f;
  if (!filter.empty() && filter.text() != "null") {
    Result<history::Filter> got = json::FromJson<history::Filter>(filter.text());
    if (!got) return Fail(apiError(contract::code::kInvalidArgument, Sprintf("filter: %v", got.error())));
    f = std::move(*got);
  }
  if (f.projectId && !f.projectId->empty()) f.ProjectIDs = projectService_->projectFamily(ctx_, *f.projectId);
  Result<history::Page> page = historyService_->Query(ctx_, std::move(f));
  if (!page) return Fail(mapErr(page.error()));
  history::Page out = std::move(*page);
  std::vector<contract::SessionView> kept;
  for (contract::SessionView& v : out.items.mutable_items()) {
    if (!sessions::IsProvisional(v.id)) kept.push_back(std::move(v));
  }
  out.items = json::List<contract::SessionView>(std::move(kept));
  return json::RawJson::Make(json::ToJson(out));
}

Result<contract::Json> Core::TranscriptPage(contract::Text sessionId, contract::Text subagentId, contract::Int before,
                                            contract::Int maxEntries) {
  Result<sessiondetail::TranscriptPageView> got =
      sessionDetail_->TranscriptPage(ctx_, sessionId, subagentId, before, maxEntries);
  if (!got) return Fail(mapErr(got.error()));
  return json::RawJson::Make(json::ToJson(*got));
}

Result<contract::Json> Core::SessionTabCounts(contract::Text sessionId) {
  Result<sessiondetail::TabCounts> got = sessionDetail_->SessionTabCounts(ctx_, sessionId);
  if (!got) return Fail(mapErr(got.error()));
  return json::RawJson::Make(json::ToJson(*got));
}

Result<contract::Json> Core::ListSessionTools(contract::Text sessionId) {
  Result<sessiondetail::SessionTools> got = sessionDetail_->ListSessionTools(ctx_, sessionId);
  if (!got) return Fail(mapErr(got.error()));
  return json::RawJson::Make(json::ToJson(*got));
}

}  // namespace keplo::core
