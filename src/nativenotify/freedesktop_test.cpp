// The freedesktop backend against a stand-in notification server on a
// private session bus (dbus-daemon, started by GTestDBus for each test).
#include "nativenotify/freedesktop.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace keplo::nativenotify {
namespace {

constexpr const char* kFdoXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

// One Notify call as the server saw it.
struct FdoCall {
  uint32_t replaces = 0;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  std::string desktopEntry;
  uint32_t answered = 0;
};

// The stand-in server: answers the four methods on a thread of its own and
// records what it was asked.
class FdoServer {
 public:
  FdoServer(const std::string& address, std::vector<std::string> caps) : caps_(std::move(caps)) {
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    EXPECT_NE(conn_, nullptr) << (err ? err->message : "");
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kFdoXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FdoServer::method, nullptr, nullptr, {}};
    g_main_context_push_thread_default(ctx_);
    reg_ = g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                             this, nullptr, nullptr);
    g_main_context_pop_thread_default(ctx_);
    g_dbus_node_info_unref(node);
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    EXPECT_NE(r, nullptr);
    if (r) g_variant_unref(r);
    thread_ = std::thread([l = loop_] { g_main_loop_run(l); });
  }
  ~FdoServer() {
    g_main_context_invoke(
        ctx_, [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_dbus_connection_unregister_object(conn_, reg_);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  void emit(const char* signal, GVariant* params) {
    g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  signal, params, nullptr);
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  }

  std::vector<FdoCall> calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  std::vector<uint32_t> closed() {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }

 private:
  static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer self_ptr) {
    auto* self = static_cast<FdoServer*>(self_ptr);
    std::string_view m = name;
    if (m == "GetCapabilities") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      for (const std::string& c : self->caps_) g_variant_builder_add(&b, "s", c.c_str());
      g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "stand-in", "keplo", "1", "1.2"));
    } else if (m == "Notify") {
      FdoCall c;
      const gchar *app, *icon, *summary, *body;
      GVariantIter* actions;
      GVariant* hints;
      gint32 timeout;
      g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &c.replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      c.summary = summary;
      c.body = body;
      const gchar* a;
      while (g_variant_iter_next(actions, "&s", &a)) c.actions.emplace_back(a);
      g_variant_iter_free(actions);
      const gchar* entry = nullptr;
      if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) c.desktopEntry = entry;
      g_variant_unref(hints);
      std::lock_guard<std::mutex> l(self->mu_);
      c.answered = c.replaces != 0 ? c.replaces : ++self->next_;
      self->calls_.push_back(c);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", c.answered));
    } else if (m == "CloseNotification") {
      uint32_t id = 0;
      g_variant_get(params, "(u)", &id);
      {
        std::lock_guard<std::mutex> l(self->mu_);
        self->closed_.push_back(id);
      }
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  std::vector<std::string> caps_;
  GDBusConnection* conn_ = nullptr;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  unsigned reg_ = 0;
  std::thread thread_;
  std::mutex mu_;
  uint32_t next_ = 40;
  std::vector<FdoCall> calls_;
  std::vector<uint32_t> closed_;
};

class FdoBus : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    address_ = g_test_dbus_get_bus_address(bus_);
  }
  void TearDown() override {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  FreedesktopBackend::Options opts() {
    return {.Address = address_, .AppID = "keplo", .SettingsCommand = {"/bin/true"}};
  }

  GTestDBus* bus_ = nullptr;
  std::string address_;
};

// Collects the answers the backend hands on (they arrive on its loop thread).
struct FdoAnswers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> got;
  Backend::ResponseFunc func() {
    return [this](std::string_view action, const std::map<std::string, std::string>& info, const Error&) {
      std::lock_guard<std::mutex> l(mu);
      got.emplace_back(std::string(action), info);
      cv.notify_all();
    };
  }
  // Waits for n answers; the bound only keeps a broken run from hanging.
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return got.size() >= n; });
  }
};

TEST_F(FdoBus, SendReplaceRemoveAndAnswers) {
  FdoServer server(address_, {"actions", "body"});
  FreedesktopBackend b(opts());
  ASSERT_EQ(b.Initialize(), Error());
  FdoAnswers answers;
  b.OnResponse(answers.func());
  Result<std::string> auth = b.Authorization();
  ASSERT_TRUE(auth) << auth.error().message();
  EXPECT_EQ(*auth, kAuthorized);
  ASSERT_EQ(b.RegisterCategory("kp-approval", {{"view", "View"}, {"approve", "Approve"}}), Error());

  Notification n{.ID = "kp-s1-p1", .Title = "Backend · Codex in api", .Subtitle = "Codex · api",
                 .Body = "Wants to run: ls <dir>", .Category = "kp-approval", .SessionID = "s1", .PendingID = "p1",
                 .Kind = "approval"};
  ASSERT_EQ(b.Send(true, n), Error());
  ASSERT_EQ(b.Send(true, n), Error());
  std::vector<FdoCall> calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].replaces, 0u);
  EXPECT_EQ(calls[1].replaces, calls[0].answered) << "the same string id replaces";
  EXPECT_EQ(calls[0].summary, "Backend · Codex in api");
  EXPECT_EQ(calls[0].body, "Codex · api\nWants to run: ls <dir>") << "no markup: the body goes as it is";
  EXPECT_EQ(calls[0].actions, (std::vector<std::string>{"default", "", "view", "View", "approve", "Approve"}));
  EXPECT_EQ(calls[0].desktopEntry, "keplo");

  const uint32_t id = calls[0].answered;
  server.emit("ActionInvoked", g_variant_new("(us)", id, "approve"));
  server.emit("ActionInvoked", g_variant_new("(us)", 999u, "view"));  // not ours: ignored
  server.emit("ActionInvoked", g_variant_new("(us)", id, "default"));
  ASSERT_TRUE(answers.waitFor(2));
  {
    std::lock_guard<std::mutex> l(answers.mu);
    ASSERT_EQ(answers.got.size(), 2u);
    EXPECT_EQ(answers.got[0].first, "approve");
    EXPECT_EQ(answers.got[0].second, n.UserInfo());
    EXPECT_EQ(answers.got[1].first, kDefaultAction);
    EXPECT_EQ(answers.got[1].second.at("pendingId"), "p1");
  }

  b.Remove("kp-s1-p1");
  b.Remove("kp-unknown");
  EXPECT_EQ(server.closed(), std::vector<uint32_t>{id});
  ASSERT_EQ(b.Send(false, n), Error());
  EXPECT_EQ(server.calls().back().replaces, 0u) << "a withdrawn id starts afresh";
  EXPECT_EQ(server.calls().back().actions, (std::vector<std::string>{"default", ""})) << "without buttons";
}

TEST_F(FdoBus, ClosedNotificationIsForgotten) {
  FdoServer server(address_, {"actions"});
  FreedesktopBackend b(opts());
  ASSERT_EQ(b.Initialize(), Error());
  FdoAnswers answers;
  b.OnResponse(answers.func());
  ASSERT_TRUE(b.Authorization());
  ASSERT_EQ(b.Send(true, Notification{.ID = "a", .SessionID = "s"}), Error());
  ASSERT_EQ(b.Send(true, Notification{.ID = "b", .SessionID = "t"}), Error());
  const uint32_t a = server.calls()[0].answered;
  const uint32_t bid = server.calls()[1].answered;
  server.emit("NotificationClosed", g_variant_new("(uu)", a, 2u));
  server.emit("ActionInvoked", g_variant_new("(us)", a, "view"));
  // Signals keep their order on the bus: once b's answer is in, a's closing
  // and a's ignored answer were handled before it.
  server.emit("ActionInvoked", g_variant_new("(us)", bid, "view"));
  ASSERT_TRUE(answers.waitFor(1));
  std::lock_guard<std::mutex> l(answers.mu);
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_EQ(answers.got[0].second.at("sessionId"), "t");
}

TEST_F(FdoBus, ServerWithoutActionsOrWithMarkup) {
  FdoServer server(address_, {"body", "body-markup"});
  FreedesktopBackend b(opts());
  ASSERT_EQ(b.Initialize(), Error());
  ASSERT_TRUE(b.Authorization());
  EXPECT_EQ(b.RegisterCategory("kp-done", {{"view", "Open"}}).message(), "the notification server shows no buttons");
  ASSERT_EQ(b.Send(true, Notification{.ID = "x", .Title = "t", .Body = "a & b <i>c</i>", .Category = "kp-done"}),
            Error());
  FdoCall c = server.calls().at(0);
  EXPECT_TRUE(c.actions.empty());
  EXPECT_EQ(c.body, "a &amp; b &lt;i&gt;c&lt;/i&gt;");
}

TEST_F(FdoBus, NoServerOnTheBusIsAnError) {
  FreedesktopBackend b(opts());
  ASSERT_EQ(b.Initialize(), Error());
  Result<std::string> auth = b.Authorization();
  ASSERT_FALSE(auth);
  EXPECT_TRUE(auth.error().message().starts_with("no notification service on the session bus")) << auth.error().message();
  // Through the service the state is "error" with that text.
  Service s(b, {});
  s.Start({});
  Status st = s.NotificationStatus();
  EXPECT_EQ(st.Auth, kError);
  EXPECT_TRUE(st.Error.starts_with("no notification service on the session bus"));
  EXPECT_EQ(s.Notify(Notification{.ID = "x"}), Error()) << "dropped, no error";
}

TEST_F(FdoBus, ServiceOverTheBusEndToEnd) {
  FdoServer server(address_, {"actions", "body", "body-markup"});
  FreedesktopBackend b(opts());
  Service s(b, {});
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Response> got;
  s.Start([&](const Response& r) {
    std::lock_guard<std::mutex> l(mu);
    got.push_back(r);
    cv.notify_all();
  });
  EXPECT_EQ(s.NotificationStatus().Auth, kAuthorized);
  ASSERT_EQ(s.Notify(Notification{.ID = "kp-s-done", .Title = "t", .Body = "Finished", .Category = "kp-done",
                                  .SessionID = "s", .Kind = "done"}),
            Error());
  FdoCall c = server.calls().at(0);
  EXPECT_EQ(c.actions, (std::vector<std::string>{"default", "", "view", "Open"}));
  server.emit("ActionInvoked", g_variant_new("(us)", c.answered, "view"));
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return !got.empty(); }));
  EXPECT_EQ(got[0].Action, "view");
  EXPECT_EQ(got[0].SessionID, "s");
  EXPECT_EQ(got[0].Kind, "done");
}

}  // namespace
}  // namespace keplo::nativenotify
