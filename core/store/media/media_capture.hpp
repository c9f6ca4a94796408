#pragma once
// Capturing a copied image or set of files into the history: checked against the settings, turned
// into a prepared image or a list of stamped files, then refused, merged into the item with the
// same content (touched) or stored as a new item, in one IMMEDIATE write transaction that re-checks
// the settings and keeps the upload queue, the LAN log and the item limit in step.
//
// Content hashes: an image by its 32-byte pixel digest, a file set by its paths in list order
// (`encode_length_prefixed`). A shared item stores `Store::content_hash` of the kind and that
// input; a local-only item HMAC-SHA256 under the base key over 0x00, the kind and the input, so the
// two never match each other.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/history/capture.hpp"
#include "core/store/media/file_status.hpp"
#include "core/store/settings.hpp"
#include "core/store/store_error.hpp"

namespace zorvane::store {

class Store;

inline constexpr std::size_t kMaxFileListBytes = 8'388'608;

// One entry of a copied file list, in list order.
struct FileCapture {
  std::string path;  // absolute, as copied
  std::string name;  // its final component (the whole path when it has none)
  FileStamp stamp;
};

// The file list of a capture: a JSON array of absolute paths with nothing but white space after
// it. The refusal text ("empty", "too_large", "invalid_paths") when it is not one.
[[nodiscard]] tl::expected<std::vector<std::string>, std::string> parse_captured_file_list(std::span<const std::uint8_t> content);

// Checks a set's walked entries against the file-sync filter and size limit of the settings at
// capture and, when they differ, of the current settings; the first refusal.
[[nodiscard]] std::optional<FileSyncRejection> filter_file_entries(const std::vector<FileEntry>& entries,
                                                                   const Settings& then, const Settings& now);

// The media road of `Store::ingest_clip` for kinds 2 (image) and 3 (files). `image_kind` is the
// platform's ClipboardImageKind (0 a PNG, otherwise a DIB); `settings` the snapshot the capture
// was taken with. With `shareable` false the item stays on this device and no file walk runs.
[[nodiscard]] StoreResult<IngestOutcome> capture_media_item(Store& store, const ClipCapture& capture,
                                                            std::uint32_t image_kind, const Settings& settings,
                                                            bool shareable);

}  // namespace zorvane::store
