#include "nativenotify/freedesktop.h"

#include <gio/gio.h>
#include <sys/wait.h>

#include <utility>

#include "base/format.h"
#include "base/process.h"

namespace keplo::nativenotify {

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr int kCallTimeoutMs = 5000;

// The text of a GError, which it frees.
std::string takeGError(GError* err) {
  if (err == nullptr) return "unknown error";
  std::string text = err->message != nullptr ? err->message : "unknown error";
  g_error_free(err);
  return text;
}

}  // namespace

// The C callback of the signal subscription, on the backend's loop thread.
struct FreedesktopSignalThunk {
  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                   GVariant* params, gpointer self) {
    static_cast<FreedesktopBackend*>(self)->onSignal(signal != nullptr ? signal : "", params);
  }
};

std::vector<std::vector<std::string>> FreedesktopBackend::SettingsCommands() {
  return {{"gnome-control-center", "notifications"},
          {"systemsettings", "kcm_notifications"},
          {"xfce4-notifyd-config"}};
}

std::string FreedesktopBackend::EscapeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

FreedesktopBackend::FreedesktopBackend(Options o) : o_(std::move(o)) {
  if (o_.SettingsCommand.empty()) {
    for (std::vector<std::string>& cmd : SettingsCommands()) {
      if (LookPath(cmd[0])) {
        o_.SettingsCommand = std::move(cmd);
        break;
      }
    }
  }
}

FreedesktopBackend::~FreedesktopBackend() {
  if (conn_ != nullptr && subscription_ != 0) g_dbus_connection_signal_unsubscribe(conn_, subscription_);
  if (loop_ != nullptr) {
    // Quit from inside the loop so a quit before the thread runs the loop
    // is not lost.
    g_main_context_invoke(
        loopCtx_, [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
  }
  if (loopThread_.joinable()) loopThread_.join();
  if (conn_ != nullptr) {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  if (loopCtx_ != nullptr) g_main_context_unref(loopCtx_);
}

Error FreedesktopBackend::Initialize() {
  if (conn_ != nullptr) return {};
  GError* gerr = nullptr;
  std::string address = o_.Address;
  if (address.empty()) {
    gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &gerr);
    if (a == nullptr) return Errorf("no session bus: %s", takeGError(gerr));
    address = a;
    g_free(a);
  }
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &gerr);
  if (conn == nullptr) return Errorf("the session bus: %s", takeGError(gerr));
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  conn_ = conn;
  loopCtx_ = g_main_context_new();
  loop_ = g_main_loop_new(loopCtx_, FALSE);
  // Signals are delivered on the main context that is the thread default
  // when subscribing: the backend's own loop.
  g_main_context_push_thread_default(loopCtx_);
  subscription_ = g_dbus_connection_signal_subscribe(conn_, nullptr, kInterface, nullptr, kPath, nullptr,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, &FreedesktopSignalThunk::call,
                                                     this, nullptr);
  g_main_context_pop_thread_default(loopCtx_);
  loopThread_ = std::thread([loop = loop_] { g_main_loop_run(loop); });
  return {};
}

Error FreedesktopBackend::probe() {
  if (conn_ == nullptr) return Error::New("notifications are not initialised");
  GError* gerr = nullptr;
  GVariant* info = g_dbus_connection_call_sync(conn_, kBusName, kPath, kInterface, "GetServerInformation", nullptr,
                                               G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                               kCallTimeoutMs, nullptr, &gerr);
  if (info == nullptr) return Errorf("no notification service on the session bus: %s", takeGError(gerr));
  g_variant_unref(info);
  GVariant* caps = g_dbus_connection_call_sync(conn_, kBusName, kPath, kInterface, "GetCapabilities", nullptr,
                                               G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                               kCallTimeoutMs, nullptr, &gerr);
  if (caps == nullptr) return Errorf("the notification service's capabilities: %s", takeGError(gerr));
  bool actions = false;
  bool markup = false;
  GVariantIter* it = nullptr;
  g_variant_get(caps, "(as)", &it);
  const gchar* cap = nullptr;
  while (g_variant_iter_next(it, "&s", &cap)) {
    std::string_view c = cap;
    if (c == "actions") actions = true;
    if (c == "body-markup") markup = true;
  }
  g_variant_iter_free(it);
  g_variant_unref(caps);
  std::lock_guard<std::mutex> l(mu_);
  hasActions_ = actions;
  bodyMarkup_ = markup;
  return {};
}

Result<std::string> FreedesktopBackend::Authorization() {
  if (Error err = probe()) return Fail(err);
  return std::string(kAuthorized);
}

Result<bool> FreedesktopBackend::RequestAuthorization() {
  // Nothing to ask on Linux: a server that answers shows notifications.
  if (Error err = probe()) return Fail(err);
  return true;
}

bool FreedesktopBackend::CanOpenSettings() { return !o_.SettingsCommand.empty(); }

Error FreedesktopBackend::OpenSettings() {
  if (o_.SettingsCommand.empty()) return Error::New("this system has no notification settings Keplo can open");
  Result<int> pid = StartCommand(Command{.args = o_.SettingsCommand});
  if (!pid) return pid.error();
  std::thread([p = *pid] {
    int status = 0;
    (void)::waitpid(p, &status, 0);
  }).detach();
  return {};
}

void FreedesktopBackend::OnResponse(ResponseFunc fn) {
  std::lock_guard<std::mutex> l(mu_);
  respond_ = std::move(fn);
}

Error FreedesktopBackend::RegisterCategory(std::string_view id, const std::vector<Action>& actions) {
  std::lock_guard<std::mutex> l(mu_);
  if (!hasActions_) return Error::New("the notification server shows no buttons");
  categories_[std::string(id)] = actions;
  return {};
}

Error FreedesktopBackend::Send(bool with_actions, const Notification& n) {
  if (conn_ == nullptr) return Error::New("notifications are not initialised");
  std::string body = n.Subtitle;
  if (!n.Body.empty()) body += body.empty() ? n.Body : "\n" + n.Body;
  uint32_t replaces = 0;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = sent_.find(n.ID); it != sent_.end()) replaces = it->second.id;
    if (bodyMarkup_) body = EscapeMarkup(body);
    if (hasActions_) {
      // "default" is the click on the notification itself.
      g_variant_builder_add(&actions, "s", "default");
      g_variant_builder_add(&actions, "s", "");
      auto cat = categories_.find(n.Category);
      if (with_actions && cat != categories_.end()) {
        for (const Action& a : cat->second) {
          g_variant_builder_add(&actions, "s", a.ID.c_str());
          g_variant_builder_add(&actions, "s", a.Title.c_str());
        }
      }
    }
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(o_.AppID.c_str()));
  GVariant* params = g_variant_new("(susssasa{sv}i)", "Keplo", replaces, "", n.Title.c_str(), body.c_str(), &actions,
                                   &hints, -1);
  GError* gerr = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(conn_, kBusName, kPath, kInterface, "Notify", params,
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                kCallTimeoutMs, nullptr, &gerr);
  if (reply == nullptr) return Errorf("notify: %s", takeGError(gerr));
  uint32_t id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  std::lock_guard<std::mutex> l(mu_);
  sent_[n.ID] = Sent{.id = id, .info = n.UserInfo()};
  return {};
}

void FreedesktopBackend::Remove(std::string_view id) {
  if (conn_ == nullptr) return;
  uint32_t server_id = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = sent_.find(id);
    if (it == sent_.end()) return;
    server_id = it->second.id;
    sent_.erase(it);
  }
  GVariant* reply = g_dbus_connection_call_sync(conn_, kBusName, kPath, kInterface, "CloseNotification",
                                                g_variant_new("(u)", server_id), nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

void FreedesktopBackend::onSignal(std::string_view name, void* p) {
  auto* params = static_cast<GVariant*>(p);
  if (name == "ActionInvoked" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    uint32_t id = 0;
    const gchar* key = nullptr;
    g_variant_get(params, "(u&s)", &id, &key);
    std::string action = key != nullptr ? key : "";
    if (action == "default") action = std::string(kDefaultAction);
    ResponseFunc respond;
    std::map<std::string, std::string> info;
    {
      std::lock_guard<std::mutex> l(mu_);
      bool found = false;
      for (const auto& [sid, s] : sent_) {
        if (s.id == id) {
          info = s.info;
          found = true;
          break;
        }
      }
      if (!found) return;  // not one of ours, or already closed
      respond = respond_;
    }
    if (respond) respond(action, info, Error());
  } else if (name == "NotificationClosed" && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    uint32_t id = 0;
    uint32_t reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    std::lock_guard<std::mutex> l(mu_);
    std::erase_if(sent_, [id](const auto& e) { return e.second.id == id; });
  }
}

}  // namespace keplo::nativenotify
