/*
 * Checks how sync error texts are classified, which stored item counts as the duplicate of a
 * received file set, and when a login snapshot matches the store's note about its server. The
 * classification tests need no store. The duplicate test writes rows by raw SQL and then runs the
 * lookup on a raw connection, while the last test drives a store in a temporary directory through
 * its server notes and its settings listener.
 */
#include "core/store/cloud/synced_items.hpp"
#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "core/store/store.hpp"
#include "core/store/test_support.hpp"
#include "core/store/cloud/internal/synced_items.hpp"

namespace zs = zorvane::store;
using zs::SyncProblem;

TEST(ClassifySyncError, TextsInRuleOrder) {
  struct Case {
    std::optional<std::string> text;
    SyncProblem want;
  };
  // An absent text means no error, while an empty one is still an error and lands in `Other`.
  // "Server" and "server" both match, so case does not matter. Among the status numbers, 403 and
  // 429 have values of their own, 404 gives `Rejected`, 503 gives `ServerError`, and 302 and 70000
  // give `Other`.
  const std::vector<Case> cases = {
      {std::nullopt, SyncProblem::None},
      {"", SyncProblem::Other},
      {"Server answered 429 too many requests", SyncProblem::RateLimited},
      {"server answered 403", SyncProblem::Forbidden},
      {"server answered 503: busy", SyncProblem::ServerError},
      {"server answered 404", SyncProblem::Rejected},
      {"server answered 70000", SyncProblem::Other},
      {"server answered ", SyncProblem::Other},
      {"server answered 302", SyncProblem::Other},
      {"request failed (403)", SyncProblem::Forbidden},
      // A missing credential wins over a status in the same text.
      {"server answered 500, device credential is missing", SyncProblem::CredentialMissing},
      {"Token Credential Is Missing", SyncProblem::CredentialMissing},
      {"response did not parse", SyncProblem::BadResponse},
      {"server acknowledged no ops", SyncProblem::BadResponse},
      {"malformed page", SyncProblem::BadResponse},
      {"cursor did not advance", SyncProblem::BadResponse},
      // The status rule applies only at the start of the text.
      {"the server answered 429", SyncProblem::Other},
      {"connection reset", SyncProblem::Other},
  };
  // The cases share one expectation, so the text is printed to tell which of them failed.
  for (const auto& c : cases) {
    EXPECT_EQ(zs::classify_sync_error(c.text), c.want) << c.text.value_or("<none>");
  }
}

TEST(ClassifySyncError, JsonValues) {
  EXPECT_EQ(zs::sync_problem_json(SyncProblem::RateLimited), "rate_limited");
  EXPECT_EQ(zs::sync_problem_json(SyncProblem::CredentialMissing), "credential_missing");
  EXPECT_EQ(zs::sync_problem_json(SyncProblem::None), std::nullopt);
}

class SyncedFileDuplicate : public zs::testing::StoreTest {
 protected:
  // `hash` is built from the id, so rows can share a `norm_hash` and still differ in `hash`. The
  // origin is 1 for local rows too, which leaves the `media_remote` row as the one difference that
  // `remote` makes.
  void insert_item(const std::string& id, int kind, const std::array<std::uint8_t, 32>& norm, bool remote) {
    auto conn = raw_conn();
    ASSERT_NE(conn, nullptr);
    const std::string hash = "h#" + id;
    auto r = conn->execute(
        "INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, origin, hash, norm_hash, "
        "device_id, preview) VALUES (?1, 1, 1, ?2, 5, 1, 0, 1, ?3, ?4, 'dev', 'a.txt')",
        id, kind, zs::sql::Blob(std::string_view(hash)), zs::sql::Blob(norm));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    if (remote) {
      r = conn->execute("INSERT INTO media_remote (remote_id, item_id, wire) VALUES (?1, ?2, ?3)", "r" + id, id,
                        zs::sql::Blob(std::string_view("{}")));
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
  }
};

TEST_F(SyncedFileDuplicate, OnlyFileItemsWithARemoteDescriptionQualify) {
  std::array<std::uint8_t, 32> norm{};
  norm.fill(7);
  std::array<std::uint8_t, 32> other{};
  other.fill(8);
  // Both rows hold the digest searched for, but each misses one condition: the first has no
  // `media_remote` row, the second is kind 2 instead of 3.
  insert_item("01HAAAAAAAAAAAAAAAAAAAAAAA", 3, norm, false);  // local file set, same content
  insert_item("01HBBBBBBBBBBBBBBBBBBBBBBB", 2, norm, true);   // an image with a description
  auto conn = raw_conn();
  ASSERT_NE(conn, nullptr);
  auto none = zs::find_synced_file_duplicate(*conn, norm);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(*none, std::nullopt);

  insert_item("01HCCCCCCCCCCCCCCCCCCCCCCC", 3, norm, true);
  // Differs from the row above in its digest, so finding it would mean that the digest was not
  // compared.
  insert_item("01HDDDDDDDDDDDDDDDDDDDDDDD", 3, other, true);
  auto found = zs::find_synced_file_duplicate(*conn, norm);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, "01HCCCCCCCCCCCCCCCCCCCCCCC");
}

TEST(SyncedItemsStore, LoginSnapshotAndLatestItemNotice) {
  zs::testing::TempDir dir;
  auto store = zs::testing::open_test_store(dir.path());
  ASSERT_NE(store, nullptr);
  const auto snapshot = [](bool logged_in, std::string account = "ACC") {
    return zs::SyncLoginSnapshot{std::move(account), "https://sync.example", "me", "DEV", logged_in};
  };
  EXPECT_FALSE(zs::sync_login_matches(*store, snapshot(false)));
  EXPECT_TRUE(zs::sync_login_matches(*store, snapshot(true)));  // nothing noted about this server
  store->set_sync_server_note("ACC", "https://sync.example", false);
  EXPECT_FALSE(zs::sync_login_matches(*store, snapshot(true)));
  // The note belongs to account and server together: a refusal noted for "ACC" leaves "OTHER" on
  // the same server unaffected.
  EXPECT_TRUE(zs::sync_login_matches(*store, snapshot(true, "OTHER")));
  store->set_sync_server_note("ACC", "https://sync.example", true);
  EXPECT_TRUE(zs::sync_login_matches(*store, snapshot(true)));

  std::vector<zs::StoreEvent> events;
  store->add_settings_listener([&](zs::StoreEvent e) { events.push_back(std::move(e)); });
  zs::testing::publish_notice(*store, {.latest_item = true});  // an empty history: the notice names no item
  // Comparing the whole vector also checks the number of events: a second one, or an id inside the
  // first, fails the test.
  EXPECT_EQ(events, std::vector<zs::StoreEvent>{zs::ItemsChanged{}});
}
