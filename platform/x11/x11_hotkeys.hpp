// Global hotkeys on an X11 session: each hotkey thread opens its own connection and grabs its key on the root window for
// every combination of the lock modifiers (CapsLock, NumLock, ScrollLock, as the modifier mapping
// has them), so the hotkey fires whatever locks are on. Alt and Meta are the modifier bits that
// carry Alt_L and Super_L. The grab's result is known before registration returns; a held key
// fires once per physical press; a keyboard mapping change grabs the combination again.
#pragma once

#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "platform/hotkey.hpp"

namespace zorvane::platform::x11 {

// Registration texts beyond the shared ones: "XOpenDisplay failed: {display}", "no key code for
// {canonical spec} on this keyboard", "RegisterHotKey({canonical spec}) failed (may be occupied by
// another app): {X error text}".
class X11Hotkeys final : public HotkeyBackend {
 public:
  // `display` empty: $DISPLAY.
  explicit X11Hotkeys(std::string display = {}) : display_(std::move(display)) {}

  tl::expected<std::unique_ptr<HotkeyGrab>, std::string> grab(std::uint32_t id, HotkeySpec spec) override;

 private:
  std::string display_;
};

// The X keysym of a key-table index (XK_a, XK_grave, XK_Prior, ...).
[[nodiscard]] unsigned long hotkey_keysym(std::uint8_t key);

}  // namespace zorvane::platform::x11
