#include "store/diffcomments.h"

#include "base/text.h"
#include "json/codec.h"
#include "store/errors.h"
#include "store/store.h"
#include "store/value.h"

namespace keplo::store {

namespace {

constexpr json::EncodeOptions kCommentJSON{.escape = json::Escape::kGoHTML};

constexpr std::string_view kCommentColumns =
    "id, session_id, repo, path, side, start_line, end_line, lines_json, before_json, after_json, scope, body, "
    "review_id, resolved_at, changed_at, created_at, updated_at, author, severity, title, status, code_review_id";

constexpr std::string_view kReviewColumns =
    "id, session_id, target_session_id, target, state, via, task_id, brief_rel, tokens, comments, created_at, sent_at";

std::string encodeLines(const std::vector<std::string>& lines) {
  return json::ToJson(json::List<std::string>(lines), kCommentJSON);
}

// The 22 columns in table order.
Error scanComment(const sqlite::Row& row, DiffComment& c) {
  c.ID = row.Text(0);
  c.SessionID = row.Text(1);
  c.Repo = row.Text(2);
  c.Path = row.Text(3);
  c.Side = row.Text(4);
  c.StartLine = row.Int(5);
  c.EndLine = row.Int(6);
  std::vector<std::string>* lists[] = {&c.Lines, &c.Before, &c.After};
  for (int i = 0; i < 3; ++i) {
    auto list = json::FromJson<json::List<std::string>>(row.TextView(7 + i));
    if (!list) return Errorf("store: diff comment %s: %w", c.ID, list.error());
    *lists[i] = list->items();
  }
  c.Scope = row.Text(10);
  c.Body = row.Text(11);
  c.ReviewID = row.Text(12);
  auto resolved = nullTime(row, 13);
  if (!resolved) return resolved.error();
  c.ResolvedAt = *resolved;
  auto changed = nullTime(row, 14);
  if (!changed) return changed.error();
  c.ChangedAt = *changed;
  auto created = parseTime(row.TextView(15));
  if (!created) return created.error();
  c.CreatedAt = *created;
  auto updated = parseTime(row.TextView(16));
  if (!updated) return updated.error();
  c.UpdatedAt = *updated;
  c.Author = row.Text(17);
  c.Severity = row.Text(18);
  c.Title = row.Text(19);
  c.Status = row.Text(20);
  c.CodeReviewID = row.Text(21);
  return {};
}

Error scanReview(const sqlite::Row& row, DiffReview& r) {
  r.ID = row.Text(0);
  r.SessionID = row.Text(1);
  r.TargetSessionID = row.Text(2);
  r.Target = row.Text(3);
  r.State = row.Text(4);
  r.Via = row.Text(5);
  r.TaskID = row.Text(6);
  r.BriefRel = row.Text(7);
  r.Tokens = row.Int(8);
  r.Comments = row.Int(9);
  auto created = parseTime(row.TextView(10));
  if (!created) return created.error();
  r.CreatedAt = *created;
  auto sent = nullTime(row, 11);
  if (!sent) return sent.error();
  r.SentAt = *sent;
  return {};
}

}  // namespace

Result<std::vector<DiffComment>> DiffComments::list(const Context& ctx, std::string_view where, std::string_view arg) {
  const std::string sql = "SELECT " + std::string(kCommentColumns) + " FROM diff_comments WHERE " + std::string(where) +
                          " = ? ORDER BY created_at, id";
  std::vector<DiffComment> out;
  Error err = s_->r().Query(
      ctx, sql,
      [&](const sqlite::Row& row) -> Error {
        DiffComment c;
        if (Error e = scanComment(row, c)) return e;
        out.push_back(std::move(c));
        return {};
      },
      arg);
  if (err) return Fail(err);
  return out;
}

Result<std::vector<DiffComment>> DiffComments::List(const Context& ctx, std::string_view session_id) {
  return list(ctx, "session_id", session_id);
}

Result<std::vector<DiffComment>> DiffComments::ListReview(const Context& ctx, std::string_view review_id) {
  if (review_id.empty()) return std::vector<DiffComment>{};
  return list(ctx, "review_id", review_id);
}

Result<std::vector<DiffComment>> DiffComments::ListCodeReview(const Context& ctx, std::string_view code_review_id) {
  if (code_review_id.empty()) return std::vector<DiffComment>{};
  return list(ctx, "code_review_id", code_review_id);
}

Result<DiffComment> DiffComments::Get(const Context& ctx, std::string_view id) {
  static const std::string sql = "SELECT " + std::string(kCommentColumns) + " FROM diff_comments WHERE id = ?";
  DiffComment c;
  Error err = s_->r().QueryRow(
      ctx, sql, [&](const sqlite::Row& row) { return scanComment(row, c); }, id);
  if (err) return Fail(noRows(err));
  return c;
}

Result<DiffComment> DiffComments::Put(const Context& ctx, const DiffComment& c) {
  if (TrimSpace(c.ID).empty() || c.SessionID.empty() || c.Repo.empty() || c.Path.empty() ||
      (c.Side != "new" && c.Side != "old") || c.StartLine < 1 || c.EndLine < c.StartLine) {
    return Fail(Errorf("%w: diff comment needs an id, a session, a repository, a path, a side and lines", ErrInvalid));
  }
  const Time now = s_->now();
  const std::string created = formatTime(c.CreatedAt.IsZero() ? now : c.CreatedAt);
  const std::string author = c.Author.empty() ? "you" : c.Author;
  auto res = s_->w().Exec(
      ctx,
      "INSERT INTO diff_comments (" + std::string(kCommentColumns) +
          ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
          "ON CONFLICT (id) DO UPDATE SET session_id = excluded.session_id, repo = excluded.repo, "
          "path = excluded.path, side = excluded.side, start_line = excluded.start_line, "
          "end_line = excluded.end_line, lines_json = excluded.lines_json, before_json = excluded.before_json, "
          "after_json = excluded.after_json, scope = excluded.scope, body = excluded.body, "
          "review_id = excluded.review_id, resolved_at = excluded.resolved_at, changed_at = excluded.changed_at, "
          "updated_at = excluded.updated_at, author = excluded.author, severity = excluded.severity, "
          "title = excluded.title, status = excluded.status, code_review_id = excluded.code_review_id",
      c.ID, c.SessionID, c.Repo, c.Path, c.Side, c.StartLine, c.EndLine, encodeLines(c.Lines), encodeLines(c.Before),
      encodeLines(c.After), c.Scope, c.Body, c.ReviewID, nullTimeArg(c.ResolvedAt), nullTimeArg(c.ChangedAt), created,
      formatTime(now), author, c.Severity, c.Title, c.Status, c.CodeReviewID);
  if (!res) return Fail(classify(res.error()));
  return Get(ctx, c.ID);
}

Error DiffComments::Delete(const Context& ctx, std::string_view id) {
  return affected(s_->w().Exec(ctx, "DELETE FROM diff_comments WHERE id = ?", id));
}

Error DiffComments::SetStatus(const Context& ctx, std::string_view id, std::string_view status) {
  return affected(s_->w().Exec(ctx,
                               "UPDATE diff_comments SET status = ?, updated_at = ? WHERE id = ? AND review_id = ''",
                               status, formatTime(s_->now()), id));
}

Error DiffComments::SetResolved(const Context& ctx, std::string_view id, bool resolved) {
  const std::string now = formatTime(s_->now());
  return affected(s_->w().Exec(ctx, "UPDATE diff_comments SET resolved_at = ?, updated_at = ? WHERE id = ?",
                               resolved ? std::optional<std::string>(now) : std::nullopt, now, id));
}

Result<int64_t> DiffComments::MarkChanged(const Context& ctx, const std::vector<std::string>& ids) {
  const std::string now = formatTime(s_->now());
  int64_t count = 0;
  Error err = s_->inOwnTx(ctx, [&](Tx& tx) -> Error {
    for (const auto& id : ids) {
      auto res =
          tx.Exec(ctx, "UPDATE diff_comments SET changed_at = ?1, updated_at = ?1 WHERE id = ?2 AND changed_at IS NULL",
                  now, id);
      if (!res) return res.error();
      count += res->rows_affected;
    }
    return {};
  });
  if (err) return Fail(err);
  return count;
}

Result<DiffReview> DiffComments::PutReview(const Context& ctx, const DiffReview& r,
                                           const std::vector<std::string>& comment_ids) {
  if (r.ID.empty() || r.SessionID.empty() || r.Target.empty() || r.State.empty()) {
    return Fail(Errorf("%w: review needs an id, a session, a target and a state", ErrInvalid));
  }
  const std::string now = formatTime(s_->now());
  const std::string created = r.CreatedAt.IsZero() ? now : formatTime(r.CreatedAt);
  Error err = s_->inOwnTx(ctx, [&](Tx& tx) -> Error {
    auto res = tx.Exec(
        ctx,
        "INSERT INTO diff_reviews (" + std::string(kReviewColumns) + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        r.ID, r.SessionID, r.TargetSessionID, r.Target, r.State, r.Via, r.TaskID, r.BriefRel, r.Tokens, r.Comments,
        created, nullTimeArg(r.SentAt));
    if (!res) return res.error();
    for (const auto& id : comment_ids) {
      auto bind = tx.Exec(ctx, "UPDATE diff_comments SET review_id = ?, updated_at = ? WHERE id = ? AND review_id = ''",
                          r.ID, created, id);
      if (!bind) return bind.error();
      if (bind->rows_affected == 0) return Errorf("%w: comment %s is no longer pending", ErrConstraint, id);
    }
    return {};
  });
  if (err) return Fail(err);
  return GetReview(ctx, r.ID);
}

Result<DiffReview> DiffComments::GetReview(const Context& ctx, std::string_view id) {
  static const std::string sql = "SELECT " + std::string(kReviewColumns) + " FROM diff_reviews WHERE id = ?";
  DiffReview r;
  Error err = s_->r().QueryRow(
      ctx, sql, [&](const sqlite::Row& row) { return scanReview(row, r); }, id);
  if (err) return Fail(noRows(err));
  return r;
}

Result<std::vector<DiffReview>> DiffComments::ListReviews(const Context& ctx, std::string_view session_id) {
  static const std::string sql =
      "SELECT " + std::string(kReviewColumns) + " FROM diff_reviews WHERE session_id = ? ORDER BY created_at DESC, id";
  std::vector<DiffReview> out;
  Error err = s_->r().Query(
      ctx, sql,
      [&](const sqlite::Row& row) -> Error {
        DiffReview r;
        if (Error e = scanReview(row, r)) return e;
        out.push_back(std::move(r));
        return {};
      },
      session_id);
  if (err) return Fail(err);
  return out;
}

Error DiffComments::SetReviewSent(const Context& ctx, std::string_view id, std::string_view via,
                                  std::string_view brief_rel) {
  return affected(
      s_->w().Exec(ctx, "UPDATE diff_reviews SET state = 'sent', via = ?, brief_rel = ?, sent_at = ? WHERE id = ?", via,
                   brief_rel, formatTime(s_->now()), id));
}

Error DiffComments::DropReview(const Context& ctx, std::string_view id) {
  const std::string now = formatTime(s_->now());
  return s_->inOwnTx(ctx, [&](Tx& tx) -> Error {
    auto unbind = tx.Exec(ctx, "UPDATE diff_comments SET review_id = '', updated_at = ? WHERE review_id = ?", now, id);
    if (!unbind) return unbind.error();
    return affected(tx.Exec(ctx, "DELETE FROM diff_reviews WHERE id = ?", id));
  });
}

}  // namespace keplo::store
