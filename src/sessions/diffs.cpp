// The pure functions of the session diffs and the small shared records.
#include "sessions/diffs.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>

#include "base/format.h"
#include "base/paths.h"
#include "sessions/view.h"
#include "store/errors.h"

namespace keplo::sessions {

void doneEvent::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool doneEvent::Wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  waiters_++;
  const bool closed = WaitCondition(ctx, cv_, lock, [this] { return closed_; });
  waiters_--;
  return closed;
}

int doneEvent::Waiters() {
  std::lock_guard lock(mu_);
  return waiters_;
}

bool doneEvent::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

std::mutex& repoState::lock(const std::string& root) {
  std::lock_guard l(mu);
  std::shared_ptr<std::mutex>& m = locks[root];
  if (!m) m = std::make_shared<std::mutex>();
  return *m;
}

bool diffFlight::shared() const {
  if (err.ok()) return false;
  return !Is(err, ErrCanceled) && !Is(err, store::ErrNotFound);
}

std::optional<std::string> relInside(std::string_view base, std::string_view target) {
  Result<std::string> rel = path::Rel(base, target);
  if (!rel) return std::nullopt;
  const std::string& r = *rel;
  if (r == "." || r == ".." || r.starts_with("../") || r.starts_with("/")) return std::nullopt;
  return r;
}

std::vector<std::string> repoLabels(const std::vector<std::string>& roots, std::string_view home) {
  std::map<std::string, int> count;
  for (const std::string& r : roots) count[path::Base(r)]++;
  std::vector<std::string> out;
  out.reserve(roots.size());
  for (const std::string& r : roots) {
    std::string base = path::Base(r);
    if (count[base] <= 1) {
      out.push_back(base);
      continue;
    }
    std::optional<std::string> rel;
    if (!home.empty()) rel = relInside(home, r);
    out.push_back(rel ? "~/" + *rel : r);
  }
  return out;
}

std::function<bool(Time)> madeBy(std::vector<Time> times) {
  return [times = std::move(times)](Time c) {
    for (const Time& t : times) {
      if (!(t.Add(-60 * kSecond) > c) && !(t.Add(20 * kMinute) < c)) return true;
    }
    return false;
  };
}

std::pair<std::string, std::optional<std::string>> diffBaseOf(const store::Session& row) {
  if (row.DiffBaseTree.empty()) return {std::string(kBaseHead), std::nullopt};
  std::string kind = row.DiffBaseKind;
  if (kind != kBaseSessionStart && kind != kBaseFirstSeen) {
    kind = row.Origin == "managed" ? std::string(kBaseSessionStart) : std::string(kBaseFirstSeen);
  }
  std::optional<std::string> at;
  if (!row.DiffBaseAt.IsZero()) at = formatTime(row.DiffBaseAt);
  return {kind, at};
}

namespace {

std::optional<std::string> textOrNull(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

contract::FileDiff toFileView(const diff::FileDiff& f) {
  contract::FileDiff out{.oldPath = textOrNull(f.OldPath),
                         .newPath = textOrNull(f.NewPath),
                         .status = f.Status,
                         .binary = f.Binary,
                         .tooLarge = false,
                         .added = f.Added,
                         .removed = f.Removed};
  out.hunks.reserve(f.Hunks.size());
  for (const diff::Hunk& h : f.Hunks) {
    contract::Hunk hunk{.oldStart = h.OldStart,
                        .oldLines = h.OldLines,
                        .newStart = h.NewStart,
                        .newLines = h.NewLines,
                        .header = h.Header};
    hunk.lines.reserve(h.Lines.size());
    for (const diff::DiffLine& l : h.Lines) {
      contract::DiffLine line{.kind = l.Kind, .text = l.Text};
      if (l.OldNo) line.oldNo = *l.OldNo;
      if (l.NewNo) line.newNo = *l.NewNo;
      hunk.lines.push_back(std::move(line));
    }
    out.hunks.push_back(std::move(hunk));
  }
  return out;
}

contract::SessionDiff toDiffView(const diff::SessionDiff& d) {
  contract::SessionDiff out{.sessionId = d.SessionID,
                            .available = d.Available,
                            .reason = textOrNull(d.Reason),
                            .baseTree = textOrNull(d.BaseTree),
                            .computedAt = d.ComputedAt,
                            .truncated = d.Truncated};
  out.files.reserve(d.Files.size());
  for (const diff::FileDiff& f : d.Files) out.files.push_back(toFileView(f));
  return out;
}

contract::CommitInfo toCommitView(const diff::Commit& c) {
  return contract::CommitInfo{.sha = c.SHA,
                              .short_ = c.Short,
                              .subject = c.Subject,
                              .at = c.At.IsZero() ? std::string() : c.At.UTC().FormatRFC3339(),
                              .added = c.Added,
                              .removed = c.Removed,
                              .files = c.Files};
}

std::string diffStamp(const store::Session& row) {
  // Time's zero is year 1, so UnixMilli of an unset time is that instant's.
  return Sprintf("%d|%d|%d", row.LastEventAt.UnixMilli(), row.LastActivityAt.UnixMilli(), row.EndedAt.UnixMilli());
}

bool validScope(std::string_view scope) {
  return scope == kScopeSession || scope == kScopeBaseline || scope == kScopeBranch || scope == kScopeUncommitted;
}

std::optional<std::string> evalSymlinks(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

}  // namespace keplo::sessions
