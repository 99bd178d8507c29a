#include "notifications/center.h"

#include <cassert>

#include "base/format.h"
#include "base/sync.h"

namespace keplo::notifications {

namespace {

constexpr int64_t kLatest = 5;
constexpr int64_t kDefaultLimit = 50;
constexpr int64_t kMaxLimit = 200;

// The centre whose runner is the current thread (for the debug check that a
// callback does not wait for its own runner).
thread_local const Center* tRunning = nullptr;

std::string viewTime(Time t) { return t.UTC().FormatRFC3339Fixed(3); }

}  // namespace

Center::Center(const Context& ctx, Options o) : o_(std::move(o)) {
  auto [c, cancel] = WithCancel(ctx);
  ctx_ = c;
  stop_ = std::move(cancel);
  runner_ = std::jthread([this] {
    tRunning = this;
    queue_.Run(ctx_);
  });
}

Center::~Center() {
  stop_();
  if (runner_.joinable()) runner_.join();
}

template <class... A>
void Center::logf(std::string_view format, const A&... args) const {
  if (o_.Logf && !ctx_.IsDone()) o_.Logf(Sprintf(format, args...));
}

void Center::assertNotRunner() const {
  // A callback of this centre waiting for the runner it runs on would never return.
  assert(tRunning != this);
}

std::string Center::Delivery(std::string_view kind) const {
  if (!o_.Delivery) return std::string(kDeliveryInApp);
  return o_.Delivery(kind);
}

void Center::do_(std::function<void()> fn) {
  if (ctx_.IsDone()) return;
  queue_.Push(std::move(fn));
}

void Center::Post(Note n) {
  do_([this, n = std::move(n)] { post(n); });
}

void Center::Emit(std::string_view kind, std::string_view session_id, std::string_view fenrow_id,
                  std::string_view title, std::string_view detail) {
  Post(Note{.Kind = std::string(kind),
            .SessionID = std::string(session_id),
            .FenrowID = std::string(fenrow_id),
            .Title = std::string(title),
            .Detail = std::string(detail),
            .Key = "t:" + std::string(title)});
}

void Center::EmitAt(std::string_view kind, std::string_view session_id, std::string_view fenrow_id,
                    std::string_view title, std::string_view detail, int64_t at) {
  Post(Note{.Kind = std::string(kind),
            .SessionID = std::string(session_id),
            .FenrowID = std::string(fenrow_id),
            .Title = std::string(title),
            .Detail = std::string(detail),
            .Key = "at:" + std::to_string(at),
            .Level = at});
}

void Center::Resolve(std::string_view kind, std::string_view session_id) { ResolveExcept(kind, session_id, ""); }

void Center::ResolveExcept(std::string_view kind, std::string_view session_id, std::string_view keep) {
  do_([this, kind = std::string(kind), sid = std::string(session_id), keep = std::string(keep)] {
    after(o_.Store->Resolve(ctx_, kind, sid, keep, kind == store::kNotificationPending), "resolve");
  });
}

void Center::ResolveKey(std::string_view kind, std::string_view session_id, std::string_view key) {
  do_([this, kind = std::string(kind), sid = std::string(session_id), key = std::string(key)] {
    after(o_.Store->ResolveKey(ctx_, kind, sid, key), "resolve");
  });
}

void Center::ResolveAt(std::string_view kind, std::string_view session_id, int64_t at) {
  ResolveKey(kind, session_id, "at:" + std::to_string(at));
}

void Center::ResolveMissing(std::string_view kind, std::set<std::string, std::less<>> live) {
  do_([this, kind = std::string(kind), live = std::move(live)] {
    Result<std::vector<store::Notification>> open = o_.Store->Open(ctx_);
    if (!open) {
      logf("notifications: open: %v", open.error());
      return;
    }
    const bool mark_read = kind == store::kNotificationPending;
    int64_t sum = 0;
    for (const store::Notification& n : *open) {
      if (n.Kind != kind || n.SessionID.empty() || live.contains(n.SessionID)) continue;
      Result<int64_t> rows = o_.Store->Resolve(ctx_, kind, n.SessionID, "", mark_read);
      if (!rows) {
        logf("notifications: resolve: %v", rows.error());
        return;
      }
      sum += *rows;
    }
    after(sum, "resolve");
  });
}

void Center::SetDetail(std::string_view kind, std::string_view session_id, std::string_view key,
                       std::string_view detail) {
  do_([this, kind = std::string(kind), sid = std::string(session_id), key = std::string(key),
       detail = std::string(detail)] { after(o_.Store->SetDetail(ctx_, kind, sid, key, detail), "detail"); });
}

void Center::MarkSessionRead(std::string_view kind, std::string_view session_id) {
  do_([this, kind = std::string(kind), sid = std::string(session_id)] {
    after(o_.Store->MarkSessionRead(ctx_, kind, sid), "mark read");
  });
}

void Center::Rekey(std::string_view old_id, std::string_view new_id) {
  do_([this, from = std::string(old_id), to = std::string(new_id)] {
    after(o_.Store->Rekey(ctx_, from, to), "rekey");
  });
}

void Center::Prune(Time now, int64_t days) {
  if (days <= 0) return;
  do_([this, now, days] {
    Result<int64_t> rows = o_.Store->Prune(ctx_, now.Add(-days * 24 * kHour));
    if (rows && *rows > 0) logf("notifications: deleted %d older than %d days", *rows, days);
    after(rows, "prune");
  });
}

Error Center::wait(std::function<Result<int64_t>()> op) {
  assertNotRunner();
  // The reply slot: set on the runner, then signalled; never blocks it.
  struct Reply {
    Signal done;
    Error err;
  };
  auto reply = std::make_shared<Reply>();
  do_([this, op = std::move(op), reply] {
    Result<int64_t> rows = op();
    after(rows, "change");
    if (!rows) reply->err = rows.error();
    reply->done.Notify();
  });
  if (Error err = reply->done.Wait(ctx_); !err.ok()) return err;
  return reply->err;
}

Error Center::Mark(std::vector<int64_t> ids, bool read) {
  return wait([this, ids = std::move(ids), read] { return o_.Store->Mark(ctx_, ids, read); });
}

Error Center::MarkAllRead() {
  return wait([this] { return o_.Store->MarkAllRead(ctx_); });
}

Error Center::ClearRead() {
  return wait([this] { return o_.Store->DeleteRead(ctx_); });
}

void Center::Sync() {
  assertNotRunner();
  if (ctx_.IsDone()) return;
  auto done = std::make_shared<Signal>();
  do_([done] { done->Notify(); });
  done->Wait(ctx_);
}

void Center::post(const Note& in) {
  const std::string delivery = Delivery(in.Kind);
  if (delivery == kDeliveryOff || in.Title.empty()) return;
  store::Notification row{
      .Kind = in.Kind,
      .SessionID = in.SessionID,
      .FenrowID = in.FenrowID,
      .Subject = in.Subject,
      .Title = in.Title,
      .Detail = in.Detail,
      .DedupKey = in.Key,
      .Level = in.Level,
  };
  if (row.Subject.empty() && !row.SessionID.empty() && o_.Subject) row.Subject = o_.Subject(row.SessionID);
  Result<store::InsertedNotification> got = o_.Store->Insert(ctx_, row);
  if (!got) {
    logf("notifications: write %s: %v", in.Kind, got.error());
    return;
  }
  if (!got->inserted) return;  // absorbed by the open row
  changed();
  const store::Notification& n = got->notification;
  if (o_.Native) {
    bool native = delivery == kDeliverySystem;
    if (delivery == kDeliveryCritical) {
      native = (n.Kind == "context" && n.Level >= 95) || ((n.Kind == "workflow" || n.Kind == "task") && n.Level >= 100);
    }
    if (native) o_.Native(View(n));
  }
  if (o_.Phone && n.Kind == store::kNotificationPending) o_.Phone(View(n));
}

void Center::after(const Result<int64_t>& rows, std::string_view label) {
  if (!rows) {
    logf("notifications: %s: %v", label, rows.error());
    return;
  }
  if (*rows > 0) changed();
}

void Center::changed() {
  if (!o_.Changed) return;
  Result<contract::NotificationsChanged> s = Summary(ctx_);
  if (!s) {
    logf("notifications: summary: %v", s.error());
    return;
  }
  o_.Changed(*s);
}

Result<contract::NotificationsChanged> Center::Summary(const Context& ctx) const {
  Result<store::NotificationCounts> counts = o_.Store->Counts(ctx);
  if (!counts) return Fail(counts.error());
  Result<store::NotificationPage> page = o_.Store->List(ctx, store::NotificationFilter{.Limit = kLatest});
  if (!page) return Fail(page.error());
  std::vector<contract::NotificationView> latest;
  latest.reserve(page->items.size());
  for (const store::Notification& n : page->items) latest.push_back(View(n));
  return contract::NotificationsChanged{
      .unread = counts->Unread, .unreadPending = counts->UnreadPending, .latest = json::List(std::move(latest))};
}

Result<ListPage> Center::List(const Context& ctx, store::NotificationFilter f) const {
  int64_t limit = f.Limit <= 0 ? kDefaultLimit : f.Limit;
  f.Limit = limit;
  Result<store::NotificationPage> page = o_.Store->List(ctx, f);
  if (!page) return Fail(page.error());
  Result<store::NotificationCounts> counts = o_.Store->Counts(ctx);
  if (!counts) return Fail(counts.error());
  ListPage out{.total = page->total, .unread = counts->Unread, .unreadPending = counts->UnreadPending};
  out.items.reserve(page->items.size());
  for (const store::Notification& n : page->items) out.items.push_back(View(n));
  const size_t full = static_cast<size_t>(std::min(limit, kMaxLimit));
  if (!page->items.empty() && page->items.size() == full) {
    store::NotificationFilter more = f;
    more.Before = page->items.back().ID;
    more.Limit = 1;
    if (Result<store::NotificationPage> next = o_.Store->List(ctx, more); next && !next->items.empty()) {
      out.nextBefore = page->items.back().ID;
    }
  }
  return out;
}

contract::NotificationView Center::View(const store::Notification& n) {
  contract::NotificationView v{
      .id = n.ID,
      .kind = n.Kind,
      .sessionId = n.SessionID,
      .fenrowId = n.FenrowID,
      .subject = n.Subject,
      .title = n.Title,
      .detail = n.Detail,
      .level = n.Level,
      .createdAt = viewTime(n.CreatedAt),
  };
  if (!n.ReadAt.IsZero()) v.readAt = viewTime(n.ReadAt);
  if (!n.ResolvedAt.IsZero()) v.resolvedAt = viewTime(n.ResolvedAt);
  return v;
}

}  // namespace keplo::notifications
