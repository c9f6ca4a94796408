/*
 * Turns one stored image into the sealed record that is posted for it. The server's limits become
 * a chunk size and a byte cap, fitting_plan cuts the image's length by them, and seal_item_media
 * reads the file, decodes it once and fills the manifest from the results. No chunk is sealed
 * here: the manifest only names each one and gives its sealed length. Cheap checks come before the
 * file read, and both digests must be finished before the bytes they cover are moved or freed.
 */
#include "core/cloud/media_plan.hpp"

#include <algorithm>

#include "base/expected_macros.hpp"
#include "core/cloud/media_upload_rows.hpp"
#include "core/media/image.hpp"
#include "core/store/media/file_sets.hpp"
#include "core/store/history/items.hpp"
#include "base/ids.hpp"
#include "crypto/envelope.hpp"
#include "proto/item_payload.hpp"

namespace zorvane::cloud {

using store::StoreResult;

PlanLimits plan_limits(const sync::MediaServerInfo* info) noexcept {
  PlanLimits out{crypto::kMaxChunkSize, 67'108'864};
  if (info == nullptr) return out;
  if (info->max_chunk_bytes) {
    const std::uint64_t b = *info->max_chunk_bytes;
    // Limits of 41 or less give 0 because the unsigned subtraction would wrap. The cap is applied
    // in 64 bits, before the cast, so a huge limit cannot be cut down to a small number: 1,000,041
    // gives 1,000,000, and anything past the maximum gives kMaxChunkSize.
    out.chunk_size = static_cast<std::uint32_t>(b <= 41 ? 0 : std::min<std::uint64_t>(b - 41, crypto::kMaxChunkSize));
  }
  if (info->max_item_media_bytes) out.item_limit = *info->max_item_media_bytes;
  return out;
}

std::optional<crypto::MediaPlan> fitting_plan(std::uint64_t len, const PlanLimits& limits) noexcept {
  auto plan = crypto::MediaPlan::create(len, limits.chunk_size);
  if (!plan) return std::nullopt;
  // The chunk count is widened first so that the product is computed in 64 bits.
  const std::uint64_t overhead = std::uint64_t{plan->chunks} * crypto::kEnvelopeOverhead;
  // The first test keeps the sum from wrapping round to a small value that would pass the second.
  // With 4 chunks and 4096 padded bytes the total is 4096 + 4 * 41 = 4260, which fits a limit of
  // 4260 but not one of 4259.
  if (plan->padded_len > UINT64_MAX - overhead || plan->padded_len + overhead > limits.item_limit) return std::nullopt;
  return *plan;
}

StoreResult<std::optional<proto::SyncItem>> seal_item_media(store::Store& store, const crypto::ItemKeys& keys,
                                                            std::string_view item_id, std::string_view device_id,
                                                            const PlanLimits& limits, std::vector<std::uint8_t>* image) {
  using Out = std::optional<proto::SyncItem>;
  ZV_ASSIGN_OR_RETURN(auto item, store.get_item(item_id));
  if (!item) return Out{};
  if (item->size == 0 || item->size > kMaxSyncedImageBytes) return Out{};
  auto plan = fitting_plan(item->size, limits);
  if (!plan) return Out{};
  ZV_ASSIGN_OR_RETURN(auto file, store.read_item_blob(item_id));
  if (!file) return Out{};
  // The plan was cut from the recorded size, so a file of another length would not match its
  // chunks.
  if (file->size() != item->size) return tl::unexpected(invalid_image_error());
  // The file's SHA-256 is taken on a lane of its own while the image is decoded, and the pixel
  // digest on another while the thumbnail is made. Each lane is declared after the bytes it reads,
  // so it has ended before they go.
  store::HashLane file_sha;
  (void)file_sha.add(base::Bytes(*file));
  std::optional<media::DigestedPng> digested;
  std::optional<std::vector<std::uint8_t>> thumb;
  {
    auto decoded = media::decode_png_rgba(*file);
    if (!decoded || decoded->animated) return tl::unexpected(invalid_image_error());
    store::HashLane pixel_sha(media::pixel_digest_head(decoded->width, decoded->height));
    (void)pixel_sha.add(base::Bytes(decoded->pixels));
    using Made = std::optional<std::vector<std::uint8_t>>;
    // A thumbnail that cannot be made is passed on as an empty value, not as a store error; the
    // next step still has the decoded picture to work from.
    auto make = [&decoded]() -> StoreResult<Made> {
      auto made = media::make_thumbnail_png(*decoded);
      return made ? Made{std::move(*made)} : Made{};
    };
    ZV_ASSIGN_OR_RETURN(auto stored_thumb, store.ensure_thumbnail(item_id, make));
    const std::vector<std::uint8_t> no_thumb;
    auto made = media::thumbnail_or_rebuild_decoded(*decoded, stored_thumb ? *stored_thumb : no_thumb);
    if (!made) return tl::unexpected(invalid_image_error());
    thumb = std::move(*made);
    // Only the digest and the dimensions outlive this block.
    digested = media::DigestedPng{pixel_sha.release().finish(), decoded->width, decoded->height};
  }  // the pixels go before the sealing
  auto thumb_size = media::is_png_within_limits(*thumb);
  if (!thumb_size) return tl::unexpected(invalid_image_error());
  auto key = crypto::random_key32();
  if (!key) return tl::unexpected(invalid_image_error());

  proto::MediaManifest m;
  m.v = 1;
  m.key = WipedBytes(std::vector<std::uint8_t>(key->data(), key->data() + key->size()));
  m.chunk_size = plan->chunk_size;
  m.len = plan->len;
  m.padded_len = plan->padded_len;
  for (std::uint32_t i = 0; i < plan->chunks; ++i) {
    // A chunk's place in this list is its index in the plan.
    m.chunks.push_back({base::new_random_ulid(), plan->chunk_sealed_len(i)});
  }
  // This has to come before the file's bytes are moved into `image`, since the lane reads them.
  const auto sha = file_sha.release().finish();
  m.sha256.assign(sha.begin(), sha.end());
  m.image = proto::MediaImage{"image/png", digested->width, digested->height};
  m.thumb = proto::MediaImage{"image/png", thumb_size->width, thumb_size->height};

  proto::MediaItemPayload payload;
  payload.item.source_app = item->source_app;
  payload.item.source_title = item->source_title;
  payload.media = std::move(m);
  const std::string preview = proto::digest_to_json(digested->digest);
  // The hash is taken from the pixel digest, not the file's SHA-256, so two PNG files that decode
  // to the same picture give it the same input.
  const auto hash = keys.content_hash(crypto::ItemKind::Image, base::Bytes(digested->digest));
  // The size given here is the padded one; the exact length is only in the manifest.
  const crypto::PlainItem<proto::MediaItemPayload> plain{
      .id = item_id,
      .device_id = device_id,
      .payload = payload,
      .preview = crypto::label_bytes(preview),
      .created_at = item->created_at,
      .size = plan->padded_len,
      .kind = crypto::ItemKind::Image,
  };
  auto sealed = crypto::seal_media(keys, plain, hash, base::Bytes(*thumb));
  if (!sealed) return tl::unexpected(invalid_image_error());
  // Written on success only, so the caller's vector is untouched when nothing was sealed.
  if (image != nullptr) *image = std::move(*file);
  return Out{std::move(*sealed)};
}

}  // namespace zorvane::cloud
