// The input method of a page's view, run on its window's own X window.
//
// WebKit's own context hands the toolkit's input method the view's GDK window, a child window that
// GDK draws inside the top-level one. GTK's XIM module (GTK's choice for Chinese, Japanese, Korean
// and Thai locales where the session names no module, and the module of any input method server
// reached through XIM) asks for the X window of whatever it is given, and GDK then makes that
// child a native X window of its own: from then on a page drawn without GL compositing can stay
// off the screen when its window is shown again (the panel was blank at every show after its
// first, and still took keys). This context gives the input method the top-level window, which is
// a native X window from the start, and passes the caret area in its coordinates; the module
// itself is the one GTK chooses for any entry (the session's GTK_IM_MODULE or the desktop's
// setting), so the user's input method keeps working.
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
