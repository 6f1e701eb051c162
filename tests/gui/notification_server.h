// FakeNotificationServer: a recording org.freedesktop.Notifications service on the
// session bus, for the tests of desktop notifications.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quillon::test {

// The interface that start() registers. on_call reads Notify's eight inputs as app name, id to
// replace, icon, summary, body, actions, hints and timeout, and answers with the notification's
// id.
inline constexpr const char* kIntrospection = R"(<node>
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
  // Id the caller asked to replace, 0 when the notification is new.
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
  // The object is registered before the name is requested, so a call that arrives as soon as the
  // name is held finds it. On any failure `problem` holds the reason and false is returned; a
  // connection already opened by then is released by the destructor.
  bool start() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return fail(error);
    // A connection of its own, so the name is owned by a different bus peer than the application's
    // shared session connection; the message-bus flag makes it register with the bus before
    // returning.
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
    // RequestName answers 1 only when this connection became the primary owner; with queueing
    // refused, any other answer means another service already holds the name.
    if (result != 1) {
      problem = "the notification service name is taken on this bus";
      return false;
    }
    return true;
  }

  // Unregisters before dropping the connection, so no later call reaches on_call with a freed
  // `this`.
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
    // Flushes so the signal is on the bus when click returns, and the test only has to spin its
    // own loop.
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

  // Every Notify, in the order received; tests index it by position.
  std::vector<Shown> shown;
  std::string problem;
  // Called with each notification as it is recorded.
  std::function<void(const Shown&)> on_shown;

 private:
  bool fail(GError* error) {
    problem = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return false;
  }

  // Static because the vtable takes a plain function; `data` is the server that was passed at
  // registration.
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
      // The &s strings point into params and are copied into std::string before the call ends; the
      // actions iterator and the hints dictionary belong to this code and are freed below.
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
      // A replacement keeps the id it replaces, and a new notification takes the next number: new
      // gives 1, replacing 1 gives 1, the next new one gives 2. next_id_ starts at 0, so 0 keeps
      // meaning no replacement.
      s.id = s.replaces ? s.replaces : ++self->next_id_;
      self->shown.push_back(s);
      if (self->on_shown) self->on_shown(s);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", s.id));
    } else if (name == "GetCapabilities") {
      const gchar* caps[] = {"actions", "body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    } else {
      // CloseNotification and any other method get an empty success reply.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
  uint32_t next_id_ = 0;
};

}  // namespace quillon::test
