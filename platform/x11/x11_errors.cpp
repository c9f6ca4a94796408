#include "platform/x11/x11_errors.hpp"

// Xlibint.h defines macros such as min and max, so it stays out of every other file.
#include <X11/Xlibint.h>

namespace zorvane::platform::x11 {
namespace {

// Xlib asks the error hooks of a connection's extensions for every error that arrives while a
// reply is awaited; a hook that returns true has dealt with it.
int claim_error(Display*, xError*, XExtCodes*, int* ret_code) {
  *ret_code = 0;
  return True;
}

}  // namespace

void claim_reply_errors(Display* dpy) {
  if (XExtCodes* codes = XAddExtension(dpy)) XESetError(dpy, codes->extension, claim_error);
}

}  // namespace zorvane::platform::x11
