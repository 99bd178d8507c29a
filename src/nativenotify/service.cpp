#include "nativenotify/service.h"

#include <utility>

#include "base/format.h"
#include "base/uuid.h"

namespace keplo::nativenotify {

const std::vector<Category>& Categories() {
  static const std::vector<Category> all = {
      {"kp-approval", {{"view", "View"}, {"approve", "Approve"}}},
      {"kp-question", {{"view", "Answer\u2026"}}},
      {"kp-plan", {{"view", "Review plan"}}},
      {"kp-done", {{"view", "Open"}}},
      {"kp-view", {{"view", "View"}}},
  };
  return all;
}

std::string OsText(const Error& err) {
  std::string text = err.message();
  if (text.size() > 6 && text.starts_with("Error: ")) text.erase(0, 7);
  return text;
}

Service::Service(Backend& backend, LogFunc log) : b_(backend), log_(std::move(log)) {}

void Service::Start(RespondFunc respond) {
  {
    std::lock_guard<std::mutex> l(mu_);
    respond_ = std::move(respond);
  }
  std::lock_guard<std::mutex> op(op_);
  if (!initialize()) return;
  Result<std::string> state = b_.Authorization();
  if (!state) {
    fail("status", state.error());
  } else if (*state == kNotDetermined) {
    request();
  } else {
    set(*state, "");
  }
}

bool Service::initialize() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (inited_) return true;
  }
  if (Error err = b_.Initialize()) {
    fail("initialize", err);
    return false;
  }
  b_.OnResponse([this](std::string_view action, const std::map<std::string, std::string>& info, const Error& err) {
    handleResponse(action, info, err);
  });
  std::lock_guard<std::mutex> l(mu_);
  inited_ = true;
  return true;
}

void Service::request() {
  Result<bool> granted = b_.RequestAuthorization();
  if (!granted) {
    Result<std::string> state = b_.Authorization();
    if (state && *state == kDenied) {
      set(kDenied, "");
    } else {
      fail("request", granted.error());
    }
    return;
  }
  Result<std::string> state = b_.Authorization();
  if (!state) {
    set(*granted ? kAuthorized : kDenied, "");
  } else if (*state == kNotDetermined) {
    fail("request",
         Error::New("the request returned without an answer or an error; the permission is still not determined"));
  } else {
    set(*state, "");
  }
}

void Service::refresh(std::string_view state) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // A failure stays visible until the system reports a decision.
    if (auth_ == kError && state == kNotDetermined) return;
  }
  set(state, "");
}

void Service::fail(std::string_view op, const Error& err) {
  std::string text = OsText(err);
  set(kError, text);
  logLine(Sprintf("notifications: %s failed: %s", op, text));
}

void Service::set(std::string_view state, std::string err_text) {
  bool first;
  {
    std::lock_guard<std::mutex> l(mu_);
    auth_ = std::string(state);
    errText_ = std::move(err_text);
    first = state == kAuthorized && !setUp_;
  }
  if (first) {
    bool ok = true;
    for (const Category& c : Categories()) {
      if (Error err = b_.RegisterCategory(c.ID, c.Actions)) {
        ok = false;
        logLine(Sprintf("notifications: category %s: %s", c.ID, OsText(err)));
      }
    }
    std::lock_guard<std::mutex> l(mu_);
    setUp_ = true;
    actions_ = ok;
  }
  if (state != kError) logLine("notifications: permission " + std::string(state));
}

Status Service::status() {
  std::lock_guard<std::mutex> l(mu_);
  return Status{.Auth = auth_, .Error = errText_, .CanOpenSettings = b_.CanOpenSettings()};
}

Status Service::NotificationStatus() {
  bool inited;
  {
    std::lock_guard<std::mutex> l(mu_);
    inited = inited_;
  }
  if (inited) {
    if (Result<std::string> state = b_.Authorization()) refresh(*state);
  }
  return status();
}

Status Service::RequestNotifications() {
  std::lock_guard<std::mutex> op(op_);
  if (initialize()) request();
  return status();
}

Error Service::OpenNotificationSettings() {
  if (b_.CanOpenSettings()) return b_.OpenSettings();
  return Error::New("this system has no notification settings Keplo can open");
}

Error Service::Notify(Notification n) {
  bool ready;
  bool inited;
  {
    std::lock_guard<std::mutex> l(mu_);
    ready = setUp_ && auth_ == kAuthorized;
    inited = inited_;
  }
  if (!ready && inited) {
    // A permission granted since is noticed here; the categories are
    // registered at that moment.
    if (Result<std::string> state = b_.Authorization()) refresh(*state);
    std::lock_guard<std::mutex> l(mu_);
    ready = setUp_ && auth_ == kAuthorized;
  }
  if (!ready) return {};
  bool actions;
  {
    std::lock_guard<std::mutex> l(mu_);
    actions = actions_;
  }
  if (n.ID.empty()) {
    Result<Uuid> id = Uuid::NewV4();
    if (!id) return id.error();
    n.ID = id->String();
  }
  return b_.Send(actions, n);
}

void Service::Remove(std::string_view id) {
  bool setUp;
  {
    std::lock_guard<std::mutex> l(mu_);
    setUp = setUp_;
  }
  if (setUp) b_.Remove(id);
}

void Service::handleResponse(std::string_view action, const std::map<std::string, std::string>& info,
                             const Error& err) {
  if (err) {
    logLine("notifications: response: " + OsText(err));
    return;
  }
  RespondFunc respond;
  {
    std::lock_guard<std::mutex> l(mu_);
    respond = respond_;
  }
  if (!respond) return;
  auto get = [&](const char* key) {
    auto it = info.find(key);
    return it == info.end() ? std::string() : it->second;
  };
  respond(Response{.Action = std::string(action),
                   .SessionID = get("sessionId"),
                   .PendingID = get("pendingId"),
                   .Kind = get("kind")});
}

void Service::logLine(const std::string& line) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (line == lastLine_) return;
    lastLine_ = line;
  }
  if (log_) log_(line);
}

}  // namespace keplo::nativenotify
