#include "proto/sync_item.hpp"

#include <unordered_set>

#include "proto/ids.hpp"

namespace zorvane::proto {

tl::expected<void, ProtoError> check_envelope_shape(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() <= 40) return tl::unexpected(ProtoError::invalid_envelope("too short"));
  if (bytes[0] != 0) return tl::unexpected(ProtoError::unsupported_version(bytes[0]));
  return {};
}

tl::expected<void, ProtoError> SyncItem::validate() const {
  if (!is_valid_id(id)) return tl::unexpected(ProtoError::invalid("item id"));
  if (!is_valid_id(device_id)) return tl::unexpected(ProtoError::invalid("item device_id"));
  if (kind == ItemKind::Unknown) return tl::unexpected(ProtoError::invalid("item kind"));
  if (hash.size() != 32) return tl::unexpected(ProtoError::invalid_length(32, hash.size()));
  if (created_at < 0) return tl::unexpected(ProtoError::invalid("item created_at"));
  if (preview.size() > kMaxPreviewBytes) return tl::unexpected(ProtoError::too_large("preview"));
  // Each term is bounded by the check before it or by the address space, so the sum cannot wrap.
  if (payload.size() > kMaxItemBytes || payload.size() + preview.size() + 32 > kMaxItemBytes) {
    return tl::unexpected(ProtoError::too_large("item"));
  }
  if (auto r = check_envelope_shape(payload); !r) return r;
  if (auto r = check_envelope_shape(preview); !r) return r;
  if (blob_id && !is_valid_id(*blob_id)) return tl::unexpected(ProtoError::invalid("blob_id"));
  return {};
}

tl::expected<void, ProtoError> SyncItem::validate_blobs() const {
  if (blob_ids.size() > kMaxBlobIds) return tl::unexpected(ProtoError::too_large("blob_ids"));
  std::unordered_set<std::string_view> seen;
  seen.reserve(blob_ids.size());
  for (const auto& b : blob_ids) {
    if (!is_valid_id(b) || !seen.insert(b).second) {
      return tl::unexpected(ProtoError::invalid("blob_ids"));
    }
  }
  if (thumb) {
    const auto n = thumb->size();
    const bool over_total = n > kMaxItemBytes || hash.size() > kMaxItemBytes ||
                            payload.size() > kMaxItemBytes || preview.size() > kMaxItemBytes ||
                            n + hash.size() + payload.size() + preview.size() > kMaxItemBytes;
    if (n > kMaxThumbBytes || over_total) {
      return tl::unexpected(ProtoError::too_large("thumbnail or item"));
    }
    if (n < 41) return tl::unexpected(ProtoError::invalid_envelope("too short"));
    if ((*thumb)[0] != 0) return tl::unexpected(ProtoError::unsupported_version((*thumb)[0]));
  }
  return {};
}

tl::expected<void, ProtoError> SyncItem::validate_all() const {
  if (auto r = validate(); !r) return r;
  return validate_blobs();
}

}  // namespace zorvane::proto

namespace zorvane::proto {

tl::expected<SyncItem, json::Error> SyncItem::from_json(std::string_view text) {
  return json::from_json<SyncItem>(text);
}

}  // namespace zorvane::proto
