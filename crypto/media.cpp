/*
 * Prepares media for upload and opens it again: content is padded and split into chunks sealed
 * under a media key, while the manifest describing them is sealed under the account's item key.
 * MediaPlan fixes the chunk count and lengths, and chunk sealing, chunk opening and the manifest
 * check work from it. seal_media and open_media_manifest both run check_media_files and
 * check_media_manifest, so the two sides hold a manifest to the same rules. To download, open the
 * manifest first, build a MediaOpener from it, feed it the chunks in order and call finish, which
 * compares the hash of the whole content.
 */
#include "crypto/media.hpp"

#include <bit>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "base/expected_macros.hpp"
#include "base/utf8.hpp"
#include "proto/ids.hpp"

namespace zorvane::crypto {
namespace {

// Thumbnail plaintexts are padded to a multiple of this, so the sealed size shows the number of
// blocks and not the exact length.
constexpr std::size_t kThumbBlock = 4096;

std::uint64_t min_u64(std::uint64_t a, std::uint64_t b) noexcept { return a < b ? a : b; }

// The part of a stream of `total` bytes that falls into chunk i.
std::uint64_t chunk_part(std::uint64_t total, std::uint32_t chunk_size, std::uint32_t i) noexcept {
  // Widened before multiplying, since index times chunk size can exceed 32 bits. With total 10 and
  // chunk size 4, chunks 0 to 3 get 4, 4, 2 and 0 bytes.
  const std::uint64_t start = static_cast<std::uint64_t>(i) * chunk_size;
  return total > start ? min_u64(total - start, chunk_size) : 0;
}

// Room for a 4-byte length and n bytes, rounded up to whole blocks: n = 0 and n = 4092 both give
// 4096, n = 4093 gives 8192.
std::size_t thumbnail_block_len(std::size_t n) noexcept {
  return (4 + n + kThumbBlock - 1) / kThumbBlock * kThumbBlock;
}

void put_u32_le(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_u64_le(std::uint8_t* p, std::uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// ORs the bytes together with no early exit, so the work does not depend on where a nonzero byte
// sits. An empty range counts as zero.
bool all_zero(const std::uint8_t* p, std::size_t n) noexcept {
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

// Accepts relative paths with '/' between non-empty parts, none of them "." or "..". "a/b" passes;
// "/a", "a//b", "a/", "../a" and "C:/x" do not.
bool path_shape_ok(std::string_view path) noexcept {
  if (path.empty() || path.size() > kMaxFilePathBytes || path[0] == '/') return false;
  const bool drive = path.size() >= 3 && path[1] == ':' && path[2] == '/' &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  if (drive) return false;
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // For the last part slash is npos, and substr cuts the oversized count at the end of the path.
    const std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string_view as_text(const SecretBytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

// Rounds a length up so that its low bits are zero, which hides the exact size at a cost that
// stays small relative to it. For 1000: e = 9, s = 4, low = 5, mask = 31, giving 1024. For 100000:
// e = 16, s = 5, low = 11, giving 100352.
std::optional<std::uint64_t> padme_len(std::uint64_t len) noexcept {
  // Zero has no highest bit: e would be -1 and the shift count below negative.
  if (len < 2) return len;
  const int e = 63 - std::countl_zero(len);                                   // floor(log2(len))
  const int s = 64 - std::countl_zero(static_cast<std::uint64_t>(e));         // floor(log2(e)) + 1
  const int low = e - s;
  const std::uint64_t mask = (std::uint64_t{1} << low) - 1;
  // Tested before the addition, which would otherwise wrap to a tiny length.
  if (len > UINT64_MAX - mask) return std::nullopt;
  return (len + mask) & ~mask;
}

// Length 1000 with chunk size 400 pads to 1024 and makes 3 chunks of 400, 400 and 224 padded
// bytes.
tl::expected<MediaPlan, ProtoError> MediaPlan::create(std::uint64_t len, std::uint32_t chunk_size) {
  if (chunk_size < 1 || chunk_size > kMaxChunkSize) {
    return tl::unexpected(ProtoError::invalid("media chunk size"));
  }
  const auto padded = padme_len(len);
  if (!padded) return tl::unexpected(ProtoError::too_large("media"));
  // Rounds up by testing the remainder; adding chunk_size - 1 first could overflow near the top of
  // the range.
  std::uint64_t chunks = *padded / chunk_size + (*padded % chunk_size != 0 ? 1 : 0);
  if (chunks > kMaxMediaChunks) return tl::unexpected(ProtoError::too_large("media chunks"));
  // Empty media still gets one chunk, so there is a sealed envelope to authenticate.
  if (chunks == 0) chunks = 1;
  return MediaPlan{len, *padded, chunk_size, static_cast<std::uint32_t>(chunks)};
}

// Can be 0 for a chunk made of padding alone: length 1000 with chunk size 500 pads to 1024, so
// chunk 2 has 24 padded bytes and no real ones.
std::uint64_t MediaPlan::chunk_real_len(std::uint32_t i) const noexcept {
  return chunk_part(len, chunk_size, i);
}

std::uint64_t MediaPlan::chunk_padded_len(std::uint32_t i) const noexcept {
  return chunk_part(padded_len, chunk_size, i);
}

// Finds by binary search the longest plaintext whose padded chunks, with their envelope overhead,
// fit in `limit`. This works because neither the padded length nor the chunk count falls as the
// length grows. A limit below one envelope's overhead has no answer, since even empty media needs
// one chunk.
std::optional<std::uint64_t> max_media_plain_len(std::uint64_t limit,
                                                 std::uint32_t chunk_size) noexcept {
  if (chunk_size < 1 || chunk_size > kMaxChunkSize || limit < kEnvelopeOverhead) return std::nullopt;
  const auto fits = [&](std::uint64_t l) {
    auto plan = MediaPlan::create(l, chunk_size);
    if (!plan) return false;
    const std::uint64_t overhead = static_cast<std::uint64_t>(plan->chunks) * kEnvelopeOverhead;
    // The first comparison keeps `limit - overhead` from wrapping.
    return overhead <= limit && plan->padded_len <= limit - overhead;
  };
  std::uint64_t lo = 0;
  // Padding never shortens, so a longer plaintext would exceed the chunk cap.
  std::uint64_t hi = static_cast<std::uint64_t>(kMaxMediaChunks) * chunk_size;
  while (lo < hi) {
    // Rounds up so that the loop ends: with lo = 4 and hi = 5, rounding down would give mid = 4
    // and `lo = mid` would change nothing.
    const std::uint64_t mid = lo + (hi - lo + 1) / 2;
    if (fits(mid)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

tl::expected<Envelope, CryptoError> seal_media_chunk(const MediaPlan& plan, const Key32& media_key,
                                                     std::string_view item_id, ItemKind kind,
                                                     std::uint32_t index, Bytes real_bytes) {
  if (index >= plan.chunks) return tl::unexpected(ProtoError::invalid("media chunk index"));
  // The caller passes exactly the real bytes of this chunk, empty for one that is all padding;
  // zeros are added here.
  if (real_bytes.size() != plan.chunk_real_len(index)) {
    return tl::unexpected(ProtoError::invalid("media chunk plaintext length"));
  }
  // Index and count are bound in, so a chunk moved to another position, or taken from a set with
  // another count, does not open.
  const auto aad = media_chunk_aad(item_id, kind, index, plan.chunks);
  const std::uint64_t padded = plan.chunk_padded_len(index);
  if (padded == real_bytes.size()) return seal(media_key.span(), aad, real_bytes);
  SecretBytes block(static_cast<std::size_t>(padded), 0);
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!real_bytes.empty()) std::memcpy(block.data(), real_bytes.data(), real_bytes.size());
  return seal(media_key.span(), aad, block);
}

tl::expected<SecretBytes, CryptoError> open_media_chunk(const MediaPlan& plan,
                                                        const Key32& media_key,
                                                        std::string_view item_id, ItemKind kind,
                                                        std::uint32_t index, Bytes sealed) {
  if (index >= plan.chunks) return tl::unexpected(ProtoError::invalid("media chunk index"));
  // A wrong length is turned away before the cipher runs.
  if (sealed.size() != plan.chunk_sealed_len(index)) {
    return tl::unexpected(ProtoError::invalid("media chunk envelope length"));
  }
  auto plain = open_envelope_bytes(media_key.span(),
                                   media_chunk_aad(item_id, kind, index, plan.chunks), sealed);
  if (!plain) return plain;
  const auto real = static_cast<std::size_t>(plan.chunk_real_len(index));
  // Padding is authenticated along with the content, but a sealer could still have written
  // something there; nonzero bytes are refused rather than dropped silently.
  if (!all_zero(plain->data() + real, plain->size() - real)) {
    return tl::unexpected(CryptoError::Kind::PayloadEncoding);  // the buffer wipes itself
  }
  plain->resize(real);
  return plain;
}

tl::expected<Envelope, CryptoError> seal_media_thumbnail(const Key32& item_key,
                                                         std::string_view item_id, ItemKind kind,
                                                         Bytes thumbnail) {
  if (thumbnail.size() > kMaxThumbnailBytes) return tl::unexpected(ProtoError::too_large("thumbnail"));
  // The block holds a big-endian length, the image bytes and zeros. A 300-byte thumbnail starts
  // with 0, 0, 1, 44 and fills one block of 4096.
  SecretBytes block(thumbnail_block_len(thumbnail.size()), 0);
  const auto n = static_cast<std::uint32_t>(thumbnail.size());
  block[0] = static_cast<std::uint8_t>(n >> 24);
  block[1] = static_cast<std::uint8_t>(n >> 16);
  block[2] = static_cast<std::uint8_t>(n >> 8);
  block[3] = static_cast<std::uint8_t>(n);
  if (n != 0) std::memcpy(block.data() + 4, thumbnail.data(), n);
  return seal(item_key.span(), item_aad(SealPurpose::Thumbnail, item_id, kind), block);
}

tl::expected<std::vector<std::uint8_t>, CryptoError> open_media_thumbnail(
    const Key32& item_key, std::string_view item_id, ItemKind kind, Bytes sealed) {
  if (sealed.size() > kMaxSealedThumbnailBytes) {
    return tl::unexpected(ProtoError::too_large("thumbnail"));
  }
  ZV_ASSIGN_OR_RETURN(auto block, open_envelope_bytes(item_key.span(),
                                                      item_aad(SealPurpose::Thumbnail, item_id, kind), sealed));
  if (block.size() < 4) return tl::unexpected(CryptoError::Kind::PayloadEncoding);
  const std::size_t n = static_cast<std::size_t>(block[0]) << 24 |
                        static_cast<std::size_t>(block[1]) << 16 |
                        static_cast<std::size_t>(block[2]) << 8 | block[3];
  // The order matters: once the block has exactly the length that n calls for, 4 + n lies within
  // it and the subtraction cannot wrap. Exactly one padded size is accepted, so 300 bytes in a
  // block of 8192 are refused.
  if (n > kMaxThumbnailBytes || block.size() != thumbnail_block_len(n) ||
      !all_zero(block.data() + 4 + n, block.size() - 4 - n)) {
    return tl::unexpected(CryptoError::Kind::PayloadEncoding);
  }
  return std::vector<std::uint8_t>(block.begin() + 4, block.begin() + 4 + static_cast<std::ptrdiff_t>(n));
}

// Hashes an unambiguous encoding of the file set: tag and entry count, then per entry the path
// length, path, directory and executable flags and size, and last the content's SHA-256. Numbers
// are little-endian, unlike those in associated data. Path lengths keep neighbouring fields from
// running together, and entry order changes the result.
tl::expected<Digest, ProtoError> hash_file_entries(const std::vector<MediaFileEntry>& entries,
                                                   Bytes plaintext_sha256) {
  if (entries.size() > UINT32_MAX) return tl::unexpected(ProtoError::too_large("file entries"));
  // Lengths are checked before hashing starts, because the casts below would cut them to 32 bits.
  for (const auto& e : entries) {
    if (e.path.size() > UINT32_MAX) return tl::unexpected(ProtoError::too_large("file path"));
  }
  Sha256 h;
  std::uint8_t head[8] = {'d', 'f', 'i', 'l'};
  put_u32_le(head + 4, static_cast<std::uint32_t>(entries.size()));
  h.update(head);
  for (const auto& e : entries) {
    std::uint8_t len[4];
    put_u32_le(len, static_cast<std::uint32_t>(e.path.size()));
    h.update(len);
    h.update(label_bytes(e.path));
    std::uint8_t tail[10] = {static_cast<std::uint8_t>(e.dir ? 1 : 0),
                             static_cast<std::uint8_t>(e.exec ? 1 : 0)};
    put_u64_le(tail + 2, e.size);
    h.update(tail);
  }
  h.update(plaintext_sha256);
  return h.finish();
}

// Requires a parent directory to be listed before its children: "a/b/c" needs an earlier directory
// "a/b", which in turn needed "a". File sizes must add up to the stream length, as the files share
// one stream.
tl::expected<void, ProtoError> check_file_entries(const std::vector<MediaFileEntry>& entries,
                                                  std::uint64_t expected_len) {
  if (entries.size() > kMaxFileEntries) return tl::unexpected(ProtoError::too_large("file entries"));
  // The keys are views into the entries' own strings, so `entries` must stay unchanged while the
  // map lives.
  std::unordered_map<std::string_view, bool> seen;  // path -> is a directory
  seen.reserve(entries.size());
  std::uint64_t total = 0;
  for (const auto& e : entries) {
    const std::string_view path = e.path;
    if (!path_shape_ok(path)) return tl::unexpected(ProtoError::invalid("file path"));
    const std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) {
      const auto parent = seen.find(path.substr(0, slash));
      if (parent == seen.end() || !parent->second) {
        return tl::unexpected(ProtoError::invalid("file parent directory"));
      }
    }
    if (!seen.emplace(path, e.dir).second) {
      return tl::unexpected(ProtoError::invalid("duplicate file path"));
    }
    if (e.dir) {
      if (e.size != 0 || e.exec) return tl::unexpected(ProtoError::invalid("file directory metadata"));
    } else {
      // Without this a sum that wraps could land on expected_len.
      if (e.size > UINT64_MAX - total) return tl::unexpected(ProtoError::invalid("file stream length"));
      total += e.size;
    }
  }
  if (total != expected_len) return tl::unexpected(ProtoError::invalid("file stream length"));
  return {};
}

// Checks that the payload's parts agree with the item's kind and, for a file set, that its digest
// matches both preview and content hash. The returned pointer leads into `payload`, which must
// outlive its use.
tl::expected<const MediaManifest*, CryptoError> check_media_files(
    const ItemKeys& keys, ItemKind kind, const MediaItemPayload& payload, bool has_thumbnail,
    Bytes preview_plain, Bytes item_hash) {
  if (kind != ItemKind::Image && kind != ItemKind::File) {
    return tl::unexpected(CryptoError::Kind::UnsupportedItemKind);
  }
  const bool image = kind == ItemKind::Image;
  // Media must be tested first, as the later terms dereference it. Image details are present
  // exactly for images, and the thumbnail details exactly when a thumbnail is.
  if (!payload.media || !payload.item.text.empty() || payload.item.char_count != 0 ||
      payload.media->image.has_value() != image || payload.media->thumb.has_value() != has_thumbnail) {
    return tl::unexpected(CryptoError::Kind::PayloadEncoding);
  }
  const MediaManifest& m = *payload.media;
  if (image) return &m;
  if (has_thumbnail || m.thumb_sha256 || !m.files) {
    return tl::unexpected(CryptoError::Kind::PayloadEncoding);
  }
  ZV_TRY(check_file_entries(*m.files, m.len));
  if (m.sha256.size() != 32) return tl::unexpected(ProtoError::invalid_length(32, m.sha256.size()));
  ZV_ASSIGN_OR_RETURN(auto digest, hash_file_entries(*m.files, m.sha256));
  // A file item's preview is its digest as JSON, so it can be compared with the one computed from
  // the entries.
  const auto shown = proto::digest_from_json(preview_plain);
  if (!shown) return tl::unexpected(CryptoError::Kind::PayloadEncoding);
  const Digest expected_hash = keys.content_hash(ItemKind::File, digest);
  // Both comparisons run, so the time taken does not tell which one failed.
  const bool digest_ok = ct_equal(digest, *shown);
  const bool hash_ok = ct_equal(expected_hash, item_hash);
  if (!digest_ok || !hash_ok) return tl::unexpected(CryptoError::Kind::ContentHashMismatch);
  return &m;
}

// Recomputes the plan from the length and chunk size, then holds the stated sizes, ids and counts
// against it.
tl::expected<MediaPlan, CryptoError> check_media_manifest(const MediaManifest& m,
                                                          std::uint64_t size,
                                                          const std::vector<std::string>& blob_ids) {
  ZV_ASSIGN_OR_RETURN(auto plan, MediaPlan::create(m.len, m.chunk_size));
  // The count comparisons also guard the loop below, which indexes both lists up to plan.chunks.
  bool ok = m.v == 1 && m.key.bytes.size() == 32 && m.sha256.size() == 32 &&
            size == plan.padded_len && m.padded_len == plan.padded_len &&
            blob_ids.size() == m.chunks.size() && m.chunks.size() == plan.chunks;
  for (std::uint32_t i = 0; ok && i < plan.chunks; ++i) {
    const auto& c = m.chunks[i];
    ok = c.id == blob_ids[i] && proto::is_valid_id(c.id) && c.ct_len == plan.chunk_sealed_len(i);
  }
  if (!ok) return tl::unexpected(CryptoError::Kind::PayloadEncoding);
  return plan;
}

tl::expected<SyncItem, CryptoError> seal_media(const ItemKeys& keys,
                                               const PlainItem<MediaItemPayload>& item,
                                               const Digest& content_hash,
                                               std::optional<Bytes> thumbnail) {
  ZV_ASSIGN_OR_RETURN(auto checked, check_media_files(keys, item.kind, item.payload, thumbnail.has_value(),
                                                      item.preview, content_hash));
  const MediaManifest& given = *checked;
  std::vector<std::string> chunk_ids;
  chunk_ids.reserve(given.chunks.size());
  for (const auto& c : given.chunks) chunk_ids.push_back(c.id);
  ZV_TRY(check_media_manifest(given, item.size, chunk_ids));

  SyncItem out;
  // The item is borrowed as const, so the thumbnail hash goes into a copy.
  MediaItemPayload payload = item.payload;  // wipes its media key when dropped
  if (thumbnail) {
    ZV_ASSIGN_OR_RETURN(auto sealed, seal_media_thumbnail(keys.item_key, item.id, item.kind, *thumbnail));
    out.thumb = std::move(sealed).into_bytes();
    // Taken over the sealed bytes, so the opener can check it before decrypting the thumbnail. It
    // must be set before the payload is sealed, since it travels inside.
    const Digest d = sha256({*out.thumb});
    payload.media->thumb_sha256.emplace(d.begin(), d.end());
  } else {
    // A leftover hash with no thumbnail would make open_media_manifest refuse the item.
    payload.media->thumb_sha256.reset();
  }

  ZV_TRY(detail::seal_record_and_preview(keys, item.id, item.kind, payload, item.preview, out));
  out.id = std::string(item.id);
  out.kind = item.kind;
  out.device_id = std::string(item.device_id);
  out.created_at = item.created_at;
  out.size = item.size;
  out.hash.assign(content_hash.begin(), content_hash.end());
  out.blob_ids = std::move(chunk_ids);
  ZV_TRY(out.validate_all());
  return out;
}

tl::expected<OpenedMedia, CryptoError> open_media_manifest(const ItemKeys& keys,
                                                           const SyncItem& item) {
  ZV_TRY(item.validate_all());
  ZV_ASSIGN_OR_RETURN(auto parts, detail::open_payload_and_preview(keys, item));
  auto payload = proto::media_payload_from_json(parts.payload);
  if (!payload) return tl::unexpected(CryptoError::Kind::PayloadEncoding);
  const std::string_view preview = as_text(parts.preview);
  if (!base::is_valid_utf8(preview)) return tl::unexpected(CryptoError::Kind::PayloadEncoding);
  auto checked = check_media_files(keys, item.kind, *payload, item.thumb.has_value(),
                                   parts.preview, item.hash);
  if (!checked) return tl::unexpected(checked.error());
  MediaManifest& m = *payload->media;
  if (item.thumb.has_value() != m.thumb_sha256.has_value()) {
    return tl::unexpected(CryptoError::Kind::DecryptionFailed);
  }
  // Binds the thumbnail to this payload: one sealed earlier for the same id and kind would
  // decrypt, but its hash differs.
  if (item.thumb && !ct_equal(sha256({*item.thumb}), *m.thumb_sha256)) {
    return tl::unexpected(CryptoError::Kind::DecryptionFailed);
  }
  auto plan = check_media_manifest(m, item.size, item.blob_ids);
  if (!plan) return tl::unexpected(plan.error());
  if (m.key.bytes.size() != 32) {
    return tl::unexpected(ProtoError::invalid_length(32, m.key.bytes.size()));
  }
  OpenedMedia out;
  if (item.thumb) {
    auto thumb = open_media_thumbnail(keys.item_key, item.id, item.kind, *item.thumb);
    if (!thumb) return tl::unexpected(thumb.error());
    out.thumbnail = std::move(*thumb);
  }
  out.media_key = Key32(std::span<const std::uint8_t, 32>(m.key.bytes.data(), 32));
  // `preview` is a view into parts.preview, so the text is copied out before that buffer goes
  // away.
  out.preview = std::string(preview);
  out.payload = std::move(payload->item);
  // Moved out after the last check that reads it; `m` refers into `payload` and is not used again.
  out.manifest = std::move(m);
  out.plan = *plan;
  out.item_id = item.id;
  out.kind = item.kind;
  return out;
}

MediaOpener::MediaOpener(const OpenedMedia& media)
    : key_(media.media_key),
      item_id_(media.item_id),
      kind_(media.kind),
      plan_(media.plan),
      expected_sha256_(media.manifest.sha256) {}

// Opens the chunk at next_ and feeds its real bytes, without padding, to the running hash. A
// failure leaves hash and index untouched, so the same chunk can be tried again. A call after the
// last chunk fails on the index.
tl::expected<SecretBytes, CryptoError> MediaOpener::open_chunk(Bytes sealed) {
  auto plain = open_media_chunk(plan_, key_, item_id_, kind_, next_, sealed);
  if (!plain) return plain;
  hash_.update(*plain);
  ++next_;
  return plain;
}

// Callable on an rvalue only, as std::move(opener).finish(), because it ends the running hash.
// Chunks returned earlier are not confirmed as a whole until this succeeds.
tl::expected<void, CryptoError> MediaOpener::finish() && {
  // Missing chunks are reported as such and not as a hash mismatch.
  if (next_ < plan_.chunks) return tl::unexpected(ProtoError::invalid("incomplete media download"));
  const Digest got = hash_.finish();
  if (!ct_equal(got, expected_sha256_)) return tl::unexpected(CryptoError::Kind::ContentHashMismatch);
  return {};
}

}  // namespace zorvane::crypto
