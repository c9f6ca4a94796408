#include "crypto/item_seal.hpp"

#include <system_error>
#include <thread>

#include "base/expected_macros.hpp"
#include "base/utf8.hpp"

namespace zorvane::crypto {
namespace detail {

tl::expected<OpenedParts, CryptoError> open_payload_and_preview(const ItemKeys& keys,
                                                                const SyncItem& item) {
  ZV_TRY(proto::check_envelope_shape(item.payload));
  ZV_TRY(proto::check_envelope_shape(item.preview));
  auto payload = open_envelope_bytes(keys.item_key.span(),
                                     item_aad(SealPurpose::Payload, item.id, item.kind),
                                     item.payload);
  if (!payload) return tl::unexpected(payload.error());
  auto preview = open_envelope_bytes(keys.item_key.span(),
                                     item_aad(SealPurpose::Preview, item.id, item.kind),
                                     item.preview);
  if (!preview) return tl::unexpected(preview.error());
  return OpenedParts{std::move(*payload), std::move(*preview)};
}

}  // namespace detail

namespace {

std::string_view as_text(const SecretBytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// From this size a text's content hash is taken on a thread of its own while its payload is
// sealed: the two only read the text and neither needs the other, so the seal takes about the
// longer of the two instead of their sum. Below it, starting the thread would cost more than the
// overlap saves.
constexpr std::size_t kHashAlongsideBytes = 256 * 1024;

// Writes the text's content hash into `hash`: on the thread it returns, to be joined before
// `hash` is read, where the text is large and a thread can be had; here otherwise.
std::jthread hash_alongside(const ItemKeys& keys, std::string_view text, Digest& hash) {
  if (text.size() >= kHashAlongsideBytes) {
    try {
      return std::jthread([&keys, text, &hash] { hash = keys.content_hash(ItemKind::Text, label_bytes(text)); });
    } catch (const std::system_error&) {
      // No thread to be had: hashed here.
    }
  }
  hash = keys.content_hash(ItemKind::Text, label_bytes(text));
  return {};
}

}  // namespace

tl::expected<SyncItem, CryptoError> seal_item_payload(const ItemKeys& keys,
                                                      const PlainItem<ItemPayload>& item) {
  if (item.kind != ItemKind::Text) return tl::unexpected(CryptoError::Kind::UnsupportedItemKind);
  SyncItem out;
  Digest hash{};
  {
    const std::jthread hasher = hash_alongside(keys, item.payload.text, hash);  // joined as the block ends
    ZV_TRY(detail::seal_record_and_preview(keys, item.id, ItemKind::Text, item.payload, item.preview, out));
  }
  out.id = std::string(item.id);
  out.device_id = std::string(item.device_id);
  out.kind = ItemKind::Text;
  out.hash.assign(hash.begin(), hash.end());
  out.created_at = item.created_at;
  out.size = item.size;
  return out;
}

tl::expected<OpenedItem, CryptoError> open_item_payload(const ItemKeys& keys,
                                                        const SyncItem& item) {
  ZV_ASSIGN_OR_RETURN(auto parts, detail::open_payload_and_preview(keys, item));
  auto payload = proto::text_payload_from_json(parts.payload);
  if (!payload) return tl::unexpected(CryptoError::Kind::PayloadEncoding);
  const std::string_view preview = as_text(parts.preview);
  if (!base::is_valid_utf8(preview)) return tl::unexpected(CryptoError::Kind::PayloadEncoding);
  if (item.kind == ItemKind::Text) {
    const Digest hash = keys.content_hash(ItemKind::Text, label_bytes(payload->text));
    if (!ct_equal(hash, item.hash)) return tl::unexpected(CryptoError::Kind::ContentHashMismatch);
  }
  return OpenedItem{std::move(*payload), std::string(preview)};
}

}  // namespace zorvane::crypto
