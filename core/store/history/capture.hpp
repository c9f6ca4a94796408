#pragma once
// Capturing a clipboard text into the history: refused, merged into the item that already holds
// the same bytes, or stored as a new item, in one write transaction that also keeps the LAN log,
// the cloud outbox and the item limit in step.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/classify.hpp"
#include "core/store/history/rich.hpp"
#include "core/store/store_error.hpp"

namespace zorvane::store {

class Store;
struct Settings;

// What the desktop hands to `Store::ingest_clip`.
struct ClipCapture {
  std::optional<std::int64_t> captured_at;  // now when absent
  std::vector<std::uint8_t> text;           // kind 1: the text's bytes (UTF-8 expected)
  std::optional<std::string> source_app;
  std::optional<std::string> source_app_name;
  std::optional<std::string> source_title;
  std::optional<std::string> html;
  std::optional<std::vector<std::uint8_t>> rtf;
  std::uint8_t kind = static_cast<std::uint8_t>(ItemKindCode::Text);  // an ItemKindCode
};

enum class IngestStatus : std::uint8_t { Inserted = 0, Deduplicated = 1, Ignored = 2 };

struct IngestOutcome {
  std::vector<std::string> removed;  // items deleted because the new or reused item replaced them
  std::optional<std::string> item_id;
  std::optional<std::string> reason;  // why an Ignored capture was refused
  IngestStatus status = IngestStatus::Ignored;
  std::optional<std::string> top_id;  // the most recently used item after the change
};

inline constexpr std::size_t kMaxTextBytes = 8'388'608;
inline constexpr std::size_t kPreviewChars = 200;
inline constexpr std::size_t kFtsIndexedBytes = 65'536;

// The refusal of a text capture, tested in order: "paused", "excluded_app", "empty", "too_large",
// then the UTF-8 check (InvalidUtf8Text), "whitespace", "blacklisted". None when it may be stored.
// "excluded_app" is the built-in list of the store's platform.
[[nodiscard]] StoreResult<std::optional<std::string_view>> text_refusal(const Store& store, const ClipCapture& capture,
                                                                        const Settings& settings);

// The columns derived from a text when it is stored.
struct TextMetrics {
  std::string preview;                    // the first 200 characters, untrimmed
  std::uint64_t char_count = 0;
  std::optional<std::uint64_t> fts_chars;  // set only for texts over 64 KiB
};
[[nodiscard]] TextMetrics text_metrics(std::string_view text);

// A new text item with its body: one this device captured, one a LAN peer added, or one another
// device added through the cloud. Each source fills its own columns: a capture its pin, its
// sharing and the source application's name; a peer the source application's name.
struct NewTextItem {
  enum class From : std::uint8_t { Capture, Peer, Cloud };
  From from = From::Capture;
  std::string_view id;
  std::int64_t created_at = 0;  // also its last use
  std::int64_t category = 0;
  std::string_view text;
  const TextMetrics& metrics;
  std::span<const std::uint8_t> hash;
  std::span<const std::uint8_t> norm_hash;
  std::string_view device_id;
  const std::optional<std::string>& source_app;
  const std::optional<std::string>& source_title;
  const std::optional<std::string>& source_app_name;  // not for Cloud
  std::optional<std::int64_t> pinned_at;              // Capture only
  bool local_only = false;                            // Capture only
};

// One item found by its normalised text.
struct CandidateRow {
  std::optional<std::int64_t> pinned_at;
  std::string id;
  std::optional<std::string> blob_path;
};

struct RemovedMedia;

// The text path of `Store::ingest_clip`.
[[nodiscard]] StoreResult<IngestOutcome> insert_item(Store& store, const ClipCapture& capture, const Settings& settings,
                                                     bool shareable);

}  // namespace zorvane::store
