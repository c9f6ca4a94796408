/*
 * Checks the image hash comparison at its length and content edges, then the upload states, the
 * PNG record and the error text.
 */
#include "core/store/media/media_sync_checks.hpp"
#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

namespace zorvane::store {
namespace {

TEST(MediaSyncChecks, ImageHashesAndUploadStates) {
  crypto::ItemKeys keys;
  media::PixelDigest digest{};
  digest.fill(3);
  const auto good = keys.content_hash(proto::ItemKind::Image, digest);
  EXPECT_FALSE(image_hash_mismatch(keys, good, digest));
  // The first 32 of these 33 bytes match, so the length check alone can reject them.
  std::vector<std::uint8_t> longer(good.begin(), good.end());
  longer.push_back(0);
  EXPECT_TRUE(image_hash_mismatch(keys, longer, digest));
  EXPECT_TRUE(image_hash_mismatch(keys, std::span(good).first(31), digest));
  // One changed digest byte must change the hash.
  digest[0] = 4;
  EXPECT_TRUE(image_hash_mismatch(keys, good, digest));

  // "Failed" counts as active because the comparison is case-sensitive.
  for (const auto& [state, active] : {std::pair{"failed", false}, std::pair{"cleanup", false},
                                      std::pair{"Failed", true}, std::pair{"queued", true}}) {
    EXPECT_EQ(upload_state_active(state), active) << state;
  }
  EXPECT_EQ(png_media_image(3, 4), (proto::MediaImage{"image/png", 3, 4}));
  EXPECT_EQ(invalid_image_error().message(), "invalid argument: invalid image for media sync");
}

}  // namespace
}  // namespace zorvane::store
