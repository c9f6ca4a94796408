// Sealing a text item's payload and preview for the sync server, and opening a received item with
// its content hash checked. Media items reuse the purposes and checks here (crypto/media.hpp).
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/error.hpp"
#include "crypto/keys.hpp"
#include "proto/item_payload.hpp"
#include "proto/sync_item.hpp"

namespace zorvane::crypto {

using proto::ItemPayload;
using proto::MediaItemPayload;
using proto::SyncItem;

// An item to seal; everything is borrowed.
template <class Payload>
struct PlainItem {
  std::string_view id;
  std::string_view device_id;
  const Payload& payload;
  Bytes preview;
  std::int64_t created_at = 0;
  std::uint64_t size = 0;
  ItemKind kind = ItemKind::Text;
};

struct OpenedItem {
  ItemPayload payload;
  std::string preview;
};

// Kind text only (else UnsupportedItemKind). Fills id, device id, kind, hash, payload, preview,
// created_at and size; no blob id.
[[nodiscard]] tl::expected<SyncItem, CryptoError> seal_item_payload(
    const ItemKeys& keys, const PlainItem<ItemPayload>& item);

// Parses both envelopes, opens them, reads the payload and (for text) checks the content hash.
[[nodiscard]] tl::expected<OpenedItem, CryptoError> open_item_payload(const ItemKeys& keys,
                                                                      const SyncItem& item);

namespace detail {

// Writes a record's compact JSON into a buffer of its exact size (no reallocation leaves a copy
// behind); the caller wipes it. A writer failure is PayloadEncoding.
template <class Record>
tl::expected<void, CryptoError> write_plaintext_json(std::string& out, const Record& r) {
  out.reserve(static_cast<std::size_t>(json::json_size(r)));
  if (!json::write_json(out, r)) return tl::unexpected(CryptoError::Kind::PayloadEncoding);
  return {};
}

// Seals payload and preview with purposes 1 and 2 into `out`, each with its own nonce.
tl::expected<void, CryptoError> seal_payload_and_preview(const ItemKeys& keys,
                                                         std::string_view id, ItemKind kind,
                                                         Bytes payload_plain, Bytes preview_plain,
                                                         SyncItem& out);

struct OpenedParts {
  SecretBytes payload;
  SecretBytes preview;
};

// Parses payload then preview (Format), then opens payload then preview under the item key.
tl::expected<OpenedParts, CryptoError> open_payload_and_preview(const ItemKeys& keys,
                                                                const SyncItem& item);

}  // namespace detail
}  // namespace zorvane::crypto
