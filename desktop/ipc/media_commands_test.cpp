/*
 * Runs the media commands by name through the command runtime and compares the whole reply, the
 * success flag and the JSON text, so a changed key order or error message fails a test too. Each
 * test first prepares the store, through its own calls or with raw SQL, then invokes a command and
 * waits for its answer. No sync engine is started, so the replies come from the store or from the
 * not-logged-in path.
 */
#include "desktop/ipc/media_commands.hpp"
#include "core/store/testing/raw_db.hpp"
#include "core/store/sync_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "desktop/ipc/frame.hpp"
#include "desktop/ipc/ipc_test_support.hpp"
#include "desktop/shell/test_support.hpp"

namespace zorvane::desktop::ipc {
namespace {

class MediaCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testing::make_command_app(dir_.path(), "1.0.0");
    ASSERT_TRUE(made.state);
    app_ = made.app;
    store_ = made.store;
    state_ = made.state;
    services_ = made.services;
    install_command_runtime(app_, *services_, 2, 2);
    // Taken from the services only after the install above, and kept so that TearDown can stop the
    // same runtime.
    rt_ = services_->runtime.get();
  }
  void TearDown() override {
    // The runtime stops before the state, because command bodies that run on it read the store
    // through that state.
    rt_->shutdown();
    if (state_) state_->shut_down();
  }
  // Blocks until the command has answered. The reply's flag is true for a result and false for an
  // error, whose JSON then holds the code and message.
  Reply call(std::string name, std::string_view args = "{}") {
    return testing::invoke_and_wait(services_, app_, std::move(name), args);
  }
  void quota_failures(int n) {
    std::vector<std::string> ids;
    // The index is the last character: n = 2 gives ids ending in 0 and 1. From i = 10 on, an id
    // would be one character longer than the others.
    for (int i = 0; i < n; ++i) ids.push_back("01J0000000000000000000000" + std::to_string(i));
    testing::add_quota_failures(*store_, ids);
  }

  // Declared first and so destroyed last, after the store and state handles made on its path.
  testing::TempDir dir_;
  shell::AppHandle app_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<CommandRuntime> rt_;
  std::shared_ptr<Services> services_;
};

TEST_F(MediaCommandsTest, AnswerWithoutASyncEngine) {
  EXPECT_EQ(call("account_usage"), (Reply{false, R"({"code":"not_logged_in","message":"not logged in to sync"})"}));
  EXPECT_EQ(call("cancel_download", R"({"id":"01J00000000000000000000001"})"), (Reply{true, "null"}));
  EXPECT_EQ(call("media_usage"), (Reply{true, R"({"blockedImages":0,"usage":null})"}));
  // Quota failures are counted; the account's figures stay unknown without an engine.
  quota_failures(2);
  // A count above zero would make the command ask the server, but without an engine it skips that
  // and returns the count with a null usage.
  EXPECT_EQ(call("media_usage"), (Reply{true, R"({"blockedImages":2,"usage":null})"}));
}

TEST_F(MediaCommandsTest, StatesAndDownloadsWithoutAnEngine) {
  // A remote image waiting for its original, and a text: only the image has a state.
  {
    auto w = zorvane::store::StoreAccess::writer(*store_);
    ASSERT_TRUE(w.conn().execute("INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, "
                                 "hash, device_id, preview) VALUES ('01J0000000000000000000000R', 1, 1, 2, 4, 0, 0, "
                                 "x'01', 'd', '')").has_value());
    ASSERT_TRUE(w.conn().execute("INSERT INTO media_remote (remote_id, item_id, wire) VALUES "
                                 "('01J0000000000000000000000R', '01J0000000000000000000000R', x'7b7d')").has_value());
  }
  // No ids give an empty object, not null or an error.
  EXPECT_EQ(call("media_states", R"({"ids":[]})"), (Reply{true, "{}"}));
  // The id ending in X has no row here; an id without a state is left out of the object.
  EXPECT_EQ(call("media_states", R"({"ids":["01J0000000000000000000000R","01J0000000000000000000000X"]})"),
            (Reply{true, R"({"01J0000000000000000000000R":{"state":"thumbnailOnly"}})"}));
  // Twice, so that the registry entry of the first is known to be gone.
  for (int i = 0; i < 2; ++i) {
    // The command enters the id in the registry before it looks for the engine. An entry left
    // behind by the first failure would turn the second answer into "in_progress".
    EXPECT_EQ(call("download_original", R"({"id":"01J0000000000000000000000R"})"),
              (Reply{false, R"({"code":"not_logged_in","message":"not logged in to sync"})"}));
  }
}

// A file set only this device has, queued for upload while signed in: the panel shows no upload
// until the account's server is known to take media, which only a running engine can learn.
TEST_F(MediaCommandsTest, ALocalFileSetShowsNoUploadUntilItsServerIsKnownToTakeMedia) {
  zorvane::store::testing::sign_in(*store_, "DEVICE");
  ASSERT_TRUE(store_->update_settings(zorvane::store::SettingsPatch{.sync_files = true}).has_value());
  {
    auto w = zorvane::store::StoreAccess::writer(*store_);
    ASSERT_TRUE(w.conn().execute("INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, "
                                 "hash, device_id, preview, blob_path) VALUES ('01J0000000000000000000000F', 1, 1, 3, "
                                 "5, 0, 0, x'02', 'd', '', 'files/01J0000000000000000000000F')").has_value());
    ASSERT_TRUE(w.conn().execute("INSERT INTO media_upload (item_id, op_id, state) VALUES "
                                 "('01J0000000000000000000000F', 'OPF', 'queued')").has_value());
  }
  const std::string ids = R"({"ids":["01J0000000000000000000000F"]})";
  // Signed in and queued, but with no note about the server yet, the item has no state.
  EXPECT_EQ(call("media_states", ids), (Reply{true, "{}"}));
  // A note that says no gives the same empty answer as a missing note.
  store_->set_sync_server_note("ACCOUNT", "https://sync.example", false);
  EXPECT_EQ(call("media_states", ids), (Reply{true, "{}"}));
  store_->set_sync_server_note("ACCOUNT", "https://sync.example", true);
  // Only the note has changed since the last call. The queued upload now shows zero blocks done
  // and an unknown total, which is null and not 0.
  EXPECT_EQ(call("media_states", ids),
            (Reply{true, R"({"01J0000000000000000000000F":{"state":"uploading","blocksDone":0,"blocksTotal":null}})"}));
}

}  // namespace
}  // namespace zorvane::desktop::ipc
