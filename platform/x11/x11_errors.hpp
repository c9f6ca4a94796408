// Errors of X requests on other programs' windows (which may be gone at any moment) are expected
// and must only make that request fail, never reach the process-wide Xlib error handler (which
// by default ends the process, and which GTK owns in the desktop program).
#pragma once

#include <X11/Xlib.h>

namespace zorvane::platform::x11 {

// Claims every error of a request that waits for its reply on this connection. Requests without
// a reply are not covered: on such a connection, send them only for windows of our own.
void claim_reply_errors(Display* dpy);

}  // namespace zorvane::platform::x11
