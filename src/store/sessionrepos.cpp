#include "store/sessionrepos.h"

#include "store/errors.h"
#include "store/store.h"
#include "store/value.h"

namespace keplo::store {

namespace {

Error repoExecErr(const Result<sqlite::ExecResult>& res) { return res ? Error() : classify(res.error()); }

Error timeCol(const sqlite::Row& row, int col, Time& out) {
  auto t = nullTime(row, col);
  if (!t) return t.error();
  out = *t;
  return {};
}

// The three baseline arguments: all NULL when the tree is empty.
struct baseArgs {
  std::optional<std::string_view> tree, kind;
  std::optional<std::string> at;
};
baseArgs baseOf(const DiffBase& b) {
  if (b.Tree.empty()) return {};
  return {b.Tree, nullStrArg(b.Kind), nullTimeArg(b.At)};
}

}  // namespace

Result<std::vector<SessionRepo>> SessionRepos::List(const Context& ctx, std::string_view session_id) const {
  std::vector<SessionRepo> out;
  Error err = s_->r().Query(
      ctx,
      "SELECT root, base_tree, base_kind, base_at, last_touched_at FROM session_repos WHERE session_id = ? "
      "ORDER BY last_touched_at IS NULL, last_touched_at DESC, root",
      [&](const sqlite::Row& row) -> Error {
        SessionRepo r;
        r.SessionID = std::string(session_id);
        r.Root = row.Text(0);
        r.Base.Tree = row.Text(1);
        r.Base.Kind = row.Text(2);
        if (Error e = timeCol(row, 3, r.Base.At)) return e;
        if (Error e = timeCol(row, 4, r.LastTouchedAt)) return e;
        out.push_back(std::move(r));
        return {};
      },
      session_id);
  if (err) return Fail(err);
  return out;
}

Result<bool> SessionRepos::Touch(const Context& ctx, std::string_view session_id, std::string_view root, Time t) {
  auto at = nullTimeArg(t);
  auto res = s_->w().Exec(ctx,
                          "INSERT INTO session_repos (session_id, root, last_touched_at) VALUES (?, ?, ?) "
                          "ON CONFLICT (session_id, root) DO NOTHING",
                          session_id, root, at);
  if (!res) return Fail(classify(res.error()));
  if (res->rows_affected > 0) return true;
  if (!at) return false;
  res = s_->w().Exec(ctx,
                     "UPDATE session_repos SET last_touched_at = ?1 WHERE session_id = ?2 AND root = ?3 "
                     "AND (last_touched_at IS NULL OR last_touched_at < ?1)",
                     *at, session_id, root);
  if (!res) return Fail(classify(res.error()));
  return false;
}

Error SessionRepos::SetBase(const Context& ctx, std::string_view session_id, std::string_view root,
                            const DiffBase& base) {
  baseArgs b = baseOf(base);
  return affected(s_->w().Exec(
      ctx, "UPDATE session_repos SET base_tree = ?, base_kind = ?, base_at = ? WHERE session_id = ? AND root = ?",
      b.tree, b.kind, b.at, session_id, root));
}

Error SessionRepos::Remove(const Context& ctx, std::string_view session_id, std::string_view root) {
  return repoExecErr(s_->w().Exec(ctx, "DELETE FROM session_repos WHERE session_id = ? AND root = ?", session_id, root));
}

// ---- Diff summaries (Sessions)

}  // namespace keplo::store
