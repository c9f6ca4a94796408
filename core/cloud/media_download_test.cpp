/*
 * Checks the media download's pieces separately: the path rule for received files, the fetch of a
 * single block, the early end of a block stream, and the registry of running and failed downloads.
 * The block tests start an engine run against a scripted local server and judge the outcome by the
 * result, the log file or the number of holders of the run. The registry tests send no block
 * request: they drive TransferGuard by hand and read the state back through
 * item_media_sync_status.
 */
#include "core/cloud/media_download.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "base/log.hpp"
#include "core/cloud/engine_test_support.hpp"
#include "core/cloud/media_download_parts.hpp"
#include "core/cloud/media_test_support.hpp"
#include "core/cloud/remote_media_status.hpp"
#include "core/sync/scripted_server_test_support.hpp"
#include "crypto/test_support.hpp"

namespace {

namespace zc = zorvane::cloud;
namespace zst = zorvane::store::testing;
using zorvane::sync::testing::http_answer;
using zorvane::sync::testing::ScriptedAnswer;
using zorvane::sync::testing::ScriptedServer;

TEST(ReceivedPaths, OnlyRelativeSlashSeparatedPartsAreLaidOut) {
  struct Case {
    std::string path;
    bool safe;
  };
  // Dots are refused only as a whole part: "..hidden" and "x..y" pass, "." and ".." don't. A
  // leading, doubled or trailing slash makes an empty part. The last row gives its length
  // explicitly because a plain literal would end at the NUL and test "a" instead.
  const Case cases[] = {
      {"a.txt", true},
      {"dir/sub/file", true},
      {"..hidden/x..y", true},
      {"", false},
      {"/etc/passwd", false},
      {"../up", false},
      {"a/../b", false},
      {"a/./b", false},
      {".", false},
      {"a//b", false},
      {"a/", false},
      {"a\\b", false},
      {"C:evil", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(zc::is_safe_received_path(c.path), c.safe) << c.path;
}

// An image item of another device whose original only the server holds.
void insert_remote_image(zorvane::store::sql::Connection& conn, const std::string& id) {
  zst::FixtureItem item;
  item.id = id;
  item.text = "image";
  item.origin = 1;
  zst::insert_fixture_item(conn, item);
  ASSERT_TRUE(conn.execute("UPDATE items SET kind = 2 WHERE id = ?1", id).has_value());
  // The remote id is the item id itself, so the tests pass the same string for both.
  ASSERT_TRUE(conn.execute("INSERT INTO media_remote (remote_id, item_id, wire) VALUES (?1, ?1, x'00')", id).has_value());
}

// One block of a remote copy against a scripted server that answers its GET with `body`.
class BlockRequestTest : public zc::testing::EngineTest {
 protected:
  void SetUp() override {
    zc::testing::EngineTest::SetUp();
    sign_in_fully();
    // The server is a member, so its port is known by now. The URL has to be set before a test
    // calls start_run.
    set_server_url("http://127.0.0.1:" + std::to_string(server_.port()));
    insert_remote_image(*raw_conn(), kItem);
    auto opened = zorvane::base::open_log_file(logs_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    log_path_ = *opened;
  }
  // Reads the whole file on each call; to see what one step logged, take the size before it and
  // cut there.
  std::string log() const {
    std::ifstream in(log_path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static constexpr const char* kItem = "01HZX8K2M4N6P8Q0R2S4T6ABCD";
  // `body` and `answer` stand before `server_`, whose callback reads them. Members are destroyed
  // in reverse order, so the server goes first and can't call into a destroyed string or function.
  std::string body;
  std::function<ScriptedAnswer(const std::string&)> answer;  // when set, answers instead of `body`
  ScriptedServer server_{nullptr, [this](const std::string& request) {
                           return answer ? answer(request) : ScriptedAnswer{http_answer(200, body)};
                         }};
  zorvane::base::testing::TempDir logs_{"cloud-log"};
  std::filesystem::path log_path_;
};

TEST_F(BlockRequestTest, ABodyOfAnotherLengthThanTheSealedOneFailsTheIntegrityCheckAndTheLogSaysWhich) {
  constexpr std::uint64_t kSealed = 64;
  struct Case {
    const char* name;
    std::size_t length;
    const char* logged;  // null: the bytes are the answer
  };
  // The log tells too short from too long, but not by how much: bodies of 65 and 4064 bytes
  // against a sealed length of 64 give the same text.
  const Case cases[] = {
      {"the sealed length", kSealed, nullptr},
      {"one byte short", kSealed - 1, "truncated media block"},
      {"empty", 0, "truncated media block"},
      {"one byte long", kSealed + 1, "unexpected media block length"},
      {"longer than the read takes in", kSealed + 4000, "unexpected media block length"},
  };
  auto run = start_run();
  ASSERT_TRUE(run);
  unsigned n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh id each round, so the expected log line must name this round's block.
    const std::string blob = zorvane::crypto::testing::test_id(++n);
    body = std::string(c.length, 'b');
    const auto before = log().size();
    // value() takes off the outer layer, which stands for a cancelled step, and leaves the fetch's
    // own result in `r`.
    auto r = await(zc::fetch_media_block(run, kItem, kItem, zorvane::proto::MediaChunk{blob, kSealed}, {})).value();
    const std::string logged = log().substr(before);
    if (!c.logged) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->size(), kSealed);
      EXPECT_EQ(logged, "");
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // The message is the same for each wrong length, which is why the log has to say which it was.
    EXPECT_EQ(r.error().message(), "media integrity check failed");
    EXPECT_NE(logged.find(std::string("[WARN] sync: block ") + blob + " of item " + kItem + ": " + c.logged + "\n"),
              std::string::npos)
        << logged;
  }
}

// A download whose keeping of a block never ran (the pool shut down) ends Cancelled, as every
// other end of it does, only once the blocks still on their way are abandoned.
TEST_F(BlockRequestTest, ADownloadEndedByAKeepingThatNeverRanLeavesNoBlockBehind) {
  namespace mdp = zc::media_download_parts;
  auto run = start_run();
  ASSERT_TRUE(run);
  zc::testing::ImageShape shape;
  // Blocks this small split even an 8 by 8 image into four or more, enough to fill the window of 4
  // used below.
  shape.chunk_size = 16;
  const auto sealed = zc::testing::sealed_image(*run->keys, kItem, zc::testing::solid_png(8, 8), shape);
  ASSERT_GE(sealed.blobs.size(), 4u);
  // The server may read an abandoned request after the test's locals are gone: the answer owns
  // what it sends.
  const auto& [first_id, first_bytes] = sealed.blobs.front();
  // Only the first block is answered. The other requests hang, so they can end only by being
  // abandoned.
  answer = [first_id = first_id, first = std::string(first_bytes.begin(), first_bytes.end())](const std::string& request) {
    if (request.find(first_id) != std::string::npos) return ScriptedAnswer{http_answer(200, first)};
    ScriptedAnswer never;
    never.hang = true;
    return never;
  };
  auto opened = zorvane::crypto::open_media_manifest(*run->keys, sealed.item);
  ASSERT_TRUE(opened);
  const std::string id = kItem;
  const zorvane::base::CancelToken cancel;
  mdp::TransferGuard guard(run, id);
  // Taken after `guard`, which holds the run as well, so the baseline already includes it.
  const long holders = run.use_count();  // every block's fetch holds the run while it runs
  // Fails in the outer layer, as a blocking step that never ran does, and not with a Kept holding
  // an error. This takes receive_blocks through its `cancelled` branch.
  auto keep = [](zorvane::SecretBytes, mdp::BlockFetches&) -> zorvane::base::Task<zc::OrCancelled<mdp::Kept>> {
    co_return tl::unexpected(zorvane::base::BlockingError::Cancelled);
  };
  // With `first_alone` false, the first four requests go out together, so at least three are still
  // hanging when `keep` ends the download.
  auto received = await(mdp::receive_blocks(run, id, id, *opened, cancel, guard, std::make_shared<zorvane::base::Signal>(),
                                            4, false, keep));
  EXPECT_FALSE(received.has_value()) << "the download ends Cancelled";
  EXPECT_EQ(run.use_count(), holders) << "a block's fetch runs on after its download";
}

// The registry keeps an item's running download apart from its last failure: a retry shows its
// progress while it runs, and its end only adds or replaces a failure text, never removes one.
class TransferRegistryTest : public zc::testing::EngineTest {
 protected:
  void SetUp() override {
    zc::testing::EngineTest::SetUp();
    sign_in_fully();
    insert_remote_image(*raw_conn(), kItem);
  }
  // The item's media state as the UI is told it.
  std::string shown(const zc::EngineRun& run) {
    // Takes the run as well as the store, since progress and failure texts live in the run's
    // registry while the stored original is known from the database.
    auto status = zc::item_media_sync_status(*store_, &run, kItem);
    if (!status) return "store error: " + status.error().message();
    if (!*status) return "none";
    switch ((*status)->kind) {
      case zc::MediaSyncStatus::Kind::OnDevice: return "on device";
      case zc::MediaSyncStatus::Kind::CloudOnly: return "cloud only";
      case zc::MediaSyncStatus::Kind::Downloading:
        return "downloading " + std::to_string((*status)->bytes_done) + "/" + std::to_string((*status)->bytes_total);
      case zc::MediaSyncStatus::Kind::Failed: return "failed: " + (*status)->text;
      default: return "other";
    }
  }

  static constexpr const char* kItem = "01HZX8K2M4N6P8Q0R2S4T6ABCD";
};

TEST_F(TransferRegistryTest, ACancelledRetryKeepsTheLastFailureText) {
  namespace mdp = zc::media_download_parts;
  struct Case {
    const char* name;
    std::optional<std::string> retry_failure;  // the retry's own failure text, if it ended with one
    bool stored;                               // the retry stored the original
    std::string shown_after;
    std::string last_failure_after;  // the registry's answer once nothing runs
  };
  // In the last row the two answers differ: the registry still holds the old failure text, but a
  // stored original takes precedence over it in what is shown.
  const std::vector<Case> cases = {
      {"cancelled", std::nullopt, false, "failed: not enough disk space", "not enough disk space"},
      {"failed again", "media integrity check failed", false, "failed: media integrity check failed",
       "media integrity check failed"},
      {"succeeded", std::nullopt, true, "on device", "not enough disk space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = start_run();
    ASSERT_TRUE(run);
    // The rounds share one database, so a path left by a round that stored the original must be
    // cleared first.
    ASSERT_TRUE(raw_conn()->execute("UPDATE items SET blob_path = NULL WHERE id = ?1", kItem).has_value());
    ASSERT_TRUE(run->begin_download_entry(kItem));
    {
      // set_reason only keeps the text in the guard; it reaches the registry when this scope ends
      // and the guard is destroyed.
      mdp::TransferGuard first(run, kItem);
      first.progress(10, 100);
      first.set_reason("not enough disk space");
    }
    EXPECT_EQ(shown(*run), "failed: not enough disk space");

    ASSERT_TRUE(run->begin_download_entry(kItem));
    {
      mdp::TransferGuard retry(run, kItem);
      // A new entry starts without progress and hides the earlier failure while it runs.
      EXPECT_EQ(shown(*run), "downloading 0/0");
      EXPECT_FALSE(run->begin_download_entry(kItem)) << "a second download of a running item";
      retry.progress(40, 100);
      EXPECT_EQ(shown(*run), "downloading 40/100");
      // Without a reason the guard ends the entry with an empty optional, which leaves the earlier
      // text in place.
      if (c.retry_failure) retry.set_reason(*c.retry_failure);
      if (c.stored) {
        // Written while the guard still lives, as in a download, where the store's commit comes
        // before the guard goes.
        ASSERT_TRUE(raw_conn()->execute("UPDATE items SET blob_path = 'blobs/x.png' WHERE id = ?1", kItem).has_value());
      }
    }
    EXPECT_EQ(shown(*run), c.shown_after);
    const auto entry = run->download_entry(kItem);
    // The entry is a variant, and only a failure holds a string; a missing entry or one still
    // running would read as "no failure".
    const auto* text = entry ? std::get_if<std::string>(&*entry) : nullptr;
    EXPECT_EQ(text ? *text : "no failure", c.last_failure_after);
    // Stops and drops the engine so the next round starts a run of its own.
    await(zc::stop_engine(engine_));
    engine_.reset();
  }
}

}  // namespace
