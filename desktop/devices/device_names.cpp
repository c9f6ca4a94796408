/*
 * Keeps a map from device id to name and platform, saved as JSON, and fills its gaps from a
 * listing of devices. A refresh goes through begin_refresh, the listing, merge and then remember.
 * begin_refresh sets the running flag and only remember clears it, so a non-empty answer must be
 * followed by remember. merge comes first because remember tells learnt ids from failed ones by
 * looking in the map. One mutex guards the map, the retries and the flag, and it is not held while
 * the listing runs.
 */
#include "desktop/devices/device_names.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "base/log.hpp"
#include "base/mutex.hpp"
#include "desktop/common/file_write.hpp"
#include "desktop/bridge/events.hpp"
#include "desktop/bridge/paste_records.hpp"

namespace zorvane::desktop {
namespace {

constexpr std::chrono::seconds kFirstRetry{5};
constexpr std::chrono::seconds kLongestRetry{3600};
// The file holds a few names per device; anything this big is not ours.
constexpr std::uintmax_t kMaxFileBytes = 1 << 20;

// Lower-case hex only: 64 characters with one "A" among them are not a LAN id and get looked up
// like other ids.
bool is_lan_device_id(std::string_view id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// `attempts` counts the failures before this one: 0 gives 5 s, 3 gives 40 s and 9 gives 2560 s.
// The early return also keeps the shift within 32 bits however long an id stays unknown.
std::chrono::seconds retry_delay(std::uint32_t attempts) {
  if (attempts >= 10) return kLongestRetry;  // 5 s × 2^10 is past the hour already
  return std::min<std::chrono::seconds>(kFirstRetry * (1u << attempts), kLongestRetry);
}

}  // namespace

DeviceNames::DeviceNames(std::optional<std::filesystem::path> file, sync::DeviceSources known)
    : file_(std::move(file)), known_(std::move(known)) {}

// An unusable file still leaves the path in the new map, so the next merge that changes something
// replaces that file.
std::shared_ptr<DeviceNames> DeviceNames::load(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kDeviceSourcesFile;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::make_shared<DeviceNames>(path);  // no file yet
  // Checked before the read, so an oversized file is not pulled into memory.
  if (size > kMaxFileBytes) {
    base::log_warn("ignoring " + path.string() + ": larger than " + std::to_string(kMaxFileBytes) + " bytes");
    return std::make_shared<DeviceNames>(path);
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  auto known = sync::read_device_sources(text.str());
  if (!known) {
    base::log_warn("ignoring " + path.string() + ": " + known.error().message);
    return std::make_shared<DeviceNames>(path);
  }
  return std::make_shared<DeviceNames>(path, std::move(*known));
}

// The answer is a copy made under the lock, so it stays valid while another thread merges.
std::optional<sync::Known> DeviceNames::name_of(std::string_view id) const {
  base::MutexLock g(mutex_);
  auto it = known_.find(std::string(id));
  if (it == known_.end()) return std::nullopt;
  return it->second;
}

bool DeviceNames::merge(const std::vector<ListedDevice>& entries) {
  base::MutexLock g(mutex_);
  bool changed = false;
  for (const auto& e : entries) {
    if (e.id.empty() || e.name.empty()) continue;
    sync::Known k{e.name, e.platform};
    auto [it, inserted] = known_.try_emplace(e.id, k);
    // A new id already holds a copy of `k` and would compare equal, so `inserted` is what makes it
    // count as a change.
    if (!inserted && it->second == k) continue;
    it->second = std::move(k);
    changed = true;
  }
  // Written under the lock, so two merges cannot save their maps in the wrong order.
  if (changed && file_) {
    // Best effort: the map in memory is what the rows use; the file only saves a later listing.
    if (auto text = json::to_json(known_)) (void)replace_file(*file_, *text);
  }
  return changed;
}

std::vector<std::string> DeviceNames::begin_refresh(const std::vector<ipc::HistoryRowDto>& rows, Clock::time_point now) {
  base::MutexLock g(mutex_);
  if (running_) return {};
  std::vector<std::string> ids;
  // Views into `rows`, which outlives the set; they drop repeated ids without copying them.
  std::set<std::string_view> seen;
  for (const auto& row : rows) {
    if (row.is_local || row.device_name || is_lan_device_id(row.device_id) || known_.contains(row.device_id)) continue;
    // A retry is due from `next_try` itself on; only a later time is skipped.
    if (auto it = retries_.find(row.device_id); it != retries_.end() && it->second.next_try > now) continue;
    if (seen.insert(row.device_id).second) ids.push_back(row.device_id);
  }
  // With nothing to look up the flag stays clear, and no remember is needed.
  running_ = !ids.empty();
  return ids;
}

void DeviceNames::remember(const std::vector<std::string>& ids, Clock::time_point now) {
  base::MutexLock g(mutex_);
  for (const auto& id : ids) {
    if (known_.contains(id)) {
      if (auto it = retries_.find(id); it != retries_.end()) retries_.erase(it);
      continue;
    }
    Retry& r = retries_[id];
    // The delay is taken before the count goes up, so a first failure waits 5 s and the second 10
    // s.
    r.next_try = now + retry_delay(r.attempts);
    ++r.attempts;
  }
  running_ = false;
}

bool DeviceNames::refresh_running() const {
  base::MutexLock g(mutex_);
  return running_;
}

std::optional<DeviceNames::Clock::time_point> DeviceNames::next_try(std::string_view id) const {
  base::MutexLock g(mutex_);
  auto it = retries_.find(id);
  if (it == retries_.end()) return std::nullopt;
  return it->second.next_try;
}

std::shared_ptr<DeviceNames> init_device_names(const std::filesystem::path& data_dir) { return DeviceNames::load(data_dir); }

void spawn_rows_backfill(const shell::AppHandle& app, const std::shared_ptr<DeviceNames>& names,
                         const std::shared_ptr<DeviceListing>& listing, const std::vector<ipc::HistoryRowDto>& rows) {
  if (!names) return;
  auto ids = names->begin_refresh(rows, DeviceNames::Clock::now());
  if (ids.empty()) return;
  // A listing under way does not keep the application alive. `names` is held strongly, so the
  // result is stored even when nobody is left to tell.
  std::weak_ptr<shell::App> weak = app;
  auto done = [weak, names, ids](tl::expected<std::vector<ListedDevice>, std::string> listed) {
    const bool changed = listed && names->merge(*listed);
    // Runs after a failed listing too; otherwise the flag would stay set and block later
    // refreshes.
    names->remember(ids, DeviceNames::Clock::now());
    auto target = weak.lock();
    if (changed && target) (void)ipc::emit_event(*target, "items_changed", ipc::ItemsChangedPayload{});
  };
  // A missing listing takes the same path as a failed one, on this thread and before the return,
  // so the ids get their retry times.
  if (!listing || !listing->list_devices_flow) return done(tl::unexpected(std::string("not logged in to sync")));
  listing->list_devices_flow(std::move(done));
}

}  // namespace zorvane::desktop
