/*
 * Checks the records the UI gets for each item's media, with a null engine run so that stored rows
 * alone decide. The fixture signs a device in and writes single rows for items, their remote
 * copies and their uploads; a test combines them under one item id to build a situation. The
 * answer is rendered as one JSON text, so content, order and missing entries are compared at once.
 * The tests cover situations side by side, then conditions on account and server, then an
 * unreadable failure.
 */
#include "core/cloud/remote_media_status.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/store/sync_test_support.hpp"

namespace zc = zorvane::cloud;
namespace zs = zorvane::store;
namespace zst = zorvane::store::testing;
namespace zj = zorvane::json;

namespace {

class MediaStatesTest : public zst::StoreTest {
 protected:
  void SetUp() override {
    zst::StoreTest::SetUp();
    zst::sign_in(*store_, "DEVICE");
  }
  // The kind is 1 for a text, 2 for an image and 3 for a file set. With `blob` the row has a path,
  // so the bytes count as being on this device. The id doubles as the hash, which keeps the hashes
  // of different items apart.
  void item(const std::string& id, int kind, bool blob) {
    zst::exec(*store_, "INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, hash, "
                       "device_id, preview, blob_path) VALUES ('" + id + "', 1, 1, " + std::to_string(kind) +
                           ", 1, 10, 0, CAST('" + id + "' AS BLOB), 'D', '', " +
                           (blob ? "'blobs/" + id + ".png'" : "NULL") + ")");
  }
  void remote(const std::string& id, bool expired) {
    zst::exec(*store_, "INSERT INTO media_remote (remote_id, item_id, wire, expired) VALUES ('R" + id + "', '" + id +
                           "', x'7b7d', " + (expired ? "1" : "0") + ")");
  }
  // `plan` and `failure` go into the statement as SQL expressions, so a caller writes NULL or
  // brings its own quotes, while `state` is quoted here.
  void upload(const std::string& id, const std::string& state, const std::string& plan, const std::string& failure,
              int blocks_done = 0) {
    zst::exec(*store_, "INSERT INTO media_upload (item_id, op_id, state, plan, blocks_done, failure) VALUES ('" + id +
                           "', 'OP" + id + "', '" + state + "', " + plan + ", " + std::to_string(blocks_done) + ", " +
                           failure + ")");
  }
  // After a store error the result is an empty string, which no expectation can match, since even
  // an empty answer reads {}. Entries are appended in the order received, so the text also shows
  // the order.
  std::string states(const std::vector<std::string>& ids) {
    auto got = zc::cloud_media_states(*store_, nullptr, ids);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
    if (!got) return {};
    zj::Value::Object o;
    for (auto& [id, v] : *got) o.emplace_back(id, std::move(v));
    return zj::to_json(zj::Value(std::move(o))).value_or("?");
  }
};

// Asking in one call also checks that ids without a record, such as the unknown NOPE, leave no
// null behind. I5 and F1 have the same upload row, but only the file set is reported as waiting
// for space; the image gives no record.
TEST_F(MediaStatesTest, EachSituationGivesItsRecordOrNone) {
  item("T1", 1, false);                  // a text: nothing
  item("I1", 2, true);                   // an image here: nothing
  item("I2", 2, false), remote("I2", false);  // only a thumbnail here
  item("I3", 2, false), remote("I3", true);   // its only copy expired
  item("I4", 2, false), remote("I4", false), upload("I4", "failed", "NULL", "'upload refused'");
  item("I5", 2, false), remote("I5", false), upload("I5", "queued", "NULL", "'quota'");
  item("F1", 3, false), remote("F1", false), upload("F1", "queued", "NULL", "'quota'");
  // Two blocks are done but no plan is stored, so the total is unknown and comes out as null, not
  // 0.
  item("F2", 3, false), remote("F2", false), upload("F2", "uploading", "NULL", "NULL", 2);
  // The total is the number of blob_ids in the plan, three here, against one block done.
  item("F3", 3, false), remote("F3", false),
      upload("F3", "uploading", "CAST('{\"wire\":{\"blob_ids\":[\"a\",\"b\",\"c\"]},\"checks\":[]}' AS BLOB)", "NULL", 1);
  item("F4", 3, false), remote("F4", false),
      upload("F4", "failed", "NULL", "'{\"reason\":\"too_large\",\"observedBytes\":9,\"limitBytes\":null}'");
  item("F5", 3, true);  // only here, and no session to sync it: nothing
  // This held row is what gives the text T1 a quotaFull record, though it has no media.
  zst::exec(*store_, "INSERT INTO outbox (op_id, type, item_id, ts, body, held_until) VALUES ('H', 1, 'T1', 1, x'7b7d', 5)");
  EXPECT_EQ(states({"T1", "I1", "I2", "I3", "I4", "I5", "F1", "F2", "F3", "F4", "F5", "NOPE"}),
            R"({"T1":{"state":"quotaFull"},)"
            R"("I2":{"state":"thumbnailOnly"},)"
            R"("I3":{"state":"failed","reason":"cloud_expired"},)"
            R"("I4":{"state":"failed"},)"
            R"("F1":{"state":"quotaFull"},)"
            R"("F2":{"state":"uploading","blocksDone":2,"blocksTotal":null},)"
            R"("F3":{"state":"uploading","blocksDone":1,"blocksTotal":3},)"
            R"("F4":{"state":"fileRejected","reason":"too_large","observedBytes":9,"limitBytes":null}})");
  EXPECT_EQ(states({}), "{}");
  // A later duplicate replaces the earlier entry.
  EXPECT_EQ(states({"I2", "I3", "I2"}), R"({"I3":{"state":"failed","reason":"cloud_expired"},"I2":{"state":"thumbnailOnly"}})");
}

// A file set only this device has shows its upload from the stored rows alone: no engine run is
// live in any of these cases. The upload shows only once the server is known to take media: while
// nobody has asked it (no engine ever started) the set shows nothing.
TEST_F(MediaStatesTest, ALocalFileSetShowsItsUploadWithoutARun) {
  struct Case {
    const char* name;
    std::function<void(zs::Store&)> arrange;
    std::string want;
  };
  const std::string uploading = R"({"F1":{"state":"uploading","blocksDone":0,"blocksTotal":null}})";
  const std::vector<Case> cases = {
      {"signed in, files synced, the server not asked yet", [](zs::Store&) {}, "{}"},
      {"the note is about another server",
       [](zs::Store& s) { s.set_sync_server_note("ACCOUNT", "https://other.example", true); }, "{}"},
      {"the server has media support", [](zs::Store& s) { s.set_sync_server_note("ACCOUNT", "https://sync.example", true); },
       uploading},
      {"the server has no media support",
       [](zs::Store& s) { s.set_sync_server_note("ACCOUNT", "https://sync.example", false); }, "{}"},
      {"sync switched off", [](zs::Store& s) { zst::exec(s, "UPDATE sync_state SET enabled = 0"); }, "{}"},
      {"signed out", [](zs::Store& s) { zst::exec(s, "DELETE FROM sync_state"); }, "{}"},
      {"file sync off",
       [](zs::Store& s) { ASSERT_TRUE(s.update_settings(zs::SettingsPatch{.sync_files = false}).has_value()); }, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zst::exec(*store_, "DELETE FROM items; DELETE FROM media_upload; DELETE FROM sync_state");
    zst::sign_in(*store_, "DEVICE");
    // Set in each round, so that a note about ACCOUNT from an earlier case is not the last one
    // set.
    store_->set_sync_server_note("ANOTHER ACCOUNT", "https://sync.example", false);  // says nothing of this one
    ASSERT_TRUE(store_->update_settings(zs::SettingsPatch{.sync_files = true}).has_value());
    item("F1", 3, false), upload("F1", "queued", "NULL", "NULL");
    item("F2", 3, false);  // not queued: nothing
    // Runs after the full setup, so each case changes one condition of a state that is otherwise
    // the same.
    c.arrange(*store_);
    EXPECT_EQ(states({"F1", "F2"}), c.want);
  }
}

// I2 comes first and has a good record, yet the error replaces the whole answer. Plain text did no
// harm on the image I4 above; on a failed file set the failure has to read as a rejection.
TEST_F(MediaStatesTest, AnUnreadableRejectionFailsTheWholeCall) {
  item("F1", 3, false), remote("F1", false), upload("F1", "failed", "NULL", "'not a rejection'");
  item("I2", 2, false), remote("I2", false);
  auto got = zc::cloud_media_states(*store_, nullptr, {"I2", "F1"});
  EXPECT_FALSE(got.has_value());
}

}  // namespace
