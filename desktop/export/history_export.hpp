// The history export archive: one ZIP file with "images/{id}.png" for image items, the copied
// files of file items under "files/{id}/", and last "history.json", a document of every item.
// Every entry is deflated and dated 1980-01-01 00:00; ZIP64 is used once an entry or the archive
// passes 4 GiB or 65,535 entries. The writer runs on one blocking thread and polls the cancel flag
// before every item, every file, every chunk and before it finishes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/store/store.hpp"

namespace zorvane::desktop {

// Why an export stopped: a cancel, or a failure with its text.
struct ExportStop {
  bool cancelled = false;
  std::string text;
};

struct HistoryExportInput {
  std::shared_ptr<store::Store> store;
  store::LocalDevice local;
  // The name remembered for another device's id; none when unknown (or when nothing remembers).
  std::function<std::optional<std::string>(std::string_view device_id)> remote_name;
  std::filesystem::path archive;  // "export.zip" in the save stage
  std::filesystem::path json;     // "history.json" in the save stage, the working copy
  bool include_files = false;
  std::int64_t exported_at = 0;
  const std::atomic<bool>* cancel = nullptr;
  // Called at most every 100 ms with (done, total); `total` is never below `done`.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  std::uint64_t total = 0;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
};

// What an export wrote: the items, and how many items of the history could not be read (on a
// damaged file: neither their row nor their text; an item is written when its text reads from its
// body or its preview, also when its row of `items` does not).
struct ExportWritten {
  std::uint64_t items = 0;
  std::uint64_t unreadable = 0;
  friend bool operator==(const ExportWritten&, const ExportWritten&) = default;
};

// The archive and the JSON file are replaced when they exist; both stay in the stage on failure.
[[nodiscard]] tl::expected<ExportWritten, ExportStop> write_history_export(HistoryExportInput in);

// Whether an entry of `size` bytes needs the ZIP64 form of its headers: its size does not fit
// the 32-bit field, whose all-ones value itself means "see the ZIP64 field". (The archive's own
// ZIP64 end record, for more than 65,535 entries or offsets past 4 GiB, is written by the ZIP
// library when it closes the archive.)
[[nodiscard]] constexpr bool entry_needs_zip64(std::uint64_t size) noexcept { return size >= 0xFFFFFFFFull; }

// The smallest rowid from which `Store::export_page` reads again, for an `after` whose page fails
// on the damaged file: the rows between are those of the damaged page. A failure other than the
// damage is returned.
[[nodiscard]] tl::expected<std::int64_t, store::StoreError> first_readable_start(store::Store& store, std::int64_t after);
// The same for any walk in rowid order: `read_from(start)` reads from `start` on.
[[nodiscard]] tl::expected<std::int64_t, store::StoreError> first_readable_start(
    const std::function<tl::expected<void, store::StoreError>(std::int64_t start)>& read_from, std::int64_t after);

// A name not in `used` (compared in lower case; " 2", " 3" … before the extension), added to it.
[[nodiscard]] std::string unique_name_in_set(std::set<std::string>& used, std::string_view candidate);

// Standard, padded base64.
[[nodiscard]] std::string rtf_to_base64(std::span<const std::uint8_t> rtf);

}  // namespace zorvane::desktop
