// Application icons through GTK: a theme icon name through an icon theme of our own
// (gtk_icon_theme_new), or an icon file by its absolute path, rendered at the asked size. The
// theme is used by one lookup thread only, which the loader owns; callers on any thread wait for
// its answer (at most 2 seconds).
#pragma once

#include <memory>

#include "platform/apps.hpp"

namespace zorvane::desktop::shell {

[[nodiscard]] std::shared_ptr<platform::IconLoader> make_gtk_icon_loader();

}  // namespace zorvane::desktop::shell
