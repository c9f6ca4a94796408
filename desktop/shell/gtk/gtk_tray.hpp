// The GTK counterparts of the shell's tray and notifications.
//
// Tray: a GtkStatusIcon, which speaks the XEmbed system-tray protocol. It is used rather than an
// indicator over D-Bus because it reports left-button presses and releases and the icon's place
// on the screen, which the panel's tray-click hold needs. Without a tray host the icon waits and
// embeds as soon as one appears. Rectangles and the pointer are in physical pixels (GDK's logical
// pixels times the screen's integer scale).
//
// Notifications: libnotify, on the session bus's org.freedesktop.Notifications service.
#pragma once

#include <memory>

#include "desktop/shell/tray.hpp"

namespace zorvane::desktop::shell {

// Main thread; GTK must be initialised before the first call of its methods.
[[nodiscard]] std::unique_ptr<TrayHost> make_gtk_tray();
[[nodiscard]] std::unique_ptr<Notifier> make_libnotify_notifier(const std::string& app_name);

}  // namespace zorvane::desktop::shell
