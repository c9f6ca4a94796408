// The one error type of the platform layer (clipboard, watcher, hotkeys, settings).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace zorvane::platform {

class PlatformError {
 public:
  enum class Kind : std::uint8_t {
    InvalidHotkeySpec,   // "invalid hotkey spec: {}"
    HotkeyRegistration,  // "hotkey registration failed: {}"
    Clipboard,           // "clipboard error: {}"
    Watcher,             // "watcher error: {}"
    Settings,            // "settings error: {}"
    Unsupported,         // "unsupported on this platform: {}"
  };

  PlatformError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  [[nodiscard]] static PlatformError invalid_hotkey_spec(std::string detail) {
    return {Kind::InvalidHotkeySpec, std::move(detail)};
  }
  [[nodiscard]] static PlatformError hotkey_registration(std::string detail) {
    return {Kind::HotkeyRegistration, std::move(detail)};
  }
  [[nodiscard]] static PlatformError clipboard(std::string detail) {
    return {Kind::Clipboard, std::move(detail)};
  }
  [[nodiscard]] static PlatformError watcher(std::string detail) {
    return {Kind::Watcher, std::move(detail)};
  }
  [[nodiscard]] static PlatformError settings(std::string detail) {
    return {Kind::Settings, std::move(detail)};
  }
  [[nodiscard]] static PlatformError unsupported(std::string detail) {
    return {Kind::Unsupported, std::move(detail)};
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The message carried by the variant, without its prefix.
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
  // The display text, e.g. "clipboard error: invalid DROPFILES".
  [[nodiscard]] std::string message() const;

  friend bool operator==(const PlatformError&, const PlatformError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

}  // namespace zorvane::platform
