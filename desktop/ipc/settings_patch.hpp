// The pages' settings update `SettingsPatchDto` and its reader. Pure; any thread.
#pragma once

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "core/store/settings.hpp"
#include "base/json.hpp"

namespace zorvane::desktop::ipc {

// The 23 keys of an update from the pages: the stored record's 20 (in `store`, which never
// carries "maxAgeDays" or "wifiOnlyImages") and the three desktop switches. Keys 16, 17 and 19
// ("autoDownloadMb", "updateChannel", "onboardingStatus") are three-state: a null sets none.
struct SettingsPatchDto {
  store::SettingsPatch store;
  std::optional<bool> auto_clipboard;
  std::optional<bool> delete_scope_this_device;
  std::optional<bool> record_unknown_source;
};

// From an object (keys by name, unknown keys ignored, a repeated key refused) or an array of
// exactly the 23 values in their order. The error is the reader's description.
[[nodiscard]] tl::expected<SettingsPatchDto, std::string> read_settings_patch(const json::Value& v);

}  // namespace zorvane::desktop::ipc
