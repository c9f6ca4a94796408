// The names of other devices that history rows show ("device-sources.json" in the data
// directory), and their background refresh: a listing of the account's devices fills in the
// names of devices the rows name but the map does not know, retrying an id that stays unknown
// after 5 s × 2^attempts (at most an hour). At most one refresh runs at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/sync/neighbour_records.hpp"
#include "desktop/bridge/history_records.hpp"
#include "desktop/shell/shell.hpp"
#include "base/mutex.hpp"

namespace zorvane::desktop {

inline constexpr std::string_view kDeviceSourcesFile = "device-sources.json";

struct ListedDevice {
  std::string id;
  std::string name;
  std::string platform;
};

class DeviceNames {
 public:
  using Clock = std::chrono::steady_clock;

  // Without a file the map lives in memory only.
  explicit DeviceNames(std::optional<std::filesystem::path> file = std::nullopt, sync::DeviceSources known = {});
  // The map of the data directory's file; an unreadable or broken file gives an empty map (logged).
  [[nodiscard]] static std::shared_ptr<DeviceNames> load(const std::filesystem::path& data_dir);

  [[nodiscard]] std::optional<sync::Known> name_of(std::string_view id) const;

  // Takes the entries with an id and a name; writes the file when one changed (best effort: a
  // failed write keeps the map in memory updated). Whether anything changed.
  bool merge(const std::vector<ListedDevice>& entries);

  // Starts a refresh for the rows' unknown devices: none while one runs; else the ids (each once)
  // of rows from other devices without a name, not 64-hex LAN ids, not known and not waiting out
  // a retry at `now`, and the refresh counts as running when there are any.
  [[nodiscard]] std::vector<std::string> begin_refresh(const std::vector<ipc::HistoryRowDto>& rows, Clock::time_point now);
  // Ends a refresh: known ids lose their retry record, the others wait longer; no refresh runs.
  void remember(const std::vector<std::string>& ids, Clock::time_point now);

  [[nodiscard]] bool refresh_running() const;
  [[nodiscard]] std::optional<Clock::time_point> next_try(std::string_view id) const;

 private:
  struct Retry {
    std::uint32_t attempts = 0;
    Clock::time_point next_try;
  };
  mutable base::Mutex mutex_;
  std::optional<std::filesystem::path> file_ GUARDED_BY(mutex_);
  sync::DeviceSources known_ GUARDED_BY(mutex_);
  std::map<std::string, Retry, std::less<>> retries_ GUARDED_BY(mutex_);
  bool running_ GUARDED_BY(mutex_) = false;
};

// The listing of the account's devices through the sync server, answered once through `done`
// (from any thread). Until cloud sync fills it in, it fails with "not logged in to sync".
struct DeviceListing {
  using Done = std::function<void(tl::expected<std::vector<ListedDevice>, std::string>)>;
  std::function<void(Done done)> list_devices_flow;
};

// Loads the names of other devices ("device-sources.json"); the start-up owns them and hands them
// to whoever uses them.
std::shared_ptr<DeviceNames> init_device_names(const std::filesystem::path& data_dir);
// Starts the device-name refresh of `names` for the rows' unknown devices, when there are any and
// none runs; it emits `items_changed` {"topId":null} when a name changed. Nothing without names;
// without a listing (cloud sync has not started) the refresh fails as "not logged in to sync".
void spawn_rows_backfill(const shell::AppHandle& app, const std::shared_ptr<DeviceNames>& names,
                         const std::shared_ptr<DeviceListing>& listing, const std::vector<ipc::HistoryRowDto>& rows);

}  // namespace zorvane::desktop
