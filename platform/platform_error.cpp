/*
 * Builds the display text of a platform error by putting the fixed prefix of its kind before the
 * stored detail, so Clipboard with "x" reads "clipboard error: x".
 */
#include "platform/platform_error.hpp"

namespace zorvane::platform {

std::string PlatformError::message() const {
  // Stays empty for a value outside the enumerators, which leaves the bare detail.
  const char* prefix = "";
  switch (kind_) {
    case Kind::InvalidHotkeySpec: prefix = "invalid hotkey spec: "; break;
    case Kind::HotkeyRegistration: prefix = "hotkey registration failed: "; break;
    case Kind::Clipboard: prefix = "clipboard error: "; break;
    case Kind::Watcher: prefix = "watcher error: "; break;
    case Kind::Settings: prefix = "settings error: "; break;
    case Kind::Unsupported: prefix = "unsupported on this platform: "; break;
  }
  return prefix + detail_;
}

}  // namespace zorvane::platform
