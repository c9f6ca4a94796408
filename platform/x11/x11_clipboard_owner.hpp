// Writing the clipboard of an X11 session: a long-lived owner thread with its own connection
// takes the CLIPBOARD selection (and PRIMARY when asked) with a server time stamp and serves it
// until another program takes it over. The clipboard formats written are offered as the targets
// the reader (x11_clipboard.hpp) maps back onto them:
//   CF_UNICODETEXT          -> UTF8_STRING, text/plain;charset=utf-8
//   "HTML Format"           -> text/html (the raw fragment)
//   "Rich Text Format"      -> text/rtf (without the NUL)
//   "PNG"                   -> image/png
//   CF_HDROP                -> text/uri-list, x-special/gnome-copied-files ("copy")
//   "ExcludeClipboardContentFromMonitorProcessing" -> x-kde-passwordManagerHint = "secret"
//   "Zorvane.Internal"      -> its own target
// plus TARGETS, TIMESTAMP and MULTIPLE. Formats without a counterpart are not offered. Data larger
// than the server's core request size goes in INCR parts; a requestor that stops taking parts is
// dropped after `incr_timeout`.
//
// The connection is XCB's, so errors caused by requestors that vanish arrive as events of this
// connection and never reach the process's Xlib error handler.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "platform/clipboard_write.hpp"
#include "platform/platform_error.hpp"

namespace zorvane::platform::x11 {

struct X11OwnerOptions {
  std::string display;  // empty: $DISPLAY
  // The most a write waits for the owner thread, and an INCR requestor may take between parts.
  std::chrono::milliseconds write_timeout{2'000};
  std::chrono::milliseconds incr_timeout{5'000};
};

// Errors use the clipboard variant: "cannot open X display {}".
[[nodiscard]] tl::expected<std::shared_ptr<ClipboardSink>, PlatformError> open_x11_clipboard_owner(
    const X11OwnerOptions& options = {});

}  // namespace zorvane::platform::x11
