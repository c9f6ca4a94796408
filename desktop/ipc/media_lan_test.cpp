/*
 * Runs the media commands of one device, B, against two real peers, A and C, over loopback. The
 * fixture builds the group, and its helpers write items straight into the stores: hold() gives a
 * peer a copy, announce_to_b() gives B the description. A test then calls commands by name and
 * compares the JSON replies, B's stored bytes, the download events and the log lines. Taking both
 * download permits freezes a download right after it registers, which makes the waiting and
 * cancelling cases repeatable. The last test needs no group and checks the error mapping alone.
 */
#include "desktop/ipc/media_lan.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async.hpp"
#include "base/expected_macros.hpp"
#include "core/media/image_test_support.hpp"
#include "core/peer/blob_link.hpp"
#include "core/peer/media/blob_fetch.hpp"
#include "core/store/lan/peer_media.hpp"
#include "core/store/test_support.hpp"
#include "core/store/testing/raw_db.hpp"
#include "core/store/history/capture.hpp"
#include "core/store/history/items.hpp"
#include "core/store/lan/internal/peer_media.hpp"
#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "desktop/ipc/ipc_test_support.hpp"
#include "desktop/ipc/media_commands.hpp"
#include "desktop/paste/paste_test_support.hpp"
#include "desktop/lan_runtime/peer_test_support.hpp"
#include "platform/memory/memory_credential_store.hpp"

namespace zorvane::desktop::ipc {
namespace {

namespace fs = std::filesystem;
namespace zp = peer;
namespace zs = store;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kSize = 600'000;  // three chunks

// Byte i is (i * 7 + seed) mod 256, so seed 1 starts 1, 8, 15. Patterns of different seeds differ
// at every index, which gives copies of equal size and another digest.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 7 + seed) & 0xff);
  return v;
}

// The stream is a temporary, closed at the end of the statement, so the file is complete for
// whoever reads it next. An existing file is replaced.
void write_bytes(const fs::path& p, std::span<const std::uint8_t> bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

zp::Digest id_of(const zp::PeerNode& node) {
  zp::Digest d{};
  const auto bytes = base::hex_decode(node.self_id_hex()).value();
  std::copy(bytes.begin(), bytes.end(), d.begin());
  return d;
}

// The download events received so far: "started", "started auto", "done N" or "failed <text>".
std::vector<std::string> media_events(zp::PeerEvents::Receiver& events) {
  // Takes what is queued and does not wait, so call it once the command has replied. Events of
  // other types are dropped from the queue as well.
  std::vector<std::string> out;
  for (auto e = events.try_recv(); e; e = events.try_recv()) {
    const auto* d = std::get_if<zp::MediaDownload>(&*e);
    if (!d) continue;
    if (const auto* s = std::get_if<zp::MediaDownload::Started>(&d->what)) out.push_back(s->automatic ? "started auto" : "started");
    if (const auto* s = std::get_if<zp::MediaDownload::Done>(&d->what)) out.push_back("done " + std::to_string(s->size));
    if (const auto* s = std::get_if<zp::MediaDownload::Failed>(&d->what)) out.push_back("failed " + s->error);
  }
  return out;
}

// Device B (the command app) in one LAN group with A (the host) and C, all over loopback; B knows
// both addresses and is connected to both.
class MediaLanTest : public ::testing::Test {
 protected:
  // The order counts: nodes are opened before their ports are read, both addresses are known to B
  // before it joins, and joining is what makes B dial.
  void SetUp() override {
    made_ = testing::make_command_app(dir_.path() / "b");
    ASSERT_TRUE(made_.state);
    install_command_runtime(made_.app, *made_.services, 2, 2);
    a_ = make_lan(dir_.path() / "a", zs::testing::open_test_store(dir_.path() / "a", zs::testing::test_device("01HAAAAAAAAAAAAAAAAAAAAAAA")));
    c_ = make_lan(dir_.path() / "c", zs::testing::open_test_store(dir_.path() / "c", zs::testing::test_device("01HCCCCCCCCCCCCCCCCCCCCCCC")));
    // B's runtime works on the command app's own store, so the commands read what the node writes.
    b_ = make_lan(dir_.path() / "b", made_.store, seen_);
    // Puts B's runtime where the commands look for the group.
    made_.services->peer.get()->lan = b_;
    na_ = open(a_);
    nc_ = open(c_);
    nb_ = open(b_);
    ASSERT_TRUE(na_ && nb_ && nc_);
    ASSERT_TRUE(na_->create_group());
    ASSERT_TRUE(na_->add_member(nb_->roster()->identity().cert, "b", "linux"));
    ASSERT_TRUE(na_->add_member(nc_->roster()->identity().cert, "c", "linux"));
    b_->remember_member_address(id_of(*na_), tcp::endpoint(make_address_v4("127.0.0.1"), *a_->listen().port));
    b_->remember_member_address(id_of(*nc_), tcp::endpoint(make_address_v4("127.0.0.1"), *c_->listen().port));
    // C joins before B, so that it already knows the roster containing B when B dials it.
    ASSERT_TRUE(nc_->roster()->join(na_->signed_roster_versions()));
    // Joining is a group change on B: it dials the members it knows.
    ASSERT_TRUE(nb_->roster()->join(na_->signed_roster_versions()));
    // Two links, to A and to C. Without this wait a test's first download could find no holder
    // online.
    ASSERT_TRUE(wait_until([&] { return nb_->media()->snapshot_locked_map().size() == 2; }, 10s));
    record_ = b_->blob_downloads();
    ASSERT_TRUE(record_);
    original_ = pattern(kSize, 1);
    // image_desc() puts this digest into each description, whatever bytes a holder really has.
    digest_ = base::sha256({original_});
  }
  // Also runs after a fatal failure in SetUp, when some of these pointers may still be null.
  void TearDown() override {
    for (auto& r : {a_, b_, c_}) {
      if (r) r->shutdown();
    }
    // The stopped nodes' links end on their own executor before the run-time goes; its threads
    // have handed every outcome to the commands' run-time before that one goes.
    std::this_thread::sleep_for(300ms);
    rt_.shutdown();
    if (auto rt = made_.services ? made_.services->runtime.get() : nullptr) rt->shutdown();
    if (made_.state) made_.state->shut_down();
  }

  // What a runtime logged of its downloads ("INFO peer media: ...") and told the tray ("<id> +",
  // "<id> -"), in order.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> lines;
    std::vector<std::string> tray;
  };
  // Without a Seen the log lines are dropped and no tray callback is set, as for A and C.
  std::shared_ptr<PeerLan> make_lan(const fs::path& dir, std::shared_ptr<zs::Store> store,
                                    std::shared_ptr<Seen> seen = nullptr) {
    fs::create_directories(dir);
    auto parts = testing::loopback_lan_parts(dir, std::move(store), rt_);
    parts.log = [seen](base::LogLevel level, std::string_view text) {
      if (!seen || !text.starts_with("peer media: ")) return;
      std::lock_guard g(seen->mu);
      seen->lines.push_back(std::string(base::log_level_text(level)) + " " + std::string(text));
    };
    if (seen) {
      parts.notify_tray_motion = [seen](const std::string& item, bool active) {
        std::lock_guard g(seen->mu);
        seen->tray.push_back(item + (active ? " +" : " -"));
        return true;
      };
    }
    return PeerLan::load(std::move(parts));
  }
  // B's download lines and tray calls about the item, once both its start and its end arrived
  // (10 s at most); a line's duration reads "in N ms".
  // " in 12 ms)" at the end of a line reads " in N ms)".
  static std::string without_duration(const std::string& line) {
    // For "... in 12 ms)" the scan starts before " ms)" and walks back over "12"; the four
    // characters before it must be " in ". The result ends in " in N ms)". A line of another shape
    // comes back unchanged.
    const std::string tail = " ms)";
    if (!line.ends_with(tail)) return line;
    const auto end = line.size() - tail.size();
    auto start = end;
    while (start > 0 && line[start - 1] >= '0' && line[start - 1] <= '9') --start;
    // The length test has to come before the compare: with start below 4, start - 4 would wrap
    // around and compare would throw.
    if (start == end || start < 4 || line.compare(start - 4, 4, " in ") != 0) return line;
    return line.substr(0, start) + "N" + tail;
  }

  // Returns what has arrived even when the 10 s run out, so the caller's comparison shows which
  // line or tray call is absent.
  std::pair<std::vector<std::string>, std::vector<std::string>> seen_of(const std::string& item) {
    std::pair<std::vector<std::string>, std::vector<std::string>> out;
    auto collect = [&] {
      std::lock_guard g(seen_->mu);
      // The collector runs once per poll and starts over each time; otherwise lines already found
      // would be added again.
      out = {};
      for (const auto& l : seen_->lines) {
        if (l.find(" of " + item + " ") != std::string::npos) {
          out.first.push_back(without_duration(l));
        }
      }
      for (const auto& t : seen_->tray) {
        if (t.starts_with(item + " ")) out.second.push_back(t);
      }
      return out.first.size() >= 2 && out.second.size() >= 2;
    };
    (void)wait_until(collect, 10s);
    return out;
  }
  // The automatic download task's own call for the item: "ok" or the error's text.
  std::future<std::string> download_automatically(const std::string& item) {
    // The lambda captures nothing and takes all it needs by value: parameters live in the
    // coroutine's frame, while captures would die with the lambda object when this function
    // returns.
    auto run = [](std::shared_ptr<zp::BlobDownloads> d, std::string id, std::shared_ptr<std::promise<std::string>> out)
        -> base::Task<void> {
      // The final true marks the download as automatic, and its token belongs to the group's
      // media, not to a command. A cancel_download command therefore has to reach it through the
      // node.
      auto r = co_await zp::download_item_media(d, id, d->media().cancel(), true);
      out->set_value(r ? "ok" : r.error().message());
    };
    auto out = std::make_shared<std::promise<std::string>>();
    auto ended = out->get_future();
    // The task is detached, so the promise is its one way to report. The shared pointer keeps the
    // promise alive after this function has returned.
    base::spawn(nb_->executor(), run(record_, item, out), boost::asio::detached);
    return ended;
  }
  std::shared_ptr<zp::PeerNode> open(const std::shared_ptr<PeerLan>& lan) {
    // Blocks the test's thread until the runtime's threads have opened the node. A failure is
    // recorded and comes back as null, which SetUp then asserts on.
    auto n = base::spawn(rt_.executor(), lan->ensure_peer_runtime(), boost::asio::use_future).get();
    EXPECT_TRUE(n);
    return n ? *n : nullptr;
  }
  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look after the limit, for a condition that became true during the final sleep. With
    // a limit of zero this is the only look.
    return done();
  }

  Reply call(std::string name, std::string_view args) { return testing::invoke_and_wait(made_, std::move(name), args, 30s); }
  // The command started now, its reply later.
  std::future<Reply> call_later(std::string name, std::string args) {
    // The call blocks, so it gets a thread of its own. The future's destructor waits for that
    // thread, so a test that returns early still waits for the command to reply.
    return std::async(std::launch::async, [this, name = std::move(name), args = std::move(args)] { return call(name, args); });
  }
  Reply download(const std::string& item) { return call("download_original", R"({"id":")" + item + "\"}"); }
  Reply states(const std::string& ids_json) { return call("media_states", R"({"ids":)" + ids_json + "}"); }
  std::string state_of(const std::string& item) { return states("[\"" + item + "\"]").json; }

  // The description of an image original of these bytes (its digest: the real original's).
  // Each item has content of its own (B would take two alike as one item).
  zs::MediaDesc image_desc(const std::string& item) const {
    zs::MediaDesc desc;
    desc.kind = zs::MediaKind::Image;
    desc.size = kSize;
    // The hash comes from the item's id and not from its bytes, which keeps items with the same
    // original apart. It is the front part of the SHA-256, as long as the hash field.
    const auto own = base::sha256({std::span(reinterpret_cast<const std::uint8_t*>(item.data()), item.size())});
    std::copy(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(desc.hash.size()), desc.hash.begin());
    // The digest is that of original_, so a holder given other bytes serves a copy that fails the
    // check.
    desc.digest = std::vector<std::uint8_t>(digest_.begin(), digest_.end());
    return desc;
  }
  // The holder keeps `bytes` as the item's image under the original's description.
  void hold(const std::shared_ptr<PeerLan>& holder, const std::string& item, std::span<const std::uint8_t> bytes) {
    const auto desc = image_desc(item);
    const std::string rel = "blobs/" + item + ".png";
    write_bytes(holder->data_dir() / rel, bytes);
    auto store = holder->node()->store();
    // The item and its media description are written in one transaction, so no reader sees one
    // without the other. The size column says 600000 whatever the length of the bytes written
    // above.
    auto done = zorvane::store::StoreAccess::write(*store, [&](zs::sql::Transaction& tx) -> zs::StoreResult<void> {
      ZV_TRY(tx.conn().execute(
          "INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, origin, hash, "
          "device_id, blob_path, preview, norm_hash) VALUES (?1, 1, 1, 2, 4, ?2, 0, 0, ?3, 'd', ?4, '', ?5)",
          item, static_cast<std::int64_t>(kSize), zs::sql::Blob(std::string_view(item)), rel, zs::sql::Blob(desc.hash)));
      return tx.conn().execute("INSERT INTO peer_media (item_id, remote, desc) VALUES (?1, 0, ?2)", item,
                               json::to_json(desc).value());
    });
    // A fatal failure leaves just this helper; the calling test goes on.
    ASSERT_TRUE(done) << done.error().message();
  }
  // B learns of the item from A's announcement: its description, no original.
  void announce_to_b(const std::string& item) {
    zs::AddContent content;
    const auto desc = image_desc(item);
    content.media = desc;
    auto stored = zorvane::store::StoreAccess::write(*made_.store, [&](zs::sql::Transaction& tx) {
      // A's device id is given as the source, also where a test lets C hold the item: who
      // announced it does not decide who is asked.
      return zs::insert_peer_item(tx.conn(), *made_.store, "01HAAAAAAAAAAAAAAAAAAAAAAA", item, base::now_ms(), content, desc);
    });
    ASSERT_TRUE(stored && *stored);
  }
  std::optional<std::vector<std::uint8_t>> stored_on_b(const std::string& item) {
    // value() throws on a failed read, so a store error cannot pass for "no original here".
    return made_.store->read_item_blob(item).value();
  }
  fs::path partial(const std::string& item) const { return zp::peer_partial_path(dir_.path() / "b", item, digest_).value(); }
  // A noisy picture copied on A, so that its PNG spans several chunks: its id and stored PNG.
  std::pair<std::string, std::vector<std::uint8_t>> capture_image_on_a() {
    constexpr std::uint32_t kW = 600, kH = 400;
    // 600 x 400 pixels of four bytes are 960,000 bytes. Random bytes hardly compress, so the
    // encoded picture stays about that large.
    std::vector<std::uint8_t> rgba(std::size_t{kW} * kH * 4);
    // A fixed start value gives the same picture on each run. It must not be zero, since shifts
    // and xors of zero stay zero.
    std::uint64_t x = 88172645463325252ULL;
    for (auto& b : rgba) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<std::uint8_t>(x);
    }
    zs::ClipCapture clip;
    clip.kind = 2;
    clip.text = media::testing::encode(rgba, kW, kH);
    clip.captured_at = base::now_ms();
    auto a_store = na_->store();
    // Goes through the store's normal intake, unlike hold(), so the description and the
    // announcement to B come from the product's own code.
    auto captured = a_store->ingest_clip(clip, 0, true, a_store->settings());
    EXPECT_TRUE(captured && captured->item_id) << (captured ? "refused" : captured.error().message());
    // The checks above do not stop the function. The empty id tells the test, which asserts on it
    // before going further.
    if (!captured || !captured->item_id) return {};
    auto held = a_store->read_item_blob(*captured->item_id).value();
    // More than two full chunks means that at least three have to be fetched.
    EXPECT_TRUE(held && held->size() > 2 * zp::kBlobChunkBytes);
    return {*captured->item_id, held.value_or(std::vector<std::uint8_t>{})};
  }
  // Both of B's download permits: a download then registers and waits.
  std::pair<base::AsyncSemaphore::Permit, base::AsyncSemaphore::Permit> take_permits() {
    // Neither call waits. A permit that is not free comes back empty, so tests assert both before
    // relying on a blocked download.
    auto first = record_->permits().try_acquire();
    return {std::move(first), record_->permits().try_acquire()};
  }
  // The holders in the order B asks them (ascending device id).
  std::pair<std::shared_ptr<PeerLan>, std::shared_ptr<PeerLan>> in_asking_order() const {
    // Which of A and C comes first depends on the nodes' ids, so tests where the order matters
    // take it from here.
    return na_->roster()->self_id() < nc_->roster()->self_id() ? std::pair{a_, c_} : std::pair{c_, a_};
  }

  // Members are destroyed in reverse order: the nodes and runtimes go before rt_, and the folder
  // holding their data goes last.
  testing::TempDir dir_;
  base::Runtime rt_{2, 2};
  testing::CommandApp made_;
  std::shared_ptr<PeerLan> a_, b_, c_;
  std::shared_ptr<zp::PeerNode> na_, nb_, nc_;
  std::shared_ptr<zp::BlobDownloads> record_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::vector<std::uint8_t> original_;
  std::array<std::uint8_t, 32> digest_{};
};

// The reply of a command that succeeds without a value.
const Reply kNull{true, "null"};

}  // namespace

// Defined beside the dispatcher's tests.
void PrintTo(const Reply& r, std::ostream* os);

namespace {

TEST_F(MediaLanTest, AnOriginalIsFetchedFromTheGroupThroughTheCommand) {
  const std::string item = "01J0000000000000000000000P";
  hold(a_, item, original_);
  hold(c_, item, original_);
  announce_to_b(item);
  // The receiver exists before the download starts, so both its start and its end are seen.
  auto events = nb_->events();
  // The second id is unknown to B and is left out of the reply instead of being shown with an
  // empty state.
  EXPECT_EQ(states(R"([")" + item + R"(","01J00000000000000000000000"])"),
            (Reply{true, "{\"" + item + R"(":{"state":"thumbnailOnly"}})"}));
  EXPECT_EQ(download(item), kNull);
  EXPECT_EQ(stored_on_b(item), original_);
  // The partial file is gone once the original has been stored.
  EXPECT_FALSE(fs::exists(partial(item)));
  // Two holders have the item, yet there is one start and one end: the events belong to the
  // download, not to each member asked.
  EXPECT_EQ(media_events(events), (std::vector<std::string>{"started", "done 600000"}));
  EXPECT_EQ(state_of(item), "{}") << "the original is here";
  // Already stored: null at once, without events.
  EXPECT_EQ(download(item), kNull);
  EXPECT_TRUE(media_events(events).empty());
  EXPECT_EQ(call("cancel_download", R"({"id":")" + item + "\"}"), kNull) << "nothing runs: nothing changes";
}

TEST_F(MediaLanTest, AnImageCopiedOnAReachesBAsADescriptionAndItsOriginalOnRequest) {
  const auto [item, held] = capture_image_on_a();
  ASSERT_FALSE(item.empty());
  const std::string waiting = "{\"" + item + R"(":{"state":"thumbnailOnly"}})";
  // Before the announcement arrives B knows nothing of the item and the reply is "{}", so the
  // state is polled.
  ASSERT_TRUE(wait_until([&] { return state_of(item) == waiting; }, 20s)) << state_of(item);
  EXPECT_EQ(stored_on_b(item), std::nullopt);
  EXPECT_EQ(download(item), kNull);
  // Compared with the bytes A stored, not with the picture's raw pixels.
  EXPECT_EQ(stored_on_b(item), held);
  EXPECT_EQ(state_of(item), "{}");
}

// A list of two files copied on A reaches B over the group; once downloaded, pasting it on B
// names the files in B's own data folder, with A's bytes.
TEST_F(MediaLanTest, AFileSetCopiedOnAIsPastedOnBFromItsDataFolder) {
  auto a_store = na_->store();
  ASSERT_TRUE(a_store->update_settings(zs::SettingsPatch{.sync_files = true}).has_value());
  const fs::path copied = dir_.path() / "copied";
  const auto report = pattern(300'000, 3), notes = pattern(1'200, 4);
  write_bytes(copied / "report.txt", report);
  write_bytes(copied / "notes.md", notes);
  // A copied file list is captured as a JSON array of full paths.
  const std::string list = json::to_json(std::vector<std::string>{(copied / "report.txt").string(),
                                                                   (copied / "notes.md").string()}).value();
  zs::ClipCapture clip;
  clip.kind = 3;
  clip.text.assign(list.begin(), list.end());
  clip.captured_at = base::now_ms();
  auto captured = a_store->ingest_clip(clip, 0, true, a_store->settings());
  ASSERT_TRUE(captured && captured->item_id) << (captured ? "refused" : captured.error().message());
  const std::string item = *captured->item_id;
  // Waits for the item's row alone; the download command is what brings the files.
  ASSERT_TRUE(wait_until([&] {
    auto row = made_.store->get_item(item);
    return row && *row;
  }, 20s)) << "the item never reached B";
  EXPECT_EQ(download(item), kNull);

  const auto pasted = testing::pasted_file_paths(*made_.store, item);
  ASSERT_EQ(pasted.size(), 2U);
  const fs::path folder = dir_.path() / "b" / "files" / item;
  // A and B share one machine, so the copied folder is readable to B as well. Comparing the paths,
  // not just the bytes, shows that B names its own files.
  EXPECT_EQ(fs::path(pasted[0]), folder / "report.txt");
  EXPECT_EQ(fs::path(pasted[1]), folder / "notes.md");
  std::ifstream first(pasted[0], std::ios::binary), second(pasted[1], std::ios::binary);
  EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(first), {}), report);
  EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(second), {}), notes);
}

// In a group the cloud is not consulted: uploads that once failed for the account's quota give no
// storage-full hint.
TEST_F(MediaLanTest, MediaUsageInAGroupLeavesTheCloudOut) {
  testing::add_quota_failures(*made_.store, {"01J00000000000000000000001", "01J00000000000000000000002"});
  EXPECT_EQ(call("media_usage", "{}"), (Reply{true, R"({"blockedImages":0,"usage":null})"}));
}

TEST_F(MediaLanTest, HoldersThatFailTheDigestOrLackTheOriginal) {
  // The wrong copy must sit with the holder asked first. With the two swapped, the good copy would
  // be found at once and the fallback would not be exercised.
  const auto [first, second] = in_asking_order();
  // The first holder asked has other bytes under the digest: the second one is asked.
  const std::string asked_on = "01J0000000000000000000000A";
  hold(first, asked_on, pattern(kSize, 9));
  hold(second, asked_on, original_);
  // Every holder wrong.
  const std::string wrong = "01J0000000000000000000000W";
  hold(a_, wrong, pattern(kSize, 9));
  hold(c_, wrong, pattern(kSize, 10));
  // Nobody holds it.
  const std::string nowhere = "01J0000000000000000000000N";
  // An interrupted fetch: B kept the first half; the holders' first half is wrong, so only a
  // request for the rest gives the original.
  const std::string resumed = "01J0000000000000000000000R";
  std::vector<std::uint8_t> served = original_;
  // Bytes 0 to 299,999 are zeroed on both holders, so a fetch from the start fails the digest. B's
  // kept 300,000 bytes followed by the holder's last 300,000 match it.
  std::fill(served.begin(), served.begin() + 300'000, 0);
  hold(a_, resumed, served);
  hold(c_, resumed, served);
  for (const auto& item : {asked_on, wrong, nowhere, resumed}) announce_to_b(item);
  write_bytes(partial(resumed), std::span(original_).first(300'000));

  struct Case {
    std::string item;
    Reply reply;
    std::string state_after;
    bool stored;
  };
  const std::vector<Case> cases{
      {asked_on, kNull, "{}", true},
      {wrong, {false, R"({"code":"integrity","message":"media integrity check failed"})"},
       "{\"" + wrong + R"(":{"state":"failed"}})", false},
      {nowhere, {false, R"({"code":"network","message":"no device holding the original is online"})"},
       "{\"" + nowhere + R"(":{"state":"failed","reason":"peers_offline"}})", false},
      {resumed, kNull, "{}", true},
  };
  // Each case has an item of its own, so a failure left behind by one does not show in the state
  // of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(download(c.item), c.reply);
    // The state outlives the command: a failed digest reads "failed" without a reason, while an
    // item nobody could serve adds "peers_offline".
    EXPECT_EQ(state_of(c.item), c.state_after);
    EXPECT_EQ(stored_on_b(c.item).has_value(), c.stored);
    if (c.stored) {
      EXPECT_EQ(stored_on_b(c.item), original_);
    }
  }
  // The file is still there but empty, so the next attempt does not resume on bytes that failed
  // the digest. file_size throws if the file is missing.
  EXPECT_EQ(fs::file_size(partial(wrong)), 0U) << "emptied for the next attempt";
}

TEST_F(MediaLanTest, EachDownloadIsLoggedAndShownOnTheTrayFromStartToEnd) {
  const auto order = in_asking_order();
  const std::shared_ptr<PeerLan> first = order.first;
  const std::shared_ptr<PeerLan> second = order.second;
  // The log names members by their short id, so the expected lines are built from the nodes' ids
  // in asking order.
  const std::string first_asked = short_device_id(id_of(*first->node()));
  const std::string last_asked = short_device_id(id_of(*second->node()));
  struct Case {
    const char* name;
    std::string item;
    bool automatic;
    std::function<void(const std::string&)> arrange;
    std::string result;  // "ok" or the error's text
    std::string end;     // the second line after "... download of <item> "
  };
  const std::vector<Case> cases = {
      {"asked for, from the first holder", "01J0000000000000000000000D", false,
       [&](const std::string& item) { hold(first, item, original_); }, "ok",
       "done (600000 bytes from " + first_asked + " in N ms)"},
      {"asked for, already whole here: nobody asked", "01J0000000000000000000000H", false,
       [&](const std::string& item) { write_bytes(partial(item), original_); }, "ok",
       "done (600000 bytes from - in N ms)"},
      {"asked for, every copy wrong", "01J0000000000000000000000F", false,
       [&](const std::string& item) {
         // With both copies wrong B goes through both holders, and the failure line names the last
         // one asked.
         hold(a_, item, pattern(kSize, 9));
         hold(c_, item, pattern(kSize, 10));
       },
       "media integrity check failed", "failed (last asked " + last_asked + "): media integrity check failed"},
      {"automatic, from the second holder", "01J0000000000000000000000T", true,
       [&](const std::string& item) { hold(second, item, original_); }, "ok",
       "done (600000 bytes from " + last_asked + " in N ms)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies and partial files are in place before B learns of the item, so the download finds
    // them from its first attempt.
    c.arrange(c.item);
    announce_to_b(c.item);
    std::string result;
    if (c.automatic) {
      auto ended = download_automatically(c.item);
      ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
      result = ended.get();
    } else {
      const Reply r = download(c.item);
      // A refused command gives its whole JSON error, the automatic run just the text. That is why
      // a failure is searched for the text below and not compared with it.
      result = r.ok ? "ok" : r.json;
    }
    if (c.result == "ok") {
      EXPECT_EQ(result, "ok");
    } else {
      EXPECT_NE(result.find(c.result), std::string::npos) << result;
    }
    const std::string head = std::string("INFO peer media: ") + (c.automatic ? "automatic" : "manual") +
                             " download of " + c.item + " ";
    // The log and tray calls may come after the reply, so seen_of() waits for both ends before the
    // comparison.
    const auto [lines, tray] = seen_of(c.item);
    EXPECT_EQ(lines, (std::vector<std::string>{head + "started (600000 bytes)", head + c.end}));
    EXPECT_EQ(tray, (std::vector<std::string>{c.item + " +", c.item + " -"}));
  }
}

TEST_F(MediaLanTest, StatesWhileWaitingASecondRequestAndTheCancel) {
  const std::string item = "01J0000000000000000000000P";
  hold(a_, item, original_);
  announce_to_b(item);
  // Both download permits taken: the download registers, then waits.
  auto [p1, p2] = take_permits();
  ASSERT_TRUE(p1 && p2);
  auto first = call_later("download_original", R"({"id":")" + item + "\"}");
  const std::string downloading = "{\"" + item + R"(":{"state":"downloading","bytesDone":0,"bytesTotal":600000}})";
  // The total is known from the description before a byte has arrived, so a download waiting for
  // its permit already shows 600000.
  EXPECT_TRUE(wait_until([&] { return state_of(item) == downloading; }, 10s)) << state_of(item);
  // The refused request must leave the first one's table entry alone. The cancel below shows that
  // it did, because it still finds the first token.
  EXPECT_EQ(download(item), (Reply{false, R"({"code":"in_progress","message":"download already in progress"})"}));
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the first is unaffected";
  EXPECT_EQ(call("cancel_download", R"({"id":")" + item + "\"}"), kNull);
  // Both permits are still held here, so the download is ended while it waits for one.
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get(), (Reply{false, R"({"code":"cancelled","message":"download cancelled"})"}));
  // A cancel is not a failure: the item is back to its state before the request.
  EXPECT_EQ(state_of(item), "{\"" + item + R"(":{"state":"thumbnailOnly"}})");
  // Released after the cancel has been checked. Earlier, the download could have finished before
  // the cancel reached it.
  p1.reset();
  p2.reset();
  EXPECT_EQ(download(item), kNull) << "a cancelled item can be asked for again";
  EXPECT_EQ(stored_on_b(item), original_);
}

TEST_F(MediaLanTest, ARequestWaitsForTheAutomaticDownloadOfTheSameItem) {
  const std::string item = "01J0000000000000000000000P";
  hold(a_, item, original_);
  announce_to_b(item);
  auto [p1, p2] = take_permits();
  ASSERT_TRUE(p1 && p2);
  const auto automatic = [&] {
    auto run = [](std::shared_ptr<zp::BlobDownloads> d, std::string id, std::shared_ptr<std::promise<std::string>> out)
        -> base::Task<void> {
      auto r = co_await zp::download_item_media(d, id, d->media().cancel(), true);
      out->set_value(r ? "ok" : r.error().message());
    };
    auto out = std::make_shared<std::promise<std::string>>();
    auto ended = out->get_future();
    base::spawn(nb_->executor(), run(record_, item, out), boost::asio::detached);
    return ended;
  };
  const std::string downloading = "{\"" + item + R"(":{"state":"downloading","bytesDone":0,"bytesTotal":600000}})";

  // A cancel while the request waits ends it at once, and the automatic download with it.
  auto first_auto = automatic();
  // The automatic download must be registered first. Otherwise the request could start the
  // download itself and have nothing to wait for.
  ASSERT_TRUE(wait_until([&] { return state_of(item) == downloading; }, 10s));
  auto waiting = call_later("download_original", R"({"id":")" + item + "\"}");
  // 300 ms cover about three polls of 100 ms, so the request has looked at the busy item more than
  // once and gone on waiting.
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "it waits for the other download";
  // One command ends both: the request through its token in the table, the automatic download
  // through the node.
  EXPECT_EQ(call("cancel_download", R"({"id":")" + item + "\"}"), kNull);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), (Reply{false, R"({"code":"cancelled","message":"download cancelled"})"}));
  ASSERT_EQ(first_auto.wait_for(5s), std::future_status::ready);
  // The task reports the error's plain text, while the command wraps the same text in JSON with a
  // code.
  EXPECT_EQ(first_auto.get(), "download cancelled");

  // Once the automatic download has stored the original, the request ends with null, fetching
  // nothing itself.
  auto events = nb_->events();
  auto second_auto = automatic();
  ASSERT_TRUE(wait_until([&] { return state_of(item) == downloading; }, 10s));
  waiting = call_later("download_original", R"({"id":")" + item + "\"}");
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  // With the permits back the automatic download runs to its end. The waiting request then sees
  // the item free, tries again and finds the original stored.
  p1.reset();
  p2.reset();
  ASSERT_EQ(second_auto.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second_auto.get(), "ok");
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), kNull);
  EXPECT_EQ(stored_on_b(item), original_);
  // A fetch by the request itself would add a "started" without "auto".
  EXPECT_EQ(media_events(events), (std::vector<std::string>{"started auto", "done 600000"}));
}

TEST_F(MediaLanTest, WhileLanSyncIsPausedNoMemberIsAsked) {
  const std::string item = "01J0000000000000000000000P";
  hold(a_, item, original_);
  announce_to_b(item);
  // A still holds the original and the link was up, so the pause alone makes the answer "network".
  nb_->set_sync_paused(true);
  EXPECT_EQ(download(item), (Reply{false, R"({"code":"network","message":"no device holding the original is online"})"}));
  EXPECT_EQ(stored_on_b(item), std::nullopt);
  nb_->set_sync_paused(false);
}

TEST_F(MediaLanTest, AnImageCopiedOnAWithinBsLimitIsFetchedByItself) {
  zs::SettingsPatch patch;
  // Set before the picture is copied on A, so the limit already applies when the announcement
  // arrives.
  patch.auto_download_mb = std::optional<std::uint32_t>(1);
  ASSERT_TRUE(made_.store->update_settings(patch));
  const auto [item, held] = capture_image_on_a();
  ASSERT_FALSE(item.empty());
  // The item is unknown on B until A's announcement arrives.
  const auto arrived = [&] {
    // A failed read or a missing original just means another poll; an empty optional does not
    // equal the held bytes.
    auto blob = made_.store->read_item_blob(item);
    return blob && *blob == held;
  };
  // No download command is sent in this test, so the original can only come from B's automatic
  // download.
  EXPECT_TRUE(wait_until(arrived, 20s));
  EXPECT_EQ(state_of(item), "{}");
}

TEST_F(MediaLanTest, TheGroupFetchesRecentOriginalsWithinTheLimitByItself) {
  const std::string item = "01J0000000000000000000000P";
  hold(a_, item, original_);
  zs::SettingsPatch patch;
  // The original's 600,000 bytes are below a limit of 1 MB.
  patch.auto_download_mb = std::optional<std::uint32_t>(1);
  ASSERT_TRUE(made_.store->update_settings(patch));
  announce_to_b(item);
  zs::testing::advance_change_watch(*made_.store);  // as the item's arrival from a peer does
  // stored_on_b() gives an empty optional until the original is there, which compares unequal to
  // the expected bytes.
  EXPECT_TRUE(wait_until([&] { return stored_on_b(item) == original_; }, 10s));
}

TEST_F(MediaLanTest, AFileSetWhoseFolderIsMissingIsUnavailable) {
  const std::string item = "01J0000000000000000000000F";
  zs::MediaDesc set;
  set.kind = zs::MediaKind::File;
  set.size = 5;
  set.hash.fill(0x77);
  set.entries = {{"a.txt", 5, false, false}};
  set.digest = std::vector<std::uint8_t>(32, 1);
  // Written directly on B: the row points at a folder under "files/" that the test does not
  // create, and remote is 1 where hold() writes 0.
  auto w = zorvane::store::StoreAccess::write(*made_.store, [&](zs::sql::Transaction& tx) -> zs::StoreResult<void> {
    ZV_TRY(tx.conn().execute(
        "INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, origin, hash, device_id, "
        "blob_path, preview, norm_hash) VALUES (?1, 1, 1, 3, 5, 5, 0, 0, x'01', 'd', ?2, 'a.txt', ?3)",
        item, "files/" + item, zs::sql::Blob(set.hash)));
    return tx.conn().execute("INSERT INTO peer_media (item_id, remote, desc) VALUES (?1, 1, ?2)", item,
                             json::to_json(set).value());
  });
  ASSERT_TRUE(w) << w.error().message();
  // "failed" without a reason: the peers are online, so "peers_offline" would be the wrong answer.
  EXPECT_EQ(state_of(item), "{\"" + item + R"(":{"state":"failed"}})");
  // The code is "unavailable", not "network", which keeps this case apart from one where no holder
  // is online.
  EXPECT_EQ(download(item), (Reply{false, R"({"code":"unavailable","message":"original unavailable"})"}));
}

TEST(BlobFetchErrorCode, FileAndStoreFailuresAreLocalWithTheirOwnText) {
  using E = zp::PeerDownloadError;
  // A save failure gets "could not store the original: " before its text and a store failure keeps
  // its own message. Both carry the code "local", so the message is what tells them apart.
  const struct {
    E error;
    CommandError want;
  } cases[] = {
      {E::save("No space left on device"),
       CommandError::direct("local", "could not store the original: No space left on device")},
      {E::from_store(zs::StoreError::invalid_argument("peer sync is paused")),
       CommandError::direct("local", zs::StoreError::invalid_argument("peer sync is paused").message())},
      {E::of(E::Kind::Offline), CommandError::direct("network", "no device holding the original is online")},
  };
  for (const auto& c : cases) EXPECT_EQ(blob_fetch_error_code(c.error), c.want) << c.want.message;
}

}  // namespace
}  // namespace zorvane::desktop::ipc
