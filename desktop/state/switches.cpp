/*
 * Keeps two settings as the presence of marker files, with opposite senses: one file means on, the
 * other off. Reading checks the disk once and caches the answer in memory. Saving writes the
 * marker before the cached value, so a failed write leaves the switch unchanged.
 */
#include "desktop/state/switches.hpp"

#include <system_error>

#include "base/expected_macros.hpp"
#include "base/log.hpp"
#include "desktop/common/file_write.hpp"

namespace zorvane::desktop {

void UnknownSourceSwitch::read(const std::filesystem::path& data) {
  const auto marker = data / "record-unknown-source-on";
  std::error_code ec;
  // A failed check counts as off.
  const bool on = std::filesystem::exists(marker, ec) && !ec;
  if (ec) base::log_warn("could not check " + marker.string() + ": " + ec.message());
  base::MutexLock g(mutex_);
  on_ = on;
  marker_ = marker;
}

bool UnknownSourceSwitch::on() const {
  base::MutexLock g(mutex_);
  return on_;
}

std::optional<std::filesystem::path> UnknownSourceSwitch::marker() const {
  base::MutexLock g(mutex_);
  return marker_;
}

tl::expected<bool, std::string> UnknownSourceSwitch::set(bool on) {
  // Held across the file change too, so concurrent calls cannot leave flag and marker disagreeing.
  base::MutexLock g(mutex_);
  if (on_ == on) return false;
  if (marker_) {
    ZV_TRY(set_marker_file(*marker_, on));
  }
  on_ = on;
  return true;
}

tl::expected<bool, std::string> save_auto_clipboard_setting(AutoClipboardSwitch& sw, bool on) {
  // A missing flag counts as on, so saving on then returns false without touching the marker.
  if (!sw.on) sw.on = std::make_shared<std::atomic<bool>>(true);
  if (sw.on->load() == on) return false;
  if (!sw.marker.empty()) {
    ZV_TRY(set_marker_file(sw.marker, !on));
  }
  sw.on->store(on);
  return true;
}

AutoClipboardSwitch read_auto_clipboard_off_marker(const std::filesystem::path& data_dir) {
  AutoClipboardSwitch sw{data_dir / "auto-clipboard-off", std::make_shared<std::atomic<bool>>(true)};
  std::error_code ec;
  sw.on->store(!std::filesystem::exists(sw.marker, ec));
  if (ec) base::log_warn("could not check " + sw.marker.string() + ": " + ec.message());
  return sw;
}

}  // namespace zorvane::desktop
