#include "core/notify/service.h"

#include <cmath>
#include <set>

#include "base/format.h"
#include "core/contract/errors.h"

namespace keplo::core::notify {

namespace {

// The eleven kinds and the labels of those that go native.
struct ServiceKind {
  std::string_view kind, label;
};
constexpr ServiceKind kServiceKinds[] = {
    {"pending", ""},       {"done", ""},     {"context", "Context"}, {"conflict", "Conflict"},
    {"error", "Error"},    {"limit", "Plan limit"}, {"workflow", "Workflow"}, {"task", "Task"},
    {"review", "Code review"}, {"asleep", "Asleep"}, {"team", "Team"},
};

const ServiceKind* serviceKind(std::string_view kind) {
  for (const ServiceKind& k : kServiceKinds) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

// A session's pending key for the centre: "p:" and the request id.
std::string servicePendingKey(const contract::SessionView& v) {
  if (v.badge.kind != "waiting") return "";
  return "p:" + (v.pending && !v.pending->id.empty() ? v.pending->id : std::string("waiting"));
}

// The centre as the context economy's notifier.
class ServiceContextNotifier final : public ContextNotifier {
 public:
  explicit ServiceContextNotifier(notifications::Center& c) : c_(c) {}
  void Emit(std::string_view kind, std::string_view session_id, std::string_view fenrow_id, std::string_view title,
            std::string_view detail) override {
    c_.Emit(kind, session_id, fenrow_id, title, detail);
  }
  void EmitAt(std::string_view kind, std::string_view session_id, std::string_view fenrow_id, std::string_view title,
              std::string_view detail, int64_t threshold) override {
    c_.EmitAt(kind, session_id, fenrow_id, title, detail, threshold);
  }
  void Resolve(std::string_view kind, std::string_view session_id) override { c_.Resolve(kind, session_id); }
  void ResolveAt(std::string_view kind, std::string_view session_id, int64_t threshold) override {
    c_.ResolveAt(kind, session_id, threshold);
  }

 private:
  notifications::Center& c_;
};

contract::NotificationStatus serviceStatus(const NotificationPermissionStatus& s) {
  return contract::NotificationStatus{.auth = s.Auth, .error = s.Error, .canOpenSettings = s.CanOpenSettings};
}

}  // namespace

Service::Service(Neighbours n) : n_(std::move(n)) {
  if (!n_.clock) n_.clock = RealClock::Shared();
  notifier_ = std::make_unique<SessionNotifier>(NotifierDeps{
      .clock = n_.clock,
      .notifier = n_.notifier,
      .settings = n_.settings,
      .ownsTile = n_.ownsTile,
      .content = [this](const contract::SessionView& v) { return notificationContent(v); },
      .noteText = n_.noteText,
      .log = n_.log,
      .detach = n_.detach,
  });
  notifications::Options o{
      .Store = &n_.store->Notifications,
      .Delivery = [this](std::string_view kind) { return delivery(kind); },
      .Native = [this](const contract::NotificationView& v) { nativeNote(v); },
      .Phone = n_.phone,
      .Changed =
          [this](const contract::NotificationsChanged& s) {
            if (n_.emit) n_.emit("notifications:changed", contract::Payload::Of(s));
            if (n_.trayChanged) n_.trayChanged();
          },
      .Subject = [this](std::string_view id) { return subject(id); },
      .Logf = n_.log,
  };
  center_ = std::make_unique<notifications::Center>(n_.ctx, std::move(o));
  contextNotifier_ = std::make_shared<ServiceContextNotifier>(*center_);
}

Service::~Service() = default;

std::string Service::delivery(std::string_view kind) {
  contract::Settings s = n_.settings();
  const contract::NotificationSettings& d = s.notifications;
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"pending", &d.pending}, {"context", &d.context}, {"conflict", &d.conflict}, {"error", &d.error},
      {"done", &d.done},       {"limit", &d.limit},     {"workflow", &d.workflow}, {"task", &d.task},
      {"review", &d.review},   {"asleep", &d.asleep},   {"team", &d.team},
  };
  for (const auto& [k, f] : fields) {
    if (k == kind) return *f;
  }
  return std::string(notifications::kDeliveryInApp);
}

std::string Service::subject(std::string_view session_id) {
  if (!n_.session) return "";
  Result<contract::SessionView> v = n_.session(n_.ctx, session_id);
  if (!v) return "";
  auto [fenrow, project] = names(n_.ctx, *v);
  return sessionLabel(fenrow, project, *v);
}

std::pair<std::string, std::string> Service::names(const Context& ctx, const contract::SessionView& v) {
  std::string fenrow;
  if (Result<store::Fenrow> f = n_.store->Fenrows.Get(ctx, v.fenrowId); f && !f->IsDefault) fenrow = f->Name;
  std::string project;
  if (v.projectId && !v.projectId->empty()) {
    if (Result<store::Project> p = n_.store->Projects.Get(ctx, *v.projectId)) project = p->DisplayName;
  }
  return {fenrow, project};
}

Notification Service::notificationContent(const contract::SessionView& v) {
  std::string reply = v.badge.kind == "done" && n_.lastReply ? n_.lastReply(v.id) : "";
  auto [fenrow, project] = names(n_.ctx, v);
  return buildNotification(fenrow, project, reply, v);
}

void Service::nativeNote(const contract::NotificationView& v) {
  if (v.kind == "pending" || v.kind == "done" || !n_.notifier) return;
  if (notifier_->onScreen(v.sessionId)) return;
  auto text = [this](std::string_view t) { return n_.noteText ? n_.noteText(t) : std::string(t); };
  std::string body = text(v.title);
  if (!v.detail.empty()) body += " \u00b7 " + text(v.detail);
  const ServiceKind* k = serviceKind(v.kind);
  Notification n{
      .ID = Sprintf("kp-note-%d", v.id),
      .Title = v.subject.empty() ? "Keplo" : v.subject,
      .Subtitle = k && !k->label.empty() ? text(k->label) : "",
      .Body = body,
      .Category = "kp-view",
      .SessionID = v.sessionId,
      .Kind = v.kind,
  };
  if (Error err = n_.notifier->Notify(n)) Logf(n_.log, "core: notification: %v", err);
}

// ---- Page calls

Result<contract::NotificationPage> Service::ListNotifications(const contract::NotificationFilter& f) {
  if (f.limit < 0 || f.limit > 200) return Fail(contract::Coded(contract::code::kInvalidArgument, "limit must be 0..200"));
  store::NotificationFilter sf{.FenrowID = f.fenrowId, .UnreadOnly = f.unreadOnly, .Before = f.before,
                               .Limit = f.limit == 0 ? 50 : f.limit};
  for (const std::string& k : f.kinds) {
    if (!serviceKind(k)) {
      return Fail(contract::Coded(contract::code::kInvalidArgument, Sprintf("notification kind %q", k)));
    }
    sf.Kinds.push_back(k);
  }
  center_->Sync();
  Result<notifications::ListPage> page = center_->List(n_.ctx, sf);
  if (!page) return Fail(page.error());
  contract::NotificationPage out;
  for (contract::NotificationView& v : page->items) out.items.push_back(std::move(v));
  out.total = page->total;
  out.unread = page->unread;
  out.unreadPending = page->unreadPending;
  out.nextBefore = page->nextBefore;
  return out;
}

Error Service::MarkNotifications(const std::vector<int64_t>& ids, bool read) {
  if (ids.size() > 500) return contract::Coded(contract::code::kInvalidArgument, "at most 500 ids");
  return center_->Mark(ids, read);
}

Error Service::MarkAllNotificationsRead() { return center_->MarkAllRead(); }

Error Service::ClearReadNotifications() { return center_->ClearRead(); }

contract::NotificationStatus Service::GetNotificationStatus() {
  if (auto* p = dynamic_cast<NotificationPermission*>(n_.notifier.get())) return serviceStatus(p->NotificationStatus());
  return contract::NotificationStatus{.auth = "unsupported"};
}

contract::NotificationStatus Service::RequestNotifications() {
  if (auto* p = dynamic_cast<NotificationPermission*>(n_.notifier.get())) {
    return serviceStatus(p->RequestNotifications());
  }
  return contract::NotificationStatus{.auth = "unsupported"};
}

Error Service::OpenNotificationSettings() {
  if (auto* p = dynamic_cast<NotificationPermission*>(n_.notifier.get())) {
    if (Error err = p->OpenNotificationSettings()) {
      return contract::Coded(contract::code::kUnsupported, err.message(), err);
    }
    return {};
  }
  return contract::Coded(contract::code::kUnsupported, "notification settings need the desktop app");
}

void Service::pruneNotifications(Time now) {
  int64_t days = n_.settings().notificationRetentionDays;
  if (days <= 0) return;
  center_->Prune(now, days);
}

// ---- The source

void Service::sourceSeed(const std::vector<contract::SessionView>& views) {
  std::lock_guard<std::mutex> l(srcMu_);
  std::set<std::string, std::less<>> live;
  for (const contract::SessionView& v : views) {
    live.insert(v.id);
    std::string key = servicePendingKey(v);
    srcState_[v.id] = SourceState{.badge = v.badge.kind, .pending = key};
    center_->ResolveExcept("pending", v.id, key);
    if (v.badge.kind != "error") center_->Resolve("error", v.id);
    if (v.badge.kind != "done") center_->Resolve("done", v.id);
  }
  center_->ResolveMissing("pending", std::move(live));
}

void Service::sourceObserve(const contract::SessionView& v) {
  std::lock_guard<std::mutex> l(srcMu_);
  auto it = srcState_.find(v.id);
  const bool known = it != srcState_.end();
  SourceState prev = known ? it->second : SourceState{};
  std::string key = servicePendingKey(v);
  srcState_[v.id] = SourceState{.badge = v.badge.kind, .pending = key};
  const std::string agent = agentName(v.agent);
  if (!key.empty() && key != prev.pending) {
    center_->ResolveExcept("pending", v.id, key);
    center_->Post(notifications::Note{.Kind = "pending", .SessionID = v.id, .FenrowID = v.fenrowId,
                                      .Title = pendingTitle(v), .Detail = agent, .Key = key});
  } else if (key.empty() && !prev.pending.empty()) {
    center_->Resolve("pending", v.id);
  }
  if (known && v.badge.kind == prev.badge) {
    if (v.badge.kind == "done" && v.seen) center_->MarkSessionRead("done", v.id);
    return;
  }
  if (v.badge.kind == "error" && known) {
    center_->Post(notifications::Note{.Kind = "error", .SessionID = v.id, .FenrowID = v.fenrowId,
                                      .Title = errorTitle(v), .Detail = agent, .Key = "error"});
  } else if (prev.badge == "error") {
    center_->Resolve("error", v.id);
  }
  const bool owned = v.tileId && n_.ownsTile && n_.ownsTile(*v.tileId);
  if (v.badge.kind == "done" && known && !v.seen && !owned) {
    center_->Post(notifications::Note{.Kind = "done", .SessionID = v.id, .FenrowID = v.fenrowId,
                                      .Title = "Finished its turn", .Detail = agent, .Key = "done"});
  } else if (prev.badge == "done") {
    center_->Resolve("done", v.id);
  }
}

void Service::sourceForget(std::string_view id, std::optional<std::string> replaced_by) {
  const bool replaced = replaced_by && !replaced_by->empty();
  {
    std::lock_guard<std::mutex> l(srcMu_);
    auto it = srcState_.find(id);
    if (it != srcState_.end()) {
      SourceState s = it->second;
      srcState_.erase(it);
      if (replaced && !srcState_.contains(*replaced_by)) srcState_[*replaced_by] = s;
    }
  }
  if (replaced) {
    center_->Rekey(id, *replaced_by);
    return;
  }
  center_->Resolve("pending", id);
  center_->Resolve("error", id);
  center_->Resolve("done", id);
}

void Service::observeUsage(const std::vector<RateLimitRow>& rows) {
  std::lock_guard<std::mutex> l(srcMu_);
  for (const RateLimitRow& r : rows) {
    std::string window = r.agent + "/" + r.account + "/" + r.window;
    const bool over = !std::isnan(r.usedPercent) && r.usedPercent >= 90;
    auto it = limits_.find(window);
    const bool was = it != limits_.end() && it->second;
    if (over == was) continue;
    limits_[window] = over;
    std::string key = window + "/90";
    if (over) {
      std::optional<std::string_view> at;
      if (r.resetsAt) at = *r.resetsAt;
      center_->Post(notifications::Note{
          .Kind = "limit",
          .Subject = agentName(r.agent),
          .Title = Sprintf("%s limit at %d %%", limitLabel(r.agent, r.window),
                           static_cast<int64_t>(std::floor(r.usedPercent))),
          .Detail = resetsIn(at, n_.clock->Now()),
          .Key = key,
          .Level = 90,
      });
    } else {
      center_->ResolveKey("limit", "", key);
    }
  }
}

}  // namespace keplo::core::notify
