// The file-sync filter of the settings: the size tiers and the two suffix lists, how a list entry
// is normalised when the settings are saved, and how a file is judged against the filter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/settings.hpp"
#include "core/store/store_error.hpp"
#include "base/text.hpp"

namespace zorvane::store {

inline constexpr std::uint32_t kSyncFileSizeTiers[] = {1, 5, 10, 25, 50, 100};
inline constexpr std::size_t kMaxFileSuffixes = 200;
inline constexpr std::size_t kMaxFileSuffixChars = 32;

// syncFilesMaxMb in bytes (MiB of 1,048,576 bytes).
[[nodiscard]] constexpr std::uint64_t sync_files_max_bytes(const Settings& s) {
  return std::uint64_t{s.sync_files_max_mb} * 1'048'576;
}

using base::unicode_lower;

// One raw list entry as stored: trimmed, leading dots and asterisks removed, only the part after the
// last dot, lower-cased, at most 32 characters. May be empty (files without a suffix). Fails with
// InvalidArgument "invalid file suffix character" or "file suffix exceeds 32 characters".
[[nodiscard]] StoreResult<std::string> normalize_file_suffix(std::string_view raw);

// Checks the size tier, then normalises and de-duplicates the excluded and then the allowed list in
// place (first occurrence kept). Fails with InvalidArgument "invalid file sync size tier",
// "file suffix list exceeds 200 entries" or a message of normalize_file_suffix.
[[nodiscard]] StoreResult<void> validate_file_sync_settings(Settings& settings);

// Why the filter refused a file: its lower-cased suffix (possibly empty) and the mode that refused.
struct FileFilterRefusal {
  std::string suffix;
  FileSyncFilter mode = FileSyncFilter::Exclude;
  friend bool operator==(const FileFilterRefusal&, const FileFilterRefusal&) = default;
};

// Judges one entry of a file set by the extension of its final path component. A directory without
// a suffix always passes.
[[nodiscard]] std::optional<FileFilterRefusal> file_extension_filter(const Settings& settings, std::string_view path,
                                                                     bool is_dir);

}  // namespace zorvane::store
