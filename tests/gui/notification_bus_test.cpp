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
#include "notification_server.h"

namespace quillon::test {
namespace {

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
  GVariant* pong = g_dbus_connection_call_sync(
      g_application_get_dbus_connection(app), "org.freedesktop.Notifications",
      "/org/freedesktop/Notifications", "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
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
