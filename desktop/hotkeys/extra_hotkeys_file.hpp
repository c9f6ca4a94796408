// "extra-hotkeys.json": the two extra hotkeys as the user set them, kept in the data directory
// beside the history (not in the settings). The file is outside input: a file that cannot be read
// or parsed, and a member that is no valid spec, leave the action without a hotkey; nothing else
// is reported. Kept free of the shell so that the fuzzer can take it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace zorvane::desktop {

// Always handled in this order.
enum class ExtraAction : std::uint8_t { OpenFavorites = 0, TogglePause = 1 };
inline constexpr std::array<ExtraAction, 2> kExtraActions{ExtraAction::OpenFavorites, ExtraAction::TogglePause};

// "OpenFavorites" / "TogglePause": the names in log lines.
[[nodiscard]] std::string_view extra_action_name(ExtraAction action) noexcept;
// "openFavorites" / "togglePause": the names in JSON and in the commands' arguments.
[[nodiscard]] std::string_view extra_action_word(ExtraAction action) noexcept;
[[nodiscard]] std::optional<ExtraAction> extra_action_from_word(std::string_view word) noexcept;

// The spec of each action, by action index, always canonical.
using ExtraHotkeyConfig = std::array<std::optional<std::string>, kExtraActions.size()>;

// Larger files are not read (two specs fit in far less).
inline constexpr std::size_t kMaxExtraHotkeysFileBytes = 64 * 1024;

// The file's bytes to the configuration: members other than the two are ignored, a member may
// appear only once, only white space may follow the object; each spec is trimmed and made
// canonical, and a spec equal to the one the first action already has is dropped.
[[nodiscard]] ExtraHotkeyConfig parse_extra_hotkeys(std::string_view bytes);

// The configuration as saved: pretty-printed with two-space indentation, "openFavorites" before
// "togglePause", only the set members; exactly "{}" with both off.
[[nodiscard]] std::string extra_hotkeys_file_bytes(const ExtraHotkeyConfig& config);

}  // namespace zorvane::desktop

template <>
struct zorvane::json::EnumWords<zorvane::desktop::ExtraAction> {
  static constexpr std::array words{
      std::pair{zorvane::desktop::ExtraAction::OpenFavorites, std::string_view("openFavorites")},
      std::pair{zorvane::desktop::ExtraAction::TogglePause, std::string_view("togglePause")},
  };
};
