// The hub's side of the notifications feature: the neighbours it gives the
// service, the inbox and permission page calls it hands over, and what the
// user's answer to a native notification does.
#include "base/format.h"
#include "core/contract/errors.h"
#include "core/core.h"
#include "core/pageerr/errors.h"
#include "json/codec.h"

namespace keplo::core {

notify::Neighbours Core::notifyNeighbours() {
  // The session, flow, task and menu-bar slices are made after the service;
  // each is read when called, never at construction.
  return notify::Neighbours{
      .store = st_.get(),
      .ctx = ctx_,
      .log = opts_.Log,
      .clock = clock_,
      .notifier = opts_.Notifier,
      .settings = [this] { return settingService_->settings(ctx_); },
      .noteText = [this](std::string_view t) { return noteText(t); },
      .ownsTile = [this](std::string_view tile) { return flows_->ownsTile(tile) || tasks_->ownsTile(tile); },
      .session = [this](const Context& ctx, std::string_view id) { return sessions_->Get(ctx, id); },
      // No transcript preview in this build: a finished turn says "Finished".
      .lastReply = {},
      .emit = [this](std::string_view name, const contract::Payload& p) { emit(name, p); },
      .trayChanged = [this] { parts_->trayChanged(); },
      // No paired phone in this build.
      .phone = {},
      .detach = {},
  };
}

void Core::HandleNotificationResponse(const NotificationResponse& r) {
  const bool view = r.Action == "view" || r.Action == "DEFAULT_ACTION";
  auto show = [this] {
    if (opts_.Desktop) opts_.Desktop->ShowWindow();
  };
  if (r.SessionID.empty()) {
    if (r.Kind == "limit" && view) {
      show();
      emit("ui:navigate", contract::Payload::Of(contract::Navigate{.target = "usage"}));
    }
    return;
  }
  if (r.Action == "approve") {
    Error err;
    Result<contract::SessionView> v = sessions_->Get(ctx_, r.SessionID);
    if (!v) {
      err = v.error();
    } else if (!v->pending || v->pending->id != r.PendingID || v->pending->kind != "approval") {
      err = Error::New("the request is no longer waiting");
    } else {
      const contract::PendingChoice* approve = nullptr;
      for (const contract::PendingChoice& c : v->pending->choices) {
        if (c.kind == "approve") {
          approve = &c;
          break;
        }
      }
      if (approve == nullptr) {
        err = Error::New("the request offers no approval");
      } else {
        err = answerer_->answer(r.SessionID, "", contract::PendingAnswer{.pendingId = r.PendingID,
                                                                          .choice = approve->key});
      }
    }
    if (err && opts_.Notifier) {
      Notification n = v ? notifyService_->notificationContent(*v) : Notification{.SessionID = r.SessionID};
      n.ID = "kp-" + r.SessionID + "-approve-failed";
      n.Body = noteText("Could not approve: ") + err.message();
      n.Category = "kp-view";
      if (Error sent = opts_.Notifier->Notify(n)) logf("core: notification: %v", sent);
    }
    return;
  }
  if (!view) return;
  std::string open = "session";
  if (r.Kind == "plan" || r.Kind == "approval" || r.Kind == "question") open = "pending";
  if (r.Kind == "review") open = "review";
  if (r.Kind == "context") open = "context";
  show();
  emit("ui:focus-session", contract::Payload::Of(contract::FocusSession{.sessionId = r.SessionID, .open = open}));
}

// ---- Page calls

Result<contract::Json> Core::ListNotifications(contract::Json filter) {
  contract::NotificationFilter f;
  if (!filter.empty() && filter.text() != "null") {
    Result<contract::NotificationFilter> got = json::FromJson<contract::NotificationFilter>(filter.text());
    if (!got) return Fail(apiError(contract::code::kInvalidArgument, Sprintf("filter: %v", got.error())));
    f = std::move(*got);
  }
  Result<contract::NotificationPage> page = notifyService_->ListNotifications(f);
  if (!page) return Fail(mapErr(page.error()));
  return json::RawJson::Make(json::ToJson(*page));
}

Result<void> Core::MarkNotifications(contract::Ints ids, contract::Flag read) {
  if (Error err = notifyService_->MarkNotifications(ids.items(), read)) return Fail(mapErr(err));
  return {};
}

Result<void> Core::MarkAllNotificationsRead() {
  if (Error err = notifyService_->MarkAllNotificationsRead()) return Fail(mapErr(err));
  return {};
}

Result<void> Core::ClearReadNotifications() {
  if (Error err = notifyService_->ClearReadNotifications()) return Fail(mapErr(err));
  return {};
}

Result<contract::Json> Core::GetNotificationStatus() {
  return json::RawJson::Make(json::ToJson(notifyService_->GetNotificationStatus()));
}

Result<contract::Json> Core::RequestNotifications() {
  return json::RawJson::Make(json::ToJson(notifyService_->RequestNotifications()));
}

Result<void> Core::OpenNotificationSettings() {
  if (Error err = notifyService_->OpenNotificationSettings()) return Fail(err);
  return {};
}

}  // namespace keplo::core
