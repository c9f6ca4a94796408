// The clipboard backend of an X11 session: the CLIPBOARD selection, watched through XFixes
// selection events, its targets mapped onto the clipboard formats the watcher asks for:
//   UTF8_STRING (or text/plain;charset=utf-8)        -> CF_UNICODETEXT (as UTF-16LE)
//   text/html                                         -> "HTML Format" (as a CF_HTML document)
//   text/rtf, application/rtf                         -> "Rich Text Format"
//   image/png                                         -> "PNG"
//   image/bmp                                         -> CF_DIB (the file without its 14-byte header)
//   x-special/gnome-copied-files, text/uri-list       -> CF_HDROP (as a DROPFILES block)
//   x-special/gnome-copied-files "cut"/"copy"         -> "Preferred DropEffect" (2 / 1)
//   x-kde-passwordManagerHint = "secret"              -> "ExcludeClipboardContentFromMonitorProcessing"
// Any other registered format is the target of the same name. Formats X11 has no counterpart for
// are simply never offered.
//
// Reading a selection is a request to its owner, answered asynchronously; every wait is bounded
// by the time-outs below, so an owner that hangs or vanishes mid-transfer costs at most those.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "platform/clipboard.hpp"
#include "platform/platform_error.hpp"

namespace zorvane::platform::x11 {

struct X11Options {
  // The display to connect to; empty for $DISPLAY.
  std::string display;
  // How long an owner may take to answer one request, and to send the next part of a large
  // (INCR) transfer; and the most one transfer may take in all.
  std::chrono::milliseconds reply_timeout{1'000};
  std::chrono::milliseconds chunk_timeout{1'000};
  std::chrono::milliseconds transfer_timeout{10'000};
};

// Connects to the display and starts following the CLIPBOARD selection. Errors use the watcher
// variant: "cannot open X display {name}", "XFixes extension unavailable".
[[nodiscard]] tl::expected<std::shared_ptr<Clipboard>, PlatformError> open_x11_clipboard(
    const X11Options& options = {});

}  // namespace zorvane::platform::x11
