#pragma once
// Where an item's media stands in cloud sync, as the UI shows it beside the item: only its
// thumbnail here, downloading, failed (or expired on the server), a file set uploading, waiting for
// cloud space, or a file set that is not synced and why. Read on a pooled connection; the running
// engine's transfer table answers for downloads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cloud/engine.hpp"
#include "core/store/media/cloud_records.hpp"
#include "core/store/store.hpp"
#include "base/json.hpp"

namespace zorvane::cloud {

struct MediaSyncStatus {
  enum class Kind : std::uint8_t { OnDevice, CloudOnly, Uploading, Downloading, Failed, QuotaFull, FileRejected };
  Kind kind = Kind::OnDevice;
  std::uint32_t blocks_done = 0;            // Uploading
  std::optional<std::uint32_t> blocks_total;  // Uploading: none while no plan is stored
  std::uint64_t bytes_done = 0;             // Downloading
  std::uint64_t bytes_total = 0;            // Downloading
  std::string text;                         // Failed
  std::optional<sync::FileSyncRejection> rejection;  // FileRejected
};

// The number of blocks of a stored upload plan; none when it does not read as one.
[[nodiscard]] std::optional<std::uint32_t> stored_plan_blocks(std::span<const std::uint8_t> plan);

// The item's status, or none for an item without media (or unknown). `run` is the running engine,
// when there is one.
[[nodiscard]] store::StoreResult<std::optional<MediaSyncStatus>> item_media_sync_status(store::Store& store,
                                                                                        const EngineRun* run,
                                                                                        std::string_view item_id);

// The UI's records (objects tagged by "state") of the ids that have one, in the order given; a
// later duplicate replaces the earlier entry. The first store error ends the call.
[[nodiscard]] store::StoreResult<std::vector<std::pair<std::string, json::Value>>> cloud_media_states(
    store::Store& store, const EngineRun* run, const std::vector<std::string>& ids);

}  // namespace zorvane::cloud
