// The desktop side of a Notice: shown as a GNotification of the program's
// GApplication, on the session bus's notification service.
#pragma once

#include <gio/gio.h>

#include "gui/notifier.h"

namespace quillon {

// The application action a click on any of our notifications activates; the
// shell answers it by raising the window.
inline constexpr const char* kRaiseAction = "raise";

// Makes GLib talk to org.freedesktop.Notifications unless GNOTIFICATION_BACKEND
// names another service. Call before the first notification.
void choose_notification_backend();

// Shows `notice` through `app`, which must be registered. A notice with the id of
// one still shown replaces it. False when `app` has no session bus to show it on.
bool send_notice(GApplication* app, const Notice& notice);

}  // namespace quillon
