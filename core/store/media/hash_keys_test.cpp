#include "core/store/media/hash_keys.hpp"
#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/store/image_rehash_test_support.hpp"
#include "core/store/sync_test_support.hpp"
#include "core/store/media/internal/hash_keys.hpp"
#include "core/store/history/capture.hpp"
#include "base/hash.hpp"

namespace zorvane::store {
namespace {

using testing::int_value;
using testing::item_id;

PeerHashKey key_of(std::uint8_t b) {
  PeerHashKey k{};
  k.fill(b);
  return k;
}

base::Digest text_hash(const PeerHashKey& key, std::string_view text) {
  const std::uint8_t kind = 1;
  return base::hmac_sha256(key, {std::span<const std::uint8_t>(&kind, 1), base::text_bytes(text)});
}

base::Digest files_hash(const PeerHashKey& key, const std::vector<std::string>& paths) {
  std::vector<std::uint8_t> content{3};
  for (const auto& p : paths) {
    for (int i = 0; i < 4; ++i) content.push_back(static_cast<std::uint8_t>(p.size() >> (8 * i)));
    content.insert(content.end(), p.begin(), p.end());
  }
  return base::hmac_sha256(key, {content});
}

class HashKeysTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    testing::StoreTest::SetUp();
    // No image worker in these tests, so that the flag it clears stays observable.
    store_->image_rehash_running().store(true);
    auto w = StoreAccess::writer(*store_);
    testing::insert_fixture_item(*w, {item_id(1), "shared text", 1});
    testing::insert_fixture_item(*w, {item_id(2), "local text", 2});
    testing::insert_fixture_item(*w, {item_id(3), "files", 3});
    testing::insert_fixture_item(*w, {item_id(4), "empty files", 4});
    ASSERT_TRUE(w->exec("UPDATE items SET local_only = 1 WHERE id = '" + item_id(2) + "';"
                        "UPDATE items SET kind = 3 WHERE id IN ('" + item_id(3) + "', '" + item_id(4) + "');"
                        "INSERT INTO item_files (item_id, ord, path, name) VALUES ('" + item_id(3) + "', 1, 'b/c', 'c'),"
                        "('" + item_id(3) + "', 0, 'a', 'a');")
                    .has_value());
  }
  std::vector<std::uint8_t> hash_of(int n, const char* column = "hash") {
    auto w = StoreAccess::writer(*store_);
    auto r = w->query_row(std::string("SELECT ") + column + " FROM items WHERE id = ?1",
                          [](const sql::Statement& st) { return st.get_blob(0); }, item_id(n));
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : std::vector<std::uint8_t>{};
  }
  static std::vector<std::uint8_t> v(const base::Digest& d) { return {d.begin(), d.end()}; }
};

TEST_F(HashKeysTest, SettingAKeyRehashesSharedTextAndFiles) {
  const auto local_before = hash_of(2);
  const auto empty_files_before = hash_of(4);
  const auto gen = store_->hash_key_generation().load();
  ASSERT_TRUE(store_peer_hash_key(*store_, key_of(7)).has_value());
  EXPECT_EQ(hash_of(1), v(text_hash(key_of(7), "shared text")));
  EXPECT_EQ(hash_of(2), local_before);
  EXPECT_EQ(hash_of(3), v(files_hash(key_of(7), {"a", "b/c"})));
  EXPECT_EQ(hash_of(3, "norm_hash"), hash_of(3));
  EXPECT_EQ(hash_of(4), empty_files_before);
  EXPECT_EQ(store_->hash_key_generation().load(), gen + 1);
  EXPECT_EQ(store_->peer_hash_key(), std::optional<HashKey>(key_of(7)));
  EXPECT_EQ(int_value(*store_, "SELECT COUNT(*) FROM kv WHERE k = 'peer_rehash_images' AND v = x'01'"), 1);
  EXPECT_EQ(testing::text_value(*store_, "SELECT v FROM kv WHERE k = 'peer_hash_key'"),
            std::string(32, static_cast<char>(7)));

  // The same key again: nothing at all.
  testing::exec(*store_, "DELETE FROM kv WHERE k = 'peer_rehash_images'");
  ASSERT_TRUE(store_peer_hash_key(*store_, key_of(7)).has_value());
  EXPECT_EQ(store_->hash_key_generation().load(), gen + 1);
  EXPECT_EQ(int_value(*store_, "SELECT COUNT(*) FROM kv WHERE k = 'peer_rehash_images'"), 0);
}

TEST_F(HashKeysTest, ClearingFallsBackToTheAccountKeyForText) {
  const HashKey account = key_of(9);
  store_->set_hash_key(account);
  ASSERT_TRUE(store_peer_hash_key(*store_, key_of(7)).has_value());
  ASSERT_TRUE(clear_peer_hash_key(*store_).has_value());
  EXPECT_EQ(hash_of(1), v(text_hash(account, "shared text")));
  EXPECT_EQ(hash_of(3), v(files_hash(store_->local_hash_key(), {"a", "b/c"})));
  EXPECT_EQ(store_->peer_hash_key(), std::nullopt);
  EXPECT_EQ(int_value(*store_, "SELECT COUNT(*) FROM kv WHERE k = 'peer_hash_key'"), 0);
}

TEST_F(HashKeysTest, TextCollisionKeepsTheOldHash) {
  {
    auto w = StoreAccess::writer(*store_);
    testing::insert_fixture_item(*w, {item_id(5), "shared text", 5});  // same text, hashed under another key
    ASSERT_TRUE(w->exec("INSERT INTO kv (k, v) VALUES ('hash_dirty', x'01');"
                        "INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, hash, "
                        "device_id, preview) VALUES ('" + item_id(6) + "', 1, 1, 1, 1, 0, 0, x'06', 'D', '')")
                    .has_value());
  }
  const auto second_before = hash_of(5);
  auto count = StoreAccess::write(*store_, [&](sql::Transaction& tx) { return rehash_text_items(tx.conn(), key_of(3)); });
  ASSERT_TRUE(count.has_value()) << count.error().message();
  EXPECT_EQ(*count, 1u);  // the colliding one and the one without a body are not counted
  EXPECT_EQ(hash_of(1), v(text_hash(key_of(3), "shared text")));
  EXPECT_EQ(hash_of(5), second_before);
  EXPECT_EQ(int_value(*store_, "SELECT COUNT(*) FROM kv WHERE k = 'hash_dirty'"), 0);
}

TEST_F(HashKeysTest, FileListCollisionKeepsTheOldHash) {
  {
    auto w = StoreAccess::writer(*store_);
    testing::insert_fixture_item(*w, {item_id(7), "same files", 7});
    ASSERT_TRUE(w->exec("UPDATE items SET kind = 3 WHERE id = '" + item_id(7) + "';"
                        "INSERT INTO item_files (item_id, ord, path, name) VALUES ('" + item_id(7) + "', 0, 'a', 'a'),"
                        "('" + item_id(7) + "', 1, 'b/c', 'c');")
                    .has_value());
  }
  const auto before = hash_of(7);
  ASSERT_TRUE(store_peer_hash_key(*store_, key_of(7)).has_value());
  EXPECT_EQ(hash_of(3), v(files_hash(key_of(7), {"a", "b/c"})));
  EXPECT_EQ(hash_of(7), before);
}

TEST_F(HashKeysTest, EnsureKeepsAnExistingKey) {
  ASSERT_TRUE(store_peer_hash_key(*store_, key_of(7)).has_value());
  const auto gen = store_->hash_key_generation().load();
  auto k = ensure_peer_hash_key(*store_);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(*k, key_of(7));
  EXPECT_EQ(store_->hash_key_generation().load(), gen);
}

TEST_F(HashKeysTest, EnsureMakesAKeyWhenNoneIsHeld) {
  auto k = ensure_peer_hash_key(*store_);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(store_->peer_hash_key(), std::optional<HashKey>(*k));
  EXPECT_EQ(hash_of(1), v(text_hash(*k, "shared text")));
}

TEST_F(HashKeysTest, ImageWorkerClearsTheFlagWhenNoImageIsLeft) {
  store_->image_rehash_running().store(false);
  ASSERT_TRUE(store_peer_hash_key(*store_, key_of(7)).has_value());
  // The worker runs on its own thread; wait (bounded) for it to finish.
  for (int i = 0; i < 1000 && store_->image_rehash_running().load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(store_->image_rehash_running().load());
  EXPECT_EQ(int_value(*store_, "SELECT COUNT(*) FROM kv WHERE k = 'peer_rehash_images'"), 0);
}

// A store of image items with real files, each a picture of its own stored through the capture
// path under the local key, and the follower of its image worker.
class ImageRehashTest : public ::testing::Test {
 protected:
  struct Images {
    testing::TempDir dir;
    std::shared_ptr<Store> store = testing::open_test_store(dir.path());
    testing::ImageDigests digests;
  };

  std::unique_ptr<Images> with_images(int n) {
    auto images = std::make_unique<Images>();
    ends_.follow(*images->store, [this](ImageRehashPoint point) {
      std::function<void()> act;
      {
        std::lock_guard lock(mu_);
        if (point == act_at_ && act_) act = std::exchange(act_, nullptr);
      }
      if (act) act();
    });
    images->digests = testing::store_test_images(*images->store, n);
    return images;
  }
  // Runs `act` once on the worker's thread the first time a worker reaches `point`.
  void act_at(ImageRehashPoint point, std::function<void()> act) {
    std::lock_guard lock(mu_);
    act_at_ = point;
    act_ = std::move(act);
  }
  bool ended(int n) { return ends_.wait(n); }
  void reset_ended() { ends_.reset(); }
  static std::vector<std::string> not_hashed_under(Images& images, const PeerHashKey& key) {
    return testing::images_not_hashed_under(*images.store, images.digests, key);
  }

  testing::ImageRehashEnds ends_;
  std::mutex mu_;
  ImageRehashPoint act_at_ = ImageRehashPoint::Ended;
  std::function<void()> act_;
};

// 200 images are four batches of 64 rows; the key changes once while the worker runs.
TEST_F(ImageRehashTest, AKeyChangeDuringTheRunLeavesEveryImageHashedUnderTheNewKey) {
  struct Case {
    const char* name;
    ImageRehashPoint when;
  };
  for (const auto& tc : {Case{"after the first batch's commit", ImageRehashPoint::BatchCommitted},
                         Case{"after the decision to stop, before the flag is cleared", ImageRehashPoint::Stopping}}) {
    SCOPED_TRACE(tc.name);
    auto images = with_images(200);
    ASSERT_EQ(images->digests.size(), 200u);
    reset_ended();
    Store& store = *images->store;
    act_at(tc.when, [&store] { EXPECT_TRUE(store_peer_hash_key(store, key_of(8)).has_value()); });
    ASSERT_TRUE(store_peer_hash_key(store, key_of(7)).has_value());
    ASSERT_TRUE(ended(1));
    EXPECT_FALSE(store.image_rehash_running().load());
    EXPECT_EQ(int_value(store, "SELECT COUNT(*) FROM kv WHERE k = 'peer_rehash_images'"), 0);
    EXPECT_EQ(not_hashed_under(*images, key_of(8)).size(), 0u);
  }
}

TEST_F(ImageRehashTest, AThreadThatCannotStartLeavesTheFlagClearForTheNextStart) {
  auto images = with_images(2);
  Store& store = *images->store;
  fail_image_rehash_starts_for_testing(store, 1);
  ASSERT_TRUE(store_peer_hash_key(store, key_of(7)).has_value());
  EXPECT_FALSE(store.image_rehash_running().load());
  EXPECT_EQ(int_value(store, "SELECT COUNT(*) FROM kv WHERE k = 'peer_rehash_images'"), 1);
  start_image_rehash_worker(store);
  ASSERT_TRUE(ended(1));
  EXPECT_FALSE(store.image_rehash_running().load());
  EXPECT_EQ(int_value(store, "SELECT COUNT(*) FROM kv WHERE k = 'peer_rehash_images'"), 0);
  EXPECT_EQ(not_hashed_under(*images, key_of(7)).size(), 0u);
}

}  // namespace
}  // namespace zorvane::store
