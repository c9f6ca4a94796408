#include "desktop/state/switches.hpp"

#include <system_error>

#include "base/expected_macros.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "desktop/common/file_write.hpp"

namespace zorvane::desktop {
namespace {

base::Mutex g_unknown_source_mutex;
bool g_unknown_source GUARDED_BY(g_unknown_source_mutex) = false;
std::optional<std::filesystem::path> g_unknown_source_path GUARDED_BY(g_unknown_source_mutex);

}  // namespace

void read_record_unknown_source(const std::filesystem::path& data) {
  const auto marker = data / "record-unknown-source-on";
  std::error_code ec;
  const bool on = std::filesystem::exists(marker, ec) && !ec;
  if (ec) base::log_warn("could not check " + marker.string() + ": " + ec.message());
  base::MutexLock g(g_unknown_source_mutex);
  g_unknown_source = on;
  g_unknown_source_path = marker;
}

bool record_unknown_source() {
  base::MutexLock g(g_unknown_source_mutex);
  return g_unknown_source;
}

std::optional<std::filesystem::path> record_unknown_source_path() {
  base::MutexLock g(g_unknown_source_mutex);
  return g_unknown_source_path;
}

tl::expected<bool, std::string> set_record_unknown_source(bool on) {
  base::MutexLock g(g_unknown_source_mutex);
  if (g_unknown_source == on) return false;
  if (g_unknown_source_path) {
    ZV_TRY(set_marker_file(*g_unknown_source_path, on));
  }
  g_unknown_source = on;
  return true;
}

tl::expected<bool, std::string> save_auto_clipboard_setting(AutoClipboardSwitch& sw, bool on) {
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
