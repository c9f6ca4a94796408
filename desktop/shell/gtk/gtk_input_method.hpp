// The input method of a page's view, run on its window's own X window.
//
// WebKit's own context hands the toolkit's input method the view's GDK window, a child window that
// GDK draws inside the top-level one. GTK's XIM module (the one GTK picks for Chinese, Japanese,
// Korean and Thai locales when no ibus or fcitx runs, with or without an XIM server) asks for the
// X window of whatever it is given, and GDK then makes that child a native X window of its own:
// from then on what the view draws without GL compositing no longer reaches the screen (a blank
// or frozen window that still takes keys). This context gives the input method the top-level
// window, which is a native X window from the start, and passes the caret area in its
// coordinates; the module itself is the one GTK chooses for any entry (the session's
// GTK_IM_MODULE or the desktop's setting), so the user's input method keeps working.
//
// Main thread only.
#pragma once

#include <gtk/gtk.h>

typedef struct _WebKitInputMethodContext WebKitInputMethodContext;

namespace zorvane::desktop::shell {

// A new context (the caller's reference) for a view placed directly in the top-level `window`; it
// follows the window's realize and unrealize, and does not keep the window alive.
[[nodiscard]] WebKitInputMethodContext* make_window_input_method(GtkWidget* window);

}  // namespace zorvane::desktop::shell
