// A notice sent through the program's GApplication reaches the session bus's
// notification service with its title and body, replaces the one it follows, and
// a click on it activates the raise action. The service is a small recording
// server on the private session bus the test runs in.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "gui/desktop_notice.h"

namespace quillon::test {
namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

// What one Notify call carried.
struct Shown {
  uint32_t replaces = 0;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  std::string desktop_entry;
  uint32_t id = 0;  // what the server answered
};

// org.freedesktop.Notifications on a connection of its own, recording every Notify.
class FakeNotificationServer {
 public:
  bool start() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return fail(error);
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!connection_) return fail(error);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!node) return fail(error);
    static const GDBusInterfaceVTable vtable = {
        &FakeNotificationServer::on_call, nullptr, nullptr, {}};
    registration_ =
        g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                          node->interfaces[0], &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (!registration_) return fail(error);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) return fail(error);
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    if (result != 1) {
      problem = "the notification service name is taken on this bus";
      return false;
    }
    return true;
  }

  ~FakeNotificationServer() {
    if (connection_ && registration_)
      g_dbus_connection_unregister_object(connection_, registration_);
    if (connection_) g_object_unref(connection_);
  }

  // Emits what a notification server sends when the trader clicks notification `id`.
  void click(uint32_t id) {
    g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, "default"), nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

  std::vector<Shown> shown;
  std::string problem;

 private:
  bool fail(GError* error) {
    problem = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return false;
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakeNotificationServer*>(data);
    std::string name = method;
    if (name == "Notify") {
      Shown s;
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      GVariantIter* actions = nullptr;
      GVariant* hints = nullptr;
      gint32 timeout = 0;
      g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &s.replaces, &icon, &summary, &body,
                    &actions, &hints, &timeout);
      s.summary = summary;
      s.body = body;
      const gchar* action = nullptr;
      while (g_variant_iter_next(actions, "&s", &action)) s.actions.push_back(action);
      g_variant_iter_free(actions);
      const gchar* entry = nullptr;
      if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) s.desktop_entry = entry;
      g_variant_unref(hints);
      s.id = s.replaces ? s.replaces : ++self->next_id_;
      self->shown.push_back(s);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", s.id));
    } else if (name == "GetCapabilities") {
      const gchar* caps[] = {"actions", "body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
  uint32_t next_id_ = 0;
};

// Runs the default main context until `done` holds or five seconds pass.
bool spin_until(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// Waits until `app` has taken in every reply the notification service sent so far:
// a ping's answer comes after them on the same connection, and their handlers are
// queued on the main context before the ping returns.
void settle(GApplication* app) {
  GVariant* pong = g_dbus_connection_call_sync(g_application_get_dbus_connection(app),
                                               "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                               "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (pong) g_variant_unref(pong);
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

TEST(DesktopNotice, ReachesTheSessionNotificationServiceAndAClickRaises) {
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "no private session bus (run through with-keyring.sh)";
  choose_notification_backend();
  FakeNotificationServer server;
  ASSERT_TRUE(server.start()) << server.problem;

  GApplication* app = g_application_new("org.quillon.Quillon", G_APPLICATION_NON_UNIQUE);
  int raised = 0;
  GSimpleAction* raise = g_simple_action_new(kRaiseAction, nullptr);
  g_signal_connect(
      raise, "activate",
      G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer n) { ++*static_cast<int*>(n); }), &raised);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(raise));
  g_object_unref(raise);
  // Before registering, there is no bus to send on: nothing is sent, nothing breaks.
  EXPECT_FALSE(send_notice(app, Notice{NoticeKind::Fill, "fill-7", "Order filled", "x"}));
  GError* error = nullptr;
  ASSERT_TRUE(g_application_register(app, nullptr, &error)) << (error ? error->message : "");

  ASSERT_TRUE(send_notice(
      app, Notice{NoticeKind::Fill, "fill-7", "Order partly filled", "BUY 30 of 100 AAPL"}));
  ASSERT_TRUE(spin_until([&] { return server.shown.size() == 1; }));
  settle(app);  // the next one can replace it only once its number is known
  ASSERT_TRUE(send_notice(
      app, Notice{NoticeKind::Fill, "fill-7", "Order filled", "BUY 100 AAPL at 187.20"}));
  ASSERT_TRUE(spin_until([&] { return server.shown.size() == 2; }));
  ASSERT_TRUE(
      send_notice(app, Notice{NoticeKind::Rejection, "rejected-9", "Order rejected", "TSLA: no"}));
  ASSERT_TRUE(spin_until([&] { return server.shown.size() == 3; }));

  const Shown& partial = server.shown[0];
  const Shown& full = server.shown[1];
  const Shown& rejected = server.shown[2];
  EXPECT_EQ(partial.summary, "Order partly filled");
  EXPECT_EQ(partial.body, "BUY 30 of 100 AAPL");
  EXPECT_EQ(partial.replaces, 0u);
  EXPECT_EQ(partial.desktop_entry, "org.quillon.Quillon");
  EXPECT_NE(std::find(partial.actions.begin(), partial.actions.end(), "default"),
            partial.actions.end());
  EXPECT_EQ(full.summary, "Order filled");
  EXPECT_EQ(full.body, "BUY 100 AAPL at 187.20");
  EXPECT_EQ(full.replaces, partial.id) << "the full fill replaces its partial fill on screen";
  EXPECT_EQ(rejected.summary, "Order rejected");
  EXPECT_EQ(rejected.replaces, 0u);

  server.click(full.id);
  EXPECT_TRUE(spin_until([&] { return raised == 1; }))
      << "the click did not reach the raise action";
  g_object_unref(app);
}

}  // namespace
}  // namespace quillon::test
