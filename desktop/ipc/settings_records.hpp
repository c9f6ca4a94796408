// Result records of the settings and onboarding windows' commands, and the panel snapshot.
// Keys are written in the listed order; pure values, any thread.
#pragma once

#include <optional>
#include <string>

#include "core/util/json.hpp"
#include "desktop/panel_status.hpp"

namespace zorvane::desktop {

// The answer of `get_panel_state`: {epoch, visible, hiding, pinned}.
template <json::SelfOf<PanelSnapshot> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("epoch", v.epoch), json::field("visible", v.visible),
                      json::field("hiding", v.hiding), json::field("pinned", v.pinned));
}

}  // namespace zorvane::desktop

namespace zorvane::desktop::ipc {

// The summon hotkey in force, whether it is registered, and the last registration failure
// (always written, null when the last registration did not fail).
struct HotkeyStatusDto {
  std::string hotkey;
  bool registered = false;
  std::optional<std::string> error;
  friend bool operator==(const HotkeyStatusDto&, const HotkeyStatusDto&) = default;
};

template <json::SelfOf<HotkeyStatusDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("hotkey", v.hotkey), json::field("registered", v.registered),
                      json::field("error", v.error));
}

}  // namespace zorvane::desktop::ipc
