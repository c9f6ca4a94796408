// Sealing a text item's payload and preview for the sync server, and opening a received item with
// its content hash checked. Media items reuse the purposes and checks here (crypto/media.hpp).
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected_macros.hpp"
#include "crypto/envelope.hpp"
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

// Seals a record's compact JSON with purpose 1 into out.payload and the preview with purpose 2
// into out.preview, each with its own nonce. The JSON is written straight into the payload
// envelope's buffer, reserved at its exact size, and sealed there: no other copy of it is made, and
// the cipher overwrites it. A writer failure is PayloadEncoding (what it wrote is wiped).
template <class Record>
tl::expected<void, CryptoError> seal_record_and_preview(const ItemKeys& keys, std::string_view id,
                                                        ItemKind kind, const Record& record,
                                                        Bytes preview_plain, SyncItem& out) {
  const auto size = static_cast<std::size_t>(json::json_size(record));
  ZV_ASSIGN_OR_RETURN(auto buffer, envelope_buffer(size));
  if (!json::write_json(buffer, record)) {
    // The failed writer cut the buffer back; what it wrote lies beyond the size.
    buffer.resize(buffer.capacity());
    wipe_bytes(buffer.data(), buffer.size());
    return tl::unexpected(CryptoError::Kind::PayloadEncoding);
  }
  auto payload = seal_buffer(keys.item_key.span(), item_aad(SealPurpose::Payload, id, kind),
                             std::move(buffer), size);
  if (!payload) return tl::unexpected(payload.error());
  auto preview = seal(keys.item_key.span(), item_aad(SealPurpose::Preview, id, kind), preview_plain);
  if (!preview) return tl::unexpected(preview.error());
  out.payload = std::move(*payload).into_bytes();
  out.preview = std::move(*preview).into_bytes();
  return {};
}

struct OpenedParts {
  SecretBytes payload;
  SecretBytes preview;
};

// Parses payload then preview (Format), then opens payload then preview under the item key.
tl::expected<OpenedParts, CryptoError> open_payload_and_preview(const ItemKeys& keys,
                                                                const SyncItem& item);

}  // namespace detail
}  // namespace zorvane::crypto
