// Merging a project into another, and the language-server trust of folders
// that may or may not be projects.
#include "base/paths.h"
#include "json/codec.h"
#include "json/record_codec.h"
#include "store/errors.h"
#include "store/projects.h"
#include "store/store.h"
#include "store/value.h"

namespace keplo::store {

// One entry of a tracker connection's mappings_json, as the merge reads and
// writes it (a record needs a named namespace for its codec).
namespace merge_detail {
struct connectionMapping {
  std::string projectId;
  std::string scope;
};
KEPLO_RECORD(connectionMapping, (), (projectId, scope));
KEPLO_RECORD_CODEC(connectionMapping)
}  // namespace merge_detail

namespace {

using merge_detail::connectionMapping;

// "untrusted" < "unknown" < "trusted"; any other text ranks as "untrusted".
int trustRank(std::string_view t) {
  if (t == kTrustTrusted) return 2;
  if (t == kTrustUnknown) return 1;
  return 0;
}

bool mergeTrustValid(std::string_view t) { return t == kTrustTrusted || t == kTrustUntrusted || t == kTrustUnknown; }

// The less trusting of the effective trusts of from and into (a missing
// project is ErrNotFound). A text outside the three values counts, and is
// answered, as "untrusted", so the answer can always be stored.
Result<std::string> lessTrusting(const Context& ctx, Tx& tx, std::string_view from, std::string_view into) {
  std::string current(kTrustTrusted);
  for (std::string_view id : {from, into}) {
    std::string trust;
    Error err = tx.QueryRow(
        ctx,
        "SELECT COALESCE((SELECT m.lsp_trust FROM projects m WHERE m.id = x.worktree_of), x.lsp_trust) "
        "FROM projects x WHERE x.id = ?",
        [&](const sqlite::Row& row) -> Error {
          trust = row.Text(0);
          return {};
        },
        id);
    if (err) return Fail(noRows(err));
    if (trustRank(trust) < trustRank(current)) current = trustRank(trust) == 0 ? kTrustUntrusted : trust;
  }
  return current;
}

// Re-points the tracker mappings of from to into: where a connection maps
// into already, from's mappings go; otherwise the first of them names into
// (keeping its scope) and any further one goes. Lists that do not decode
// are left alone.
Error mergeConnectionMappings(const Context& ctx, Tx& tx, std::string_view from, std::string_view into) {
  std::vector<std::pair<std::string, std::string>> rewrites;  // connection id, new mappings_json
  Error err = tx.Query(ctx, "SELECT id, mappings_json FROM connections", [&](const sqlite::Row& row) -> Error {
    std::string_view text = row.TextView(1);
    if (text.empty()) return {};
    auto list = json::FromJson<json::List<connectionMapping>>(text);
    if (!list) return {};
    bool has_into = false;
    for (const auto& m : *list) has_into = has_into || m.projectId == into;
    bool changed = false;
    json::List<connectionMapping> out = json::List<connectionMapping>::Empty();
    for (const auto& m : *list) {
      if (m.projectId != from) {
        out.push_back(m);
        continue;
      }
      changed = true;
      if (has_into) continue;
      out.push_back(connectionMapping{std::string(into), m.scope});
      has_into = true;
    }
    if (changed) rewrites.emplace_back(row.Text(0), json::ToJson(out, {.escape = json::Escape::kGoHTML}));
    return {};
  });
  if (err) return err;
  for (const auto& [id, mappings] : rewrites) {
    auto res = tx.Exec(ctx, "UPDATE connections SET mappings_json = ? WHERE id = ?", mappings, id);
    if (!res) return res.error();
  }
  return {};
}

}  // namespace

Error Projects::MergeInto(const Context& ctx, std::string_view from, std::string_view into) {
  if (from.empty() || into.empty() || from == into) {
    return Errorf("%w: merge project %q into %q", ErrInvalid, from, into);
  }
  return s_->inTx(ctx, [&](Tx& tx) -> Error {
    std::string from_path;
    bool from_index = false;
    Error err = tx.QueryRow(
        ctx, "SELECT path, file_index FROM projects WHERE id = ?",
        [&](const sqlite::Row& row) -> Error {
          from_path = row.Text(0);
          from_index = row.Int(1) != 0;
          return {};
        },
        from);
    if (err) return noRows(err);
    int64_t into_rows = 0;
    err = tx.QueryRow(
        ctx, "SELECT count(*) FROM projects WHERE id = ?",
        [&](const sqlite::Row& row) -> Error {
          into_rows = row.Int(0);
          return {};
        },
        into);
    if (err) return err;
    if (into_rows == 0) return ErrNotFound;

    auto trust = lessTrusting(ctx, tx, from, into);
    if (!trust) return trust.error();

    // Every moved session keeps the folder it ran in.
    auto res = tx.Exec(ctx,
                       "UPDATE sessions SET cwd = COALESCE(cwd, ?1), project_id = ?2, updated_at = ?3 "
                       "WHERE project_id = ?4",
                       from_path, into, formatTime(s_->now()), from);
    if (!res) return res.error();
    // ?1 is into, ?2 from, in every statement below.
    static constexpr std::string_view kSteps[] = {
        "UPDATE terminals SET project_id = ?1 WHERE project_id = ?2",
        "UPDATE tasks SET project_id = ?1 WHERE project_id = ?2",
        "UPDATE flow_runs SET project_id = ?1 WHERE project_id = ?2",
        "UPDATE isolated_worktrees SET project_id = ?1 WHERE project_id = ?2",
        "INSERT INTO db_connection_projects (connection_id, project_id) "
        "SELECT connection_id, ?1 FROM db_connection_projects WHERE project_id = ?2 "
        "ON CONFLICT (connection_id, project_id) DO NOTHING",
        "DELETE FROM db_connection_projects WHERE project_id = ?2",
        "UPDATE project_settings SET project_id = ?1 WHERE project_id = ?2 "
        "AND NOT EXISTS (SELECT 1 FROM project_settings WHERE project_id = ?1)",
        "DELETE FROM project_settings WHERE project_id = ?2",
    };
    for (std::string_view sql : kSteps) {
      res = tx.Exec(ctx, sql, into, from);
      if (!res) return res.error();
    }
    if (from_index) {
      res = tx.Exec(ctx, "UPDATE projects SET file_index = 1 WHERE id = ?", into);
      if (!res) return res.error();
    }
    // Unlink into from from before the other worktrees follow, so that it
    // never points at itself.
    res = tx.Exec(ctx, "UPDATE projects SET worktree_of = NULL WHERE id = ?1 AND worktree_of = ?2", into, from);
    if (!res) return res.error();
    res = tx.Exec(ctx, "UPDATE projects SET worktree_of = ?1 WHERE worktree_of = ?2", into, from);
    if (!res) return res.error();
    // into's effective trust becomes the merged one.
    res = tx.Exec(ctx,
                  "UPDATE projects SET lsp_trust = ?1 "
                  "WHERE id = ?2 OR id = (SELECT worktree_of FROM projects WHERE id = ?2)",
                  *trust, into);
    if (!res) return res.error();
    if (Error e = mergeConnectionMappings(ctx, tx, from, into)) return e;
    return affected(tx.Exec(ctx, "DELETE FROM projects WHERE id = ?", from));
  });
}

Result<std::pair<std::string, std::string>> Projects::FolderLspTrust(const Context& ctx,
                                                                     std::string_view folder) const {
  const std::string cleaned = path::Clean(folder);
  auto p = ByPath(ctx, cleaned);
  if (p) return std::pair(p->LspTrust, p->DisplayName);
  if (!Is(p.error(), ErrNotFound)) return Fail(p.error());
  std::string trust(kTrustUnknown);
  Error err = s_->r().QueryRow(
      ctx, "SELECT trust FROM lsp_trust_folders WHERE path = ?",
      [&](const sqlite::Row& row) -> Error {
        trust = row.Text(0);
        return {};
      },
      cleaned);
  if (err && !Is(err, sqlite::ErrNoRows)) return Fail(err);
  return std::pair(std::move(trust), path::Base(cleaned));
}

Error Projects::SetFolderLspTrust(const Context& ctx, std::string_view folder, std::string_view trust) {
  if (!mergeTrustValid(trust)) return Errorf("%w: language server trust %q", ErrInvalid, trust);
  const std::string cleaned = path::Clean(folder);
  auto p = ByPath(ctx, cleaned);
  if (p) return SetLspTrust(ctx, p->ID, trust);
  if (!Is(p.error(), ErrNotFound)) return p.error();
  auto res = s_->w().Exec(ctx,
                          "INSERT INTO lsp_trust_folders (path, trust, updated_at) VALUES (?, ?, ?) "
                          "ON CONFLICT (path) DO UPDATE SET trust = excluded.trust, updated_at = excluded.updated_at",
                          cleaned, trust, formatTime(s_->now()));
  return res ? Error() : classify(res.error());
}

}  // namespace keplo::store
