// Feeds arbitrary bytes to the readers of what the history database keeps as text: the settings
// record, the panel geometry, the schema version and the sync history mark, and to the file-suffix
// normaliser and filter of the settings. Whatever reads must write and read back equal; the file
// filter must accept what the normaliser made of each entry.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "core/store/file_filter.hpp"
#include "core/store/internal/schema.hpp"
#include "core/store/settings.hpp"
#include "core/store/sync_state.hpp"
#include "fuzz/fuzz_support.hpp"

namespace zs = zorvane::store;

namespace {

[[noreturn]] void die(const char* what, std::string_view text) { zorvane::fuzzing::die("fuzz_store_records", what, text); }

void check_settings(std::string_view input) {
  auto s = zs::parse_settings(input);
  if (!s) return;
  auto text = zs::settings_to_json(*s);
  if (!text) die("read settings do not write", text.error());
  auto again = zs::parse_settings(*text);
  if (!again) die("written settings do not read back", again.error());
  if (!(*again == *s)) die("settings changed in a round trip", *text);
  zs::Settings normalised = *s;
  if (zs::validate_file_sync_settings(normalised)) {
    zs::Settings twice = normalised;
    if (!zs::validate_file_sync_settings(twice) || !(twice == normalised)) die("normalising twice differs", *text);
    for (const auto& suffix : normalised.sync_file_exclude) {
      if (!zs::file_extension_filter(normalised, "f." + suffix, false) && !suffix.empty() &&
          normalised.sync_file_filter == zs::FileSyncFilter::Exclude) {
        die("an excluded suffix passes the filter", suffix);
      }
    }
  }
}

bool finite(const zs::WindowState& s) {
  if (s.size && !(std::isfinite(s.size->w) && std::isfinite(s.size->h))) return false;
  for (const auto& [key, p] : s.positions) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
  }
  return true;
}

void check_window_state(std::string_view input) {
  auto s = zs::parse_window_state(input);
  if (!s) return;
  auto text = zs::window_state_to_json(*s);
  if (!text) die("read window state does not write", text.error());
  if (!finite(*s)) return;  // a number beyond the double range is written as null, which does not read
  auto again = zs::parse_window_state(*text);
  if (!again) die("written window state does not read back", again.error());
  if (!(*again == *s)) die("window state changed in a round trip", *text);
}

void check_numbers(std::string_view input) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  auto version = zs::parse_schema_version(bytes);
  auto seq = zs::parse_u64_decimal(input);
  // Both read the same decimal form; the version is the 32-bit part of it.
  if (version && (!seq || *seq != *version)) die("schema version and decimal reader disagree", input);
  if (seq && *seq <= UINT32_MAX && !version) die("a 32-bit decimal is refused as a version", input);
}

void check_suffix(std::string_view input) {
  auto n = zs::normalize_file_suffix(input);
  if (!n) return;
  auto again = zs::normalize_file_suffix(*n);
  if (!again || *again != *n) die("a normalised suffix normalises differently", *n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_settings(input);
  check_window_state(input);
  check_numbers(input);
  check_suffix(input);
  return 0;
}
