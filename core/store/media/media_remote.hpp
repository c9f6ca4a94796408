#pragma once
// The rows of media_remote (the remote copies of media items another device added, each keeping
// its whole SyncItem for the download) and the item reads the cloud's media work makes beside
// them. Each runs on the caller's connection, inside the caller's transaction when it writes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/store/sql_fwd.hpp"
#include "core/store/store_error.hpp"

namespace zorvane::store {

// An image item another device added, recorded without its bytes.
struct RemoteImageItem {
  std::string_view id;
  std::int64_t created_at = 0;
  std::int64_t category = 0;
  std::int64_t size = 0;
  std::span<const std::uint8_t> hash;
  std::optional<std::span<const std::uint8_t>> norm_hash;
  std::string_view device_id;
  const std::optional<std::string>& source_app;
  const std::optional<std::string>& source_title;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// The same copy with its remote id, for a download (`automatic`: live copies only).
struct RemoteCopy {
  std::string remote_id;
  std::string wire;
};

// Any item's kind and whether it has its bytes; none for an unknown id.
struct ItemKindBlob {
  std::int64_t kind = 0;
  bool has_blob = false;
};

// A media item's sync record: its bytes, its upload row and its remote copies.
struct MediaSyncRow {
  bool has_blob = false;
  std::optional<std::string> state;
  std::optional<std::int64_t> blocks_done;
  std::optional<sql::Bytes> plan;
  std::optional<std::string> failure;
  std::int64_t kind = 0;
  bool has_remote = false;
  bool has_live_remote = false;
};

}  // namespace zorvane::store
