#include "desktop/lan/lan_auto_download.hpp"

#include <system_error>

#include "base/log.hpp"
#include "base/mutex.hpp"
#include "desktop/common/file_write.hpp"

namespace zorvane::desktop {
namespace {

void remember_choice(const std::filesystem::path& marker) {
  if (auto r = set_marker_file(marker, true); !r) {
    base::log_warn("sync: could not remember the auto-download choice: " + r.error());
  }
}

}  // namespace

void AutoDownloadMarker::apply_lan_default(store::Store& store) {
  base::MutexLock g(mutex_);
  const auto marker = data_dir_ / "auto-download-chosen";
  std::error_code ec;
  if (std::filesystem::exists(marker, ec)) return;
  auto settings = store.read_settings();
  if (!settings) {
    base::log_warn("sync: settings unreadable: " + settings.error().message());
    return;
  }
  if (settings->auto_download_mb) {
    remember_choice(marker);
    return;
  }
  store::SettingsPatch patch;
  patch.auto_download_mb = std::optional<std::uint32_t>(kLanAutoDownloadDefaultMb);
  if (auto r = store.update_settings(patch); !r) {
    base::log_warn("sync: LAN auto-download default not applied: " + r.error().message());
    return;
  }
  base::log_info("sync: LAN mode, auto-download set to " + std::to_string(kLanAutoDownloadDefaultMb) + " MB");
  remember_choice(marker);
}

void AutoDownloadMarker::set_chosen() {
  base::MutexLock g(mutex_);
  remember_choice(data_dir_ / "auto-download-chosen");
}

}  // namespace zorvane::desktop
