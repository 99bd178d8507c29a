#include "discovery/apply.h"

#include <limits>

#include "store/store.h"

namespace keplo::discovery {

namespace {

constexpr int kMergeAttempts = 3;

// Unix nanoseconds, with one fixed value for the zero time.
int64_t applyNanos(Time t) { return t.IsZero() ? std::numeric_limits<int64_t>::min() : t.UnixNano(); }

void applyFill(std::string& into, const std::string& from) {
  if (into.empty() && !from.empty()) into = from;
}

void applyOverwrite(std::string& into, const std::string& from) {
  if (!from.empty()) into = from;
}

}  // namespace

fingerprint fingerprintOf(const agents::DiscoveredSession& s) {
  return fingerprint{.cwd = s.Cwd,
                     .title = s.Title,
                     .model = s.Model,
                     .version = s.AgentVersion,
                     .transcript = s.TranscriptPath,
                     .started = applyNanos(s.StartedAt),
                     .last = applyNanos(s.LastActivityAt)};
}

bool pureDiscovered(const store::SessionRecord& row) {
  return row.Origin == "external" && row.Status == "closed" && row.StatusSource == "file" && row.LastEventAt.IsZero();
}

store::SessionMeta metaOf(const store::Session& row) {
  return store::SessionMeta{.ProjectID = row.ProjectID,
                            .Cwd = row.Cwd,
                            .Title = row.Title,
                            .Model = row.Model,
                            .AgentVersion = row.AgentVersion,
                            .TranscriptPath = row.TranscriptPath,
                            .StartedAt = row.StartedAt,
                            .LastActivityAt = row.LastActivityAt,
                            .EndedAt = row.EndedAt};
}

store::SessionMeta mergedMeta(const store::Session& row, bool found, std::string_view project_id,
                              std::string_view cwd, const agents::DiscoveredSession& s) {
  store::SessionMeta m = metaOf(row);
  if (!pureDiscovered(row)) {
    if (m.ProjectID.empty() && found) {
      m.ProjectID = std::string(project_id);
      m.Cwd = std::string(cwd);
    }
    applyFill(m.Title, s.Title);
    applyFill(m.Model, s.Model);
    applyFill(m.AgentVersion, s.AgentVersion);
    applyFill(m.TranscriptPath, s.TranscriptPath);
    if (m.StartedAt.IsZero()) m.StartedAt = s.StartedAt;
    if (m.LastActivityAt.IsZero()) m.LastActivityAt = s.LastActivityAt;
    return m;
  }
  if (found) {
    m.ProjectID = std::string(project_id);
    m.Cwd = std::string(cwd);
  }
  applyOverwrite(m.Title, s.Title);
  applyOverwrite(m.Model, s.Model);
  applyOverwrite(m.AgentVersion, s.AgentVersion);
  applyOverwrite(m.TranscriptPath, s.TranscriptPath);
  if (!s.StartedAt.IsZero() && (m.StartedAt.IsZero() || m.StartedAt >= s.StartedAt)) m.StartedAt = s.StartedAt;
  const Time last = s.LastActivityAt.IsZero() ? s.StartedAt : s.LastActivityAt;
  if (last > m.LastActivityAt) {
    m.LastActivityAt = last;
    m.EndedAt = last;
  }
  return m;
}

Result<bool> mergeDiscovered(const Context& ctx, store::Store& st, std::string_view id, bool found,
                             std::string_view project_id, std::string_view cwd, const agents::DiscoveredSession& s,
                             const std::function<void()>& raced) {
  for (int attempt = 0; attempt < kMergeAttempts; attempt++) {
    Result<store::Session> row = st.Sessions.Get(ctx, id);
    if (!row) return std::unexpected(Errorf("load: %w", row.error()));
    const store::SessionMeta before = metaOf(*row);
    const store::SessionMeta after = mergedMeta(*row, found, project_id, cwd, s);
    if (after.ProjectID == before.ProjectID && after.Cwd == before.Cwd && after.Title == before.Title &&
        after.Model == before.Model && after.AgentVersion == before.AgentVersion &&
        after.TranscriptPath == before.TranscriptPath && after.StartedAt == before.StartedAt &&
        after.LastActivityAt == before.LastActivityAt && after.EndedAt == before.EndedAt) {
      return false;
    }
    if (raced) raced();
    Result<bool> written = st.Sessions.SetMetaIfUnchanged(ctx, id, row->UpdatedAt, after);
    if (!written) return std::unexpected(Errorf("update: %w", written.error()));
    if (*written) return true;
  }
  return std::unexpected(Errorf("update: session kept changing (%d attempts)", kMergeAttempts));
}

}  // namespace keplo::discovery
