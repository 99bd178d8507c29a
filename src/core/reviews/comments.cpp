#include "core/reviews/comments.h"

#include "base/format.h"
#include "base/logtoken.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/uuid.h"
#include "core/pageerr/errors.h"
#include "json/record_codec.h"
#include "store/store.h"

namespace keplo::core::reviews {

KEPLO_RECORD_CODEC(DiffCommentInput)
KEPLO_RECORD_CODEC(DiffLineRange)
KEPLO_RECORD_CODEC(DiffCommentView)
KEPLO_RECORD_CODEC(DiffCommentList)
KEPLO_RECORD_CODEC(DiffCommentsChanged)
KEPLO_RECORD_CODEC(CodeReviewsChanged)

namespace {

constexpr int64_t kMaxBody = 16384;
constexpr int64_t kMaxLines = 200;
constexpr size_t kMaxContext = 3;
constexpr int64_t kMaxLineBytes = 256 * 1024;
constexpr int64_t kMaxComments = 500;

Error invalid(std::string detail) { return apiError("invalid_argument", std::move(detail)); }
Error conflict(std::string detail) { return apiError("conflict", std::move(detail)); }

bool oneLineOfText(const std::string& l) {
  return ValidUTF8(l) && l.find('\n') == std::string::npos && l.find('\0') == std::string::npos;
}

}  // namespace

std::optional<std::string> optTime(Time t) {
  if (t.IsZero()) return std::nullopt;
  return t.UTC().FormatRFC3339();
}

Result<std::string> cleanCommentPath(std::string_view path) {
  const Error bad = invalid("path must be relative to the repository");
  if (path.empty() || path.size() > 4096) return Fail(bad);
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 32 || c == 127 || c == '\\') return Fail(bad);
  }
  if (path.front() == '/' || path::Clean(path) != path) return Fail(bad);
  if (path == "." || path == ".." || path.starts_with("../")) return Fail(bad);
  return std::string(path);
}

Result<std::string> checkCommentBody(std::string_view body) {
  if (TrimSpace(body).empty()) return Fail(invalid("the comment is empty"));
  if (static_cast<int64_t>(body.size()) > kMaxBody) return Fail(invalid(Sprintf("comment longer than %d KB", 16)));
  if (!ValidUTF8(body) || body.find('\0') != std::string_view::npos) return Fail(invalid("the comment is not text"));
  while (!body.empty() && (body.back() == ' ' || body.back() == '\t' || body.back() == '\r' || body.back() == '\n')) {
    body.remove_suffix(1);
  }
  return std::string(body);
}

DiffCommentView commentView(const store::DiffReview* review, CommentFiles& files, const store::DiffComment& c) {
  DiffCommentView v;
  v.id = c.ID;
  v.sessionId = c.SessionID;
  v.repo = c.Repo;
  v.path = c.Path;
  v.side = c.Side;
  v.start = c.StartLine;
  v.end = c.EndLine;
  v.lines = List<std::string>(c.Lines);
  v.before = List<std::string>(c.Before);
  v.after = List<std::string>(c.After);
  v.body = c.Body;
  v.title = c.Title;
  v.state = "pending";
  v.anchor = "current";
  v.author = "you";
  v.createdAt = c.CreatedAt.UTC().FormatRFC3339();
  v.updatedAt = c.UpdatedAt.UTC().FormatRFC3339();
  v.resolvedAt = optTime(c.ResolvedAt);
  v.changedAt = optTime(c.ChangedAt);
  if (c.Author == "ai") {
    v.author = "ai";
    v.severity = c.Severity;
  }
  if (!c.CodeReviewID.empty()) v.codeReviewId = c.CodeReviewID;
  if (c.ReviewID.empty()) {
    if (c.Status == "suggested") v.state = "suggested";
    if (c.Status == "dismissed") v.state = "dismissed";
  } else if (review) {
    v.reviewId = c.ReviewID;
    v.via = review->Via;
    v.state = "sent";
    if (review->State == "queued") {
      v.state = "queued";
      v.via = "queued";
    }
    v.sentAt = optTime(review->SentAt);
  }
  if (!c.ResolvedAt.IsZero()) v.state = "resolved";
  if (!c.ChangedAt.IsZero()) {
    v.anchor = "changed";
  } else if (!c.Lines.empty()) {
    const CommentFiles::Where w = files.locate(c);
    if (!w.had) {
      v.at = DiffLineRange{c.StartLine, c.EndLine};
    } else if (w.found) {
      v.at = DiffLineRange{w.start, w.end};
    } else {
      v.anchor = "outdated";
    }
  } else {
    v.general = true;
  }
  return v;
}

void Comments::logf(const std::string& line) const {
  if (n_.log) n_.log(line);
}

void Comments::changed(std::string_view sessionId) const {
  if (n_.emit) n_.emit("diffcomments:update", contract::Payload::Of(DiffCommentsChanged{std::string(sessionId)}));
}

CommentFiles Comments::commentFiles(const Context& ctx, std::string_view sessionId) {
  std::optional<contract::SessionDiff> diff;
  if (n_.latestDiff) {
    Result<contract::SessionDiff> d = n_.latestDiff(ctx, sessionId);
    if (d) diff = std::move(*d);
  }
  return CommentFiles(std::move(diff));
}

Result<std::string> Comments::commentRepo(const Context& ctx, std::string_view root, const store::Session& s) {
  if (n_.latestDiff) {
    Result<contract::SessionDiff> d = n_.latestDiff(ctx, s.ID);
    if (d) {
      for (const contract::RepoDiff& r : d->repos) {
        if (root.empty() ? r.primary : r.root == root) return r.root;
      }
    }
  }
  if (!s.ProjectPath.empty() && (root.empty() || root == s.ProjectPath)) return s.ProjectPath;
  if (!root.empty()) return Fail(invalid(Sprintf("%s is not a repository of session %s", root, s.ID)));
  return Fail(invalid(Sprintf("session %s has no repository to comment on", s.ID)));
}

void Comments::holdReview(const std::string& id) {
  std::lock_guard lock(mu_);
  inFlight_.insert(id);
}

void Comments::releaseReview(const std::string& id) {
  std::lock_guard lock(mu_);
  inFlight_.erase(id);
}

bool Comments::dropStaleQueued(const Context& ctx, const std::vector<store::DiffReview>& reviews) {
  std::vector<std::string> stale;
  {
    std::lock_guard lock(mu_);
    for (const store::DiffReview& r : reviews) {
      if (r.State == "queued" && !inFlight_.contains(r.ID)) stale.push_back(r.ID);
    }
  }
  bool dropped = false;
  for (const std::string& id : stale) {
    // Checked again: a delivery may have taken the id since.
    {
      std::lock_guard lock(mu_);
      if (inFlight_.contains(id)) continue;
    }
    if (Error err = n_.comments->DropReview(ctx, id)) {
      logf(Sprintf("diffcomments: review=%s drop failed %v", logToken(id), err));
      continue;
    }
    logf(Sprintf("diffcomments: review=%s dropped: queued before a restart", logToken(id)));
    dropped = true;
  }
  return dropped;
}

Result<DiffCommentList> Comments::ListDiffComments(const Context& ctx, std::string_view sessionId) {
  Result<store::Session> s = n_.session(ctx, sessionId);
  if (!s) return Fail(mapErr(s.error()));
  Result<std::vector<store::DiffReview>> reviews = n_.comments->ListReviews(ctx, s->ID);
  if (!reviews) return Fail(mapErr(reviews.error()));
  if (dropStaleQueued(ctx, *reviews)) {
    reviews = n_.comments->ListReviews(ctx, s->ID);
    if (!reviews) return Fail(mapErr(reviews.error()));
  }
  Result<std::vector<store::DiffComment>> rows = n_.comments->List(ctx, s->ID);
  if (!rows) return Fail(mapErr(rows.error()));
  CommentFiles files = commentFiles(ctx, s->ID);
  DiffCommentList out;
  out.sessionId = s->ID;
  for (const store::DiffComment& c : *rows) {
    const store::DiffReview* review = nullptr;
    for (const store::DiffReview& r : *reviews) {
      if (!c.ReviewID.empty() && r.ID == c.ReviewID) review = &r;
    }
    DiffCommentView v = commentView(review, files, c);
    if (v.state == "pending") {
      ++out.pending;
      if (v.anchor == "outdated") ++out.outdated;
    } else if (v.state == "queued") {
      ++out.queued;
    } else if (v.state == "sent" && v.anchor == "changed") {
      ++out.changed;
    } else if (v.state == "suggested") {
      ++out.suggested;
    }
    out.comments.mutable_items().push_back(std::move(v));
  }
  return out;
}

Result<DiffCommentView> Comments::SaveDiffComment(const Context& ctx, const DiffCommentInput& in) {
  Result<std::string> body = checkCommentBody(in.body);
  if (!body) return Fail(body.error());
  if (!in.id.empty()) {
    Result<store::DiffComment> row = n_.comments->Get(ctx, in.id);
    if (!row) return Fail(mapErr(row.error()));
    if (!row->ReviewID.empty()) return Fail(conflict(Sprintf("comment %s was sent; only pending comments change", in.id)));
    row->Body = *body;
    Result<store::DiffComment> put = n_.comments->Put(ctx, *row);
    if (!put) return Fail(mapErr(put.error()));
    logf(Sprintf("diffcomments: comment=%s session=%s edited", put->ID, logToken(put->SessionID)));
    changed(put->SessionID);
    CommentFiles files = commentFiles(ctx, put->SessionID);
    return commentView(nullptr, files, *put);
  }
  Result<store::Session> s = n_.session(ctx, in.sessionId);
  if (!s) return Fail(mapErr(s.error()));
  Result<std::string> path = cleanCommentPath(in.path);
  if (!path) return Fail(path.error());
  if (in.side != "new" && in.side != "old") return Fail(invalid(Sprintf("side %q", in.side)));
  if (in.start < 1 || in.end < in.start) return Fail(invalid(Sprintf("lines %d-%d", in.start, in.end)));
  if (in.end - in.start + 1 > kMaxLines) return Fail(invalid(Sprintf("more than %d lines", kMaxLines)));
  if (static_cast<int64_t>(in.lines.size()) != in.end - in.start + 1) {
    return Fail(invalid(
        Sprintf("%d lines given for %d-%d", static_cast<int64_t>(in.lines.size()), in.start, in.end)));
  }
  if (in.before.size() > kMaxContext || in.after.size() > kMaxContext) {
    return Fail(invalid(Sprintf("more than %d context lines", static_cast<int64_t>(kMaxContext))));
  }
  int64_t total = 0;
  for (const List<std::string>* group : {&in.lines, &in.before, &in.after}) {
    for (const std::string& l : *group) {
      if (!oneLineOfText(l)) return Fail(invalid("a line is not one line of text"));
      total += static_cast<int64_t>(l.size());
    }
  }
  if (total > kMaxLineBytes) return Fail(invalid(Sprintf("the lines are longer than %d KB", 256)));
  Result<std::string> repo = commentRepo(ctx, in.repo, *s);
  if (!repo) return Fail(repo.error());
  Result<std::vector<store::DiffComment>> existing = n_.comments->List(ctx, s->ID);
  if (!existing) return Fail(mapErr(existing.error()));
  if (static_cast<int64_t>(existing->size()) >= kMaxComments) {
    return Fail(conflict(Sprintf("session %s has %d comments already", s->ID, kMaxComments)));
  }
  Result<Uuid> id = Uuid::NewV4();
  if (!id) return Fail(mapErr(id.error()));
  store::DiffComment row;
  row.ID = id->String();
  row.SessionID = s->ID;
  row.Repo = *repo;
  row.Path = *path;
  row.Side = in.side;
  row.StartLine = in.start;
  row.EndLine = in.end;
  row.Lines = in.lines.items();
  row.Before = in.before.items();
  row.After = in.after.items();
  row.Scope = in.scope.value_or("");
  row.Body = *body;
  Result<store::DiffComment> put = n_.comments->Put(ctx, row);
  if (!put) return Fail(mapErr(put.error()));
  logf(Sprintf("diffcomments: comment=%s session=%s side=%s lines=%d added", put->ID, logToken(put->SessionID),
               put->Side, static_cast<int64_t>(put->Lines.size())));
  changed(put->SessionID);
  CommentFiles files = commentFiles(ctx, put->SessionID);
  return commentView(nullptr, files, *put);
}

Error Comments::DeleteDiffComment(const Context& ctx, std::string_view id) {
  Result<store::DiffComment> row = n_.comments->Get(ctx, id);
  if (!row) return mapErr(row.error());
  if (!row->ReviewID.empty() && row->ResolvedAt.IsZero()) {
    return conflict(Sprintf("comment %s was sent; resolve it first", id));
  }
  if (Error err = n_.comments->Delete(ctx, id)) return mapErr(err);
  logf(Sprintf("diffcomments: comment=%s session=%s deleted", row->ID, logToken(row->SessionID)));
  changed(row->SessionID);
  return {};
}

Result<DiffCommentView> Comments::ResolveDiffComment(const Context& ctx, std::string_view id, bool resolved) {
  Result<store::DiffComment> row = n_.comments->Get(ctx, id);
  if (!row) return Fail(mapErr(row.error()));
  if (row->ReviewID.empty()) return Fail(conflict(Sprintf("comment %s is not sent yet", id)));
  if (Error err = n_.comments->SetResolved(ctx, id, resolved)) return Fail(mapErr(err));
  row = n_.comments->Get(ctx, id);
  if (!row) return Fail(mapErr(row.error()));
  Result<store::DiffReview> review = n_.comments->GetReview(ctx, row->ReviewID);
  const store::DiffReview empty;
  logf(Sprintf("diffcomments: comment=%s session=%s resolved=%t", row->ID, logToken(row->SessionID), resolved));
  changed(row->SessionID);
  CommentFiles files = commentFiles(ctx, row->SessionID);
  return commentView(review ? &*review : &empty, files, *row);
}

Result<DiffCommentView> Comments::SetDiffCommentState(const Context& ctx, std::string_view id, std::string_view state) {
  Result<store::DiffComment> row = n_.comments->Get(ctx, id);
  if (!row) return Fail(mapErr(row.error()));
  if (row->Author != "ai") return Fail(conflict(Sprintf("comment %s is not a finding of an AI review", id)));
  if (!row->ReviewID.empty()) return Fail(conflict(Sprintf("comment %s was sent; only pending findings change", id)));
  std::string status;
  if (state == "pending") {
    status = "";
  } else if (state == "suggested" || state == "dismissed") {
    status = std::string(state);
  } else {
    return Fail(invalid(Sprintf("state %q", state)));
  }
  if (Error err = n_.comments->SetStatus(ctx, id, status)) return Fail(mapErr(err));
  row = n_.comments->Get(ctx, id);
  if (!row) return Fail(mapErr(row.error()));
  logf(Sprintf("diffcomments: comment=%s session=%s state=%s", row->ID, logToken(row->SessionID), state));
  changed(row->SessionID);
  if (!row->CodeReviewID.empty() && n_.emit) {
    n_.emit("codereviews:update", contract::Payload::Of(CodeReviewsChanged{row->SessionID, row->CodeReviewID}));
  }
  CommentFiles files = commentFiles(ctx, row->SessionID);
  return commentView(nullptr, files, *row);
}

}  // namespace keplo::core::reviews
