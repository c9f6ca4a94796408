// Fixtures of the image rehash tests: image items stored through the capture path, the check of
// which of them are hashed under a given peer hash key, and a wait for the worker's end.
// Header-only; tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/hash.hpp"
#include "core/media/image.hpp"
#include "core/media/image_test_support.hpp"
#include "core/store/history/capture.hpp"
#include "core/store/internal/connections.hpp"
#include "core/store/media/hash_keys.hpp"
#include "core/store/store.hpp"

namespace zorvane::store::testing {

// Item id → the pixel digest of its image.
using ImageDigests = std::map<std::string, base::Digest>;

// Stores `n` small images, each a picture of its own, through the capture path (so under the key
// that applies to them now).
inline ImageDigests store_test_images(Store& store, int n) {
  ImageDigests digests;
  for (int i = 0; i < n; ++i) {
    const auto png = media::testing::encode(
        media::testing::solid(4, 4, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i / 256), 7, 255), 4, 4);
    ClipCapture c;
    c.kind = 2;
    c.text = png;
    c.captured_at = 1'000 + i;
    auto stored = store.ingest_clip(c, 0, true, store.settings());
    EXPECT_TRUE(stored && stored->item_id) << (stored ? "refused" : stored.error().message());
    if (stored && stored->item_id) digests[*stored->item_id] = media::png_pixel_digest(png).value().digest;
  }
  return digests;
}

// The images whose hash or norm hash is not `key`'s hash of their pixels.
inline std::vector<std::string> images_not_hashed_under(Store& store, const ImageDigests& images,
                                                        const PeerHashKey& key) {
  std::vector<std::string> wrong;
  auto conn = StoreAccess::read(store);
  for (const auto& [id, digest] : images) {
    const std::uint8_t kind = 2;
    const auto want = base::hmac_sha256(key, {std::span<const std::uint8_t>(&kind, 1), digest});
    const std::vector<std::uint8_t> w(want.begin(), want.end());
    auto row = conn->query_row("SELECT hash, norm_hash FROM items WHERE id = ?1",
                               [](const sql::Statement& st) { return st.columns<sql::Bytes, sql::Bytes>(); }, id);
    if (!row || !*row || std::get<0>(**row) != w || std::get<1>(**row) != w) wrong.push_back(id);
  }
  return wrong;
}

// Counts the ends of a store's image workers; `on_point` (if any) sees every point first, on the
// worker's thread. Outlives the store it follows, or removes its hook before it goes. The worker
// calls a copy of the hook after it let go of the store, so the end is told under the lock: a
// `wait` that saw it returns only once the worker is done with this object, which may then go.
class ImageRehashEnds {
 public:
  void follow(Store& store, std::function<void(ImageRehashPoint)> on_point = nullptr) {
    set_image_rehash_hook_for_testing(store, [this, on_point = std::move(on_point)](ImageRehashPoint point) {
      if (on_point) on_point(point);
      std::lock_guard lock(mu_);
      if (point == ImageRehashPoint::Ended) ++ended_;
      cv_.notify_all();
    });
  }
  // Waits (bounded) until `n` workers have ended since the count was last reset.
  [[nodiscard]] bool wait(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return ended_ >= n; });
  }
  void reset() {
    std::lock_guard lock(mu_);
    ended_ = 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int ended_ = 0;
};

}  // namespace zorvane::store::testing
