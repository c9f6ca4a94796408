// The automatic-download choice of the data directory: the marker "auto-download-chosen" says that
// the user has decided about automatic downloads; until then a device that enters a LAN group gets
// automatic downloads up to 25 MB.
#pragma once

#include <filesystem>
#include <mutex>

#include "core/store/store.hpp"
#include "base/mutex.hpp"

namespace zorvane::desktop {

inline constexpr std::uint32_t kLanAutoDownloadDefaultMb = 25;

// The one lock of every check and write of the marker (this default and the settings hook).
[[nodiscard]] base::Mutex& auto_download_marker_lock();

// When the marker is missing: keeps a value the user already has (and creates the marker), else
// sets `autoDownloadMb` to 25 and creates the marker. A failure is logged and leaves the marker
// absent, so the next LAN event tries again. Blocks (a settings write).
void apply_lan_auto_download_default(store::Store& store, const std::filesystem::path& data_dir);

}  // namespace zorvane::desktop
