// The native notification service: the permission state machine, the
// one-time registration of the notification categories, the log lines and
// sending and withdrawing, over a Backend (the desktop's notification
// facility; on Linux the freedesktop Notifications interface, freedesktop.h).
//
// Thread-safety: every method may be called from any thread. mu_ guards the
// fields and is held only around reads and writes of them (backend calls run
// outside it, except CanOpenSettings inside status); op_ makes Start and
// RequestNotifications run one at a time so the user is never asked twice at
// once.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace keplo::nativenotify {

// Permission states.
inline constexpr std::string_view kNotDetermined = "not_determined";
inline constexpr std::string_view kDenied = "denied";
inline constexpr std::string_view kAuthorized = "authorized";
inline constexpr std::string_view kError = "error";

// What a click on the notification itself reports as its action.
inline constexpr std::string_view kDefaultAction = "DEFAULT_ACTION";

// One notification; every field is text. ID is the key under which it is
// replaced or withdrawn.
struct Notification {
  std::string ID;
  std::string Title;
  std::string Subtitle;
  std::string Body;
  std::string Category;
  std::string SessionID;
  std::string PendingID;
  std::string Kind;

  // The data that comes back with the user's answer.
  std::map<std::string, std::string> UserInfo() const {
    return {{"sessionId", SessionID}, {"pendingId", PendingID}, {"kind", Kind}};
  }
};

struct Action {
  std::string ID;
  std::string Title;
};

struct Category {
  std::string ID;
  std::vector<Action> Actions;
};

// The five categories, in registration order.
const std::vector<Category>& Categories();

// The user's answer to a notification.
struct Response {
  std::string Action;  // an action id, or kDefaultAction
  std::string SessionID;
  std::string PendingID;
  std::string Kind;
};

// What the page is told about the permission.
struct Status {
  std::string Auth;
  std::string Error;
  bool CanOpenSettings = false;
};

// The desktop's notification facility.
class Backend {
 public:
  using ResponseFunc =
      std::function<void(std::string_view action, const std::map<std::string, std::string>& info, const Error& err)>;
  virtual ~Backend() = default;
  virtual Result<std::string> Authorization() = 0;
  virtual bool CanOpenSettings() = 0;
  virtual Error Initialize() = 0;
  virtual void OnResponse(ResponseFunc fn) = 0;
  virtual Error OpenSettings() = 0;
  virtual Error RegisterCategory(std::string_view id, const std::vector<Action>& actions) = 0;
  virtual void Remove(std::string_view id) = 0;
  virtual Result<bool> RequestAuthorization() = 0;
  virtual Error Send(bool with_actions, const Notification& n) = 0;
};

// An error's text without a leading "Error: ".
std::string OsText(const Error& err);

class Service {
 public:
  using RespondFunc = std::function<void(const Response&)>;

  // log may be empty (nothing is logged). The state starts "not_determined".
  Service(Backend& backend, LogFunc log);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Initialises the facility, reads the permission (asking when it is not
  // determined) and from then on passes every answer to respond.
  void Start(RespondFunc respond);
  Status NotificationStatus();
  Status RequestNotifications();
  Error OpenNotificationSettings();
  // Drops the notification (no error) while notifications are not
  // authorised; an empty ID is sent under a random UUID.
  Error Notify(Notification n);
  void Remove(std::string_view id);

 private:
  bool initialize();
  void request();
  void refresh(std::string_view state);
  void fail(std::string_view op, const Error& err);
  void set(std::string_view state, std::string err_text);
  Status status();
  void handleResponse(std::string_view action, const std::map<std::string, std::string>& info, const Error& err);
  void logLine(const std::string& line);

  Backend& b_;
  LogFunc log_;
  std::mutex op_;
  std::mutex mu_;
  RespondFunc respond_;
  bool inited_ = false;
  std::string auth_{kNotDetermined};
  std::string errText_;
  bool setUp_ = false;
  bool actions_ = false;
  std::string lastLine_;
};

}  // namespace keplo::nativenotify
