#include "desktop/hotkeys/extra_hotkeys_file.hpp"

#include "base/text.hpp"
#include "platform/hotkey.hpp"

namespace zorvane::desktop {
namespace {

namespace zj = zorvane::json;

struct ExtraHotkeysRecord {
  std::optional<std::string> open_favorites;
  std::optional<std::string> toggle_pause;
};

template <zj::SelfOf<ExtraHotkeysRecord> Self>
auto json_fields(Self& v) {
  return zj::fields(zj::omit("openFavorites", v.open_favorites), zj::omit("togglePause", v.toggle_pause));
}

}  // namespace

std::string_view extra_action_name(ExtraAction action) noexcept {
  return action == ExtraAction::OpenFavorites ? "OpenFavorites" : "TogglePause";
}

std::string_view extra_action_word(ExtraAction action) noexcept {
  return action == ExtraAction::OpenFavorites ? "openFavorites" : "togglePause";
}

std::optional<ExtraAction> extra_action_from_word(std::string_view word) noexcept {
  for (auto action : kExtraActions) {
    if (extra_action_word(action) == word) return action;
  }
  return std::nullopt;
}

ExtraHotkeyConfig parse_extra_hotkeys(std::string_view bytes) {
  ExtraHotkeyConfig config;
  if (bytes.size() > kMaxExtraHotkeysFileBytes) return config;
  // An object only (the reader would also take a record written as an array).
  if (base::trim_white_space(bytes).substr(0, 1) != "{") return config;
  auto record = zj::from_json<ExtraHotkeysRecord>(bytes);
  if (!record) return config;
  const std::array<const std::optional<std::string>*, 2> members{&record->open_favorites, &record->toggle_pause};
  for (auto action : kExtraActions) {
    const auto i = static_cast<std::size_t>(action);
    if (!*members[i]) continue;
    auto canonical = platform::canonical_hotkey(base::trim_white_space(**members[i]));
    if (!canonical) continue;
    // Two actions on one key: the first action keeps it.
    if (i > 0 && config[0] == *canonical) continue;
    config[i] = std::move(*canonical);
  }
  return config;
}

std::string extra_hotkeys_file_bytes(const ExtraHotkeyConfig& config) {
  std::string out;
  for (auto action : kExtraActions) {
    const auto& spec = config[static_cast<std::size_t>(action)];
    if (!spec) continue;
    out += out.empty() ? "{\n  " : ",\n  ";
    (void)zj::write_json(out, std::string(extra_action_word(action)));  // a fixed ASCII word cannot fail
    out += ": ";
    if (!zj::write_json(out, *spec)) out += "null";  // canonical specs are ASCII
  }
  out += out.empty() ? "{}" : "\n}";
  return out;
}

}  // namespace zorvane::desktop
