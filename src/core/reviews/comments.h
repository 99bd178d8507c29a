// Diff comments in the hub: the page's calls that list, add, edit, delete and
// resolve comments on a session's changes and move AI findings between
// suggested, pending and dismissed; the view of a stored comment with its
// state and where its lines stand now; and the per-call file lines
// (CommentFiles) read from disk or rebuilt from the session's diff.
//
// Comments are rows of the store (store::DiffComments); nothing about them is
// kept in memory between calls. The one memory this service holds is the
// set of review ids the hub still delivers or waits to deliver: a row in the
// state "queued" that the set does not know was left by an earlier run and
// is dropped at the next listing of its session.
//
// Thread-safety: every method may be called from any thread; inFlight_ is
// guarded by mu_, which is never held across a store call. A CommentFiles
// value belongs to one call and one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "core/contract/diff.h"
#include "core/contract/event.h"
#include "json/record.h"
#include "store/diffcomments.h"
#include "store/session.h"

namespace keplo::core::reviews {

using json::List;

// What the page sends to add a comment (or, with an id, to edit its body).
struct DiffCommentInput {
  std::string id;
  std::string sessionId;
  std::string repo;
  std::string path;
  std::string side;
  int64_t start = 0;
  int64_t end = 0;
  List<std::string> lines;
  List<std::string> before;
  List<std::string> after;
  std::string body;
  std::optional<std::string> scope;
};
KEPLO_RECORD(DiffCommentInput, (), (id, sessionId, repo, path, side, start, end, lines, before, after, body, scope));

struct DiffLineRange {
  int64_t start = 0;
  int64_t end = 0;
};
KEPLO_RECORD(DiffLineRange, (), (start, end));

// A comment as the page sees it.
struct DiffCommentView {
  std::string id;
  std::string sessionId;
  std::string repo;
  std::string path;
  std::string side;
  int64_t start = 0;
  int64_t end = 0;
  std::optional<DiffLineRange> at;  // where the lines stand now
  List<std::string> lines = List<std::string>::Empty();
  List<std::string> before = List<std::string>::Empty();
  List<std::string> after = List<std::string>::Empty();
  std::string body;
  std::string state;   // pending, queued, sent, resolved, suggested, dismissed
  std::string anchor;  // current, changed, outdated
  std::optional<std::string> reviewId;
  std::optional<std::string> via;
  std::string createdAt;
  std::string updatedAt;
  std::optional<std::string> sentAt;
  std::optional<std::string> resolvedAt;
  std::optional<std::string> changedAt;
  std::string author;  // you, ai
  std::optional<std::string> severity;
  std::string title;
  std::optional<std::string> codeReviewId;
  bool general = false;  // on the whole file
};
KEPLO_RECORD(DiffCommentView, (),
             (id, sessionId, repo, path, side, start, end, at, lines, before, after, body, state, anchor, reviewId, via,
              createdAt, updatedAt, sentAt, resolvedAt, changedAt, author, severity, title, codeReviewId, general));

struct DiffCommentList {
  std::string sessionId;
  List<DiffCommentView> comments = List<DiffCommentView>::Empty();
  int64_t pending = 0;
  int64_t outdated = 0;
  int64_t queued = 0;
  int64_t changed = 0;
  int64_t suggested = 0;
};
KEPLO_RECORD(DiffCommentList, (), (sessionId, comments, pending, outdated, queued, changed, suggested));

// The payload of "diffcomments:update".
struct DiffCommentsChanged {
  std::string sessionId;
};
KEPLO_RECORD(DiffCommentsChanged, (), (sessionId));

// The payload of "codereviews:update".
struct CodeReviewsChanged {
  std::string sessionId;
  std::string reviewId;
};
KEPLO_RECORD(CodeReviewsChanged, (), (sessionId, reviewId));

// Largest file read for its current lines.
inline constexpr int64_t kMaxRepoFile = 2 * 1024 * 1024;

// The lines of a file inside a repository, or none: the file itself must be
// a regular file (not a link) of at most kMaxRepoFile bytes lying inside the
// root with every link resolved. Opened without following a final link; the
// open descriptor is checked, so a link swapped in after a check is caught.
std::optional<std::vector<std::string>> readRepoFile(std::string_view root, std::string_view rel);

// The path, when it is a clean relative path inside a repository; else
// invalid_argument "path must be relative to the repository".
Result<std::string> cleanCommentPath(std::string_view path);

// The body trimmed at its end, or invalid_argument (empty, longer than 16 KB,
// not text).
Result<std::string> checkCommentBody(std::string_view body);

// An optional RFC 3339 text (whole seconds, UTC): none for the zero time.
std::optional<std::string> optTime(Time t);

// The file lines of one operation: the session's latest diff (absent when
// the session service could not give one) and a cache of the lines of each
// side of each file met.
class CommentFiles {
 public:
  explicit CommentFiles(std::optional<contract::SessionDiff> diff) : diff_(std::move(diff)) {}

  // The lines of the file on one side and whether there were any: the old
  // side rebuilt from the diff's hunks (placeholders for unshown lines); the
  // new side from disk, else rebuilt from the diff.
  const std::vector<std::string>* lines(std::string_view root, std::string_view path, std::string_view side);

  struct Where {
    bool found = false;
    int64_t start = 0;
    int64_t end = 0;
    bool had = false;  // the file's lines were there to search
  };
  Where locate(const store::DiffComment& c);

  const std::optional<contract::SessionDiff>& diff() const { return diff_; }

 private:
  const contract::FileDiff* find(std::string_view root, std::string_view path) const;

  std::optional<contract::SessionDiff> diff_;
  std::map<std::string, std::optional<std::vector<std::string>>, std::less<>> cache_;
};

// The view of a stored comment, with its review row when it has one.
DiffCommentView commentView(const store::DiffReview* review, CommentFiles& files, const store::DiffComment& c);

// What the comments need of the hub.
struct Neighbours {
  LogFunc log;
  store::DiffComments* comments = nullptr;
  // The stored session; a missing one is the store's not-found.
  std::function<Result<store::Session>(const Context&, std::string_view)> session;
  // The session's latest diff (computed when none is held).
  std::function<Result<contract::SessionDiff>(const Context&, std::string_view)> latestDiff;
  std::function<void(std::string_view name, const contract::Payload& payload)> emit;
};

class Comments {
 public:
  explicit Comments(Neighbours n) : n_(std::move(n)) {}

  Result<DiffCommentList> ListDiffComments(const Context& ctx, std::string_view sessionId);
  Result<DiffCommentView> SaveDiffComment(const Context& ctx, const DiffCommentInput& in);
  Error DeleteDiffComment(const Context& ctx, std::string_view id);
  Result<DiffCommentView> ResolveDiffComment(const Context& ctx, std::string_view id, bool resolved);
  Result<DiffCommentView> SetDiffCommentState(const Context& ctx, std::string_view id, std::string_view state);

  // A fresh file lines value for one operation on the session.
  CommentFiles commentFiles(const Context& ctx, std::string_view sessionId);
  // The repository a comment goes to: the given root when the session's
  // diff has it (empty: the primary repository), else the project folder.
  Result<std::string> commentRepo(const Context& ctx, std::string_view root, const store::Session& s);

  // Review ids the hub still delivers: their queued rows are not stale.
  void holdReview(const std::string& id);
  void releaseReview(const std::string& id);
  // Drops the queued reviews of the session that no delivery holds; returns
  // whether any was dropped.
  bool dropStaleQueued(const Context& ctx, const std::vector<store::DiffReview>& reviews);

 private:
  void logf(const std::string& line) const;
  void changed(std::string_view sessionId) const;

  Neighbours n_;
  std::mutex mu_;
  std::set<std::string, std::less<>> inFlight_;  // guarded by mu_
};

}  // namespace keplo::core::reviews
