// The automatic-download choice of the data directory: the marker "auto-download-chosen" says that
// the user has decided about automatic downloads; until then a device that enters a LAN group gets
// automatic downloads up to 25 MB.
#pragma once

#include <filesystem>
#include <mutex>
#include <utility>

#include "core/store/store.hpp"
#include "base/mutex.hpp"

namespace zorvane::desktop {

inline constexpr std::uint32_t kLanAutoDownloadDefaultMb = 25;

// The marker of one data directory, with the one lock of every check and write of it (the LAN
// default and the settings hook). One per application, shared by its LAN and cloud sync.
class AutoDownloadMarker {
 public:
  explicit AutoDownloadMarker(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  AutoDownloadMarker(const AutoDownloadMarker&) = delete;
  AutoDownloadMarker& operator=(const AutoDownloadMarker&) = delete;

  // When the marker is missing: keeps a value the user already has (and creates the marker), else
  // sets `autoDownloadMb` to 25 and creates the marker. A failure is logged and leaves the marker
  // absent, so the next LAN event tries again. Blocks (a settings write).
  void apply_lan_default(store::Store& store);
  // Creates the marker: the user chose the automatic-download setting. A failure is only logged.
  void set_chosen();

 private:
  const std::filesystem::path data_dir_;
  base::Mutex mutex_;
};

}  // namespace zorvane::desktop
