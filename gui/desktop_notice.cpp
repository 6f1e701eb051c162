#include "gui/desktop_notice.h"

#include <string>

namespace quillon {

void choose_notification_backend() {
  // GLib prefers org.gtk.Notifications where it is served (GNOME Shell); that
  // service reports a click by activating the application's bus name, which a
  // program that runs as several independent instances never owns, so the click
  // would be lost. The freedesktop service (GNOME Shell, KDE Plasma and the small
  // daemons all serve it) reports clicks as a signal handled inside this process.
  g_setenv("GNOTIFICATION_BACKEND", "freedesktop", FALSE);
}

bool send_notice(GApplication* app, const Notice& notice) {
  if (!app || !g_application_get_is_registered(app) || !g_application_get_dbus_connection(app))
    return false;
  GNotification* n = g_notification_new(notice.title.c_str());
  if (!notice.body.empty()) g_notification_set_body(n, notice.body.c_str());
  g_notification_set_default_action(n, (std::string("app.") + kRaiseAction).c_str());
  // A fill, a rejection or a lost connection needs the trader now; a locate has
  // its seconds left in the text.
  g_notification_set_priority(n, notice.kind == NoticeKind::Locate ? G_NOTIFICATION_PRIORITY_NORMAL
                                                                   : G_NOTIFICATION_PRIORITY_HIGH);
  g_application_send_notification(app, notice.id.c_str(), n);
  g_object_unref(n);
  return true;
}

}  // namespace quillon
