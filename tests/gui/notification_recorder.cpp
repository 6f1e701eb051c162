// notification-recorder: the notification tests' recording server as a process of
// its own, for tests of the whole program. It takes org.freedesktop.Notifications on
// the session bus, prints "READY" once it holds the name, then one JSON object a line
// for every notification shown, until SIGTERM or SIGINT.
#include <glib-unix.h>

#include <csignal>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "notification_server.h"

int main() {
  quillon::test::FakeNotificationServer server;
  server.on_shown = [](const quillon::test::Shown& s) {
    nlohmann::json line = {{"summary", s.summary},
                           {"body", s.body},
                           {"replaces", s.replaces},
                           {"actions", s.actions},
                           {"desktop_entry", s.desktop_entry},
                           {"id", s.id}};
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);
  };
  if (!server.start()) {
    std::fprintf(stderr, "notification-recorder: %s\n", server.problem.c_str());
    return 1;
  }
  std::printf("READY\n");
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  auto quit = +[](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, quit, loop);
  g_unix_signal_add(SIGINT, quit, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
