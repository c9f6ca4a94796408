/*
 * Runs real nodes, stores and loopback connections in one process to check how an original travels
 * from the devices holding it to the one that lacks it. A fixture builds a group of three: a and c
 * accept links and serve blobs, b knows the item by description alone and downloads it. Tests
 * plant bytes on the holders, connect b, start a download and compare the stored result, the
 * events and the state left behind. One io_context, driven by hand from the test thread, moves the
 * network side, while a shared pool of two threads does the file and store work. The last test
 * stands outside the fixture and makes a single attempt against a file that refuses writes.
 */
#include "core/peer/media/blob_fetch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>

#include <boost/asio/strand.hpp>

#include "base/async.hpp"
#include "base/expected_macros.hpp"
#include "core/peer/media/auto_download.hpp"
#include "core/peer/media/store_blob_service.hpp"
#include "core/peer/session.hpp"
#include "core/store/lan/peer_media.hpp"
#include "core/store/test_support.hpp"
#include "core/store/testing/raw_db.hpp"
#include "core/store/lan/internal/peer_media.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "crypto/media.hpp"
#include "platform/memory/memory_credential_store.hpp"

namespace zp = zorvane::peer;
namespace zs = zorvane::store;
namespace zu = zorvane::base;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr const char* kItem = "01J0000000000000000000000P";
// Two full chunks make 524,288 bytes, so the third carries 75,712 and the loop has to handle a
// short final chunk.
constexpr std::size_t kSize = 600'000;  // three chunks: 256 KiB, 256 KiB and the rest

// Byte i is (i * 7 + seed) mod 256, so seed 1 gives 1, 8, 15 and so on. Two seeds below 256 that
// differ give buffers that differ at every position, which makes a wrong original wrong in each of
// its chunks.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 7 + seed) & 0xff);
  return v;
}

void write_file(const fs::path& p, std::span<const std::uint8_t> bytes) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the bytes are out of its
  // buffer before a node opens the file.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The download events received so far: "started N", "done N" or "failed <text>".
std::vector<std::string> media_events(zp::PeerEvents::Receiver& events) {
  std::vector<std::string> out;
  // Takes what is queued and does not wait, so a test reads the events after the download has
  // ended. A second call on the same receiver returns just what came in between.
  for (auto e = events.try_recv(); e; e = events.try_recv()) {
    const auto* d = std::get_if<zp::MediaDownload>(&*e);
    if (!d) continue;
    if (const auto* s = std::get_if<zp::MediaDownload::Started>(&d->what)) out.push_back("started " + std::to_string(s->size));
    if (const auto* s = std::get_if<zp::MediaDownload::Done>(&d->what)) out.push_back("done " + std::to_string(s->size));
    if (const auto* s = std::get_if<zp::MediaDownload::Failed>(&d->what)) out.push_back("failed " + s->error);
  }
  return out;
}

// One device of the group, with a data folder, credentials, store and node of its own, so that
// devices share nothing but the io_context, the pool and the network.
struct Node {
  Node(asio::io_context& io, zu::BlockingPool& pool, std::string device_id) {
    store = zs::testing::open_test_store(dir.path(), zs::testing::test_device(std::move(device_id)));
    zp::LinkConfig cfg;
    cfg.grace_window = 2s;
    // The fetch passes this window to each receive, so a holder that goes silent costs a test
    // about two seconds.
    cfg.activity_window = 2s;
    node = zp::PeerNode::open(io.get_executor(), pool, store, secrets, cfg).value();
  }
  // Declared first and so destroyed last: the folder has to outlive the store and the node that
  // work in it.
  zs::testing::TempDir dir;
  zorvane::platform::MemoryCredentialStore secrets;
  std::shared_ptr<zs::Store> store;
  std::shared_ptr<zp::PeerNode> node;
  std::shared_ptr<tcp::acceptor> acceptor;
};

// Device b fetches the original of one image from a and c, each of which serves the bytes it is
// given under the digest of the real original.
class BlobFetch : public ::testing::Test {
 public:
  // The order matters: a adds both members before it exports its roster versions, so b and c join
  // with a roster that already lists the whole group.
  void SetUp() override {
    ASSERT_TRUE(a.node->create_group());
    ASSERT_TRUE(a.node->add_member(b.node->roster()->identity().cert, "b", "linux"));
    ASSERT_TRUE(a.node->add_member(c.node->roster()->identity().cert, "c", "linux"));
    ASSERT_TRUE(b.node->roster()->join(a.node->signed_roster_versions()));
    ASSERT_TRUE(c.node->roster()->join(a.node->signed_roster_versions()));
    original = pattern(kSize, 1);
    digest = zu::sha256({original});
    desc.kind = zs::MediaKind::Image;
    desc.size = kSize;
    // An arbitrary fill that stands apart from the digest. `hold` writes the same value into the
    // holders' item rows.
    desc.hash.fill(0x42);
    desc.digest = std::vector<std::uint8_t>(digest.begin(), digest.end());
    for (Node* h : {&a, &c}) {
      // Port 0 lets the system pick a free port, so the real number is read back from the acceptor
      // before the links are told of it.
      h->acceptor = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      h->node->links()->set_listen_port(h->acceptor->local_endpoint().port());
      h->node->links()->set_blob_service(std::make_shared<zp::StoreBlobService>(h->store));
      zu::spawn(io, zp::accept_loop(h->node, pool, h->acceptor), asio::detached);
    }
    zs::AddContent content;
    content.media = desc;
    // Gives b the item's description without its bytes, the state from which a download starts.
    // The check below looks at both levels: the write went through and the insert reported true.
    auto stored = zorvane::store::StoreAccess::write(*b.store, [&](zs::sql::Transaction& tx) {
      return zs::insert_peer_item(tx.conn(), *b.store, "01HAAAAAAAAAAAAAAAAAAAAAAA", kItem, zu::now_ms(), content, desc);
    });
    ASSERT_TRUE(stored && *stored);
    // Built directly and not through `start_blob_service`, so no automatic task runs unless a test
    // starts one. Such a test then has a second record with permits of its own, though both share
    // b's media state.
    downloads = std::make_shared<zp::BlobDownloads>(b.node, pool);
  }
  // All nodes are stopped first, then the loop runs a little longer: the detached coroutines hold
  // pointers into the fixture and need to unwind while it still exists.
  void TearDown() override {
    for (Node* n : {&a, &b, &c}) n->node->stop();
    run_for(300ms);
  }
  void run_for(zp::Clock::duration d) {
    // An io_context that has run out of work stays stopped, and a later run returns at once unless
    // it is restarted.
    io.restart();
    io.run_for(d);
  }
  // Tests `done` between slices of 20 ms, on the thread that runs the handlers, so no handler of
  // `io` runs during the check. The last call after the limit catches a condition that came true
  // in the final slice.
  bool run_until(const std::function<bool()>& done, zp::Clock::duration limit) {
    const auto until = zp::Clock::now() + limit;
    while (zp::Clock::now() < until) {
      if (done()) return true;
      run_for(20ms);
    }
    return done();
  }

  // The holder keeps `bytes` as the image's blob, described with the original's digest and size.
  void hold(Node& h, std::span<const std::uint8_t> bytes) {
    // Relative to the holder's data folder: the file is written under it and the row stores the
    // same string as its blob path.
    const std::string rel = std::string("blobs/") + kItem + ".png";
    write_file(h.dir.path() / rel, bytes);
    auto conn = zorvane::store::StoreAccess::write(*h.store, [&](zs::sql::Transaction& tx) -> zs::StoreResult<void> {
      // The size column and the description speak of the true original even when `bytes` are
      // something else. Wrong bytes of equal length therefore pass the size comparison and fail at
      // the digest, after the whole transfer.
      ZV_TRY(tx.conn().execute(
          "INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, origin, hash, "
          "device_id, blob_path, preview, norm_hash) VALUES (?1, 1, 1, 2, 4, ?2, 0, 0, ?3, 'd', ?4, '', ?5)",
          kItem, static_cast<std::int64_t>(kSize), zs::sql::Blob(std::string_view("held")), rel,
          zs::sql::Blob(desc.hash)));
      return tx.conn().execute("INSERT INTO peer_media (item_id, remote, desc) VALUES (?1, 0, ?2)", kItem,
                               zorvane::json::to_json(desc).value());
    });
    ASSERT_TRUE(conn) << conn.error().message();
  }
  // The holders in the order b asks them (ascending device id).
  std::pair<Node*, Node*> in_asking_order() {
    // Compared at run time, because the group's device ids come from the roster and the order of
    // the fixture's names says nothing about them.
    return a.node->roster()->self_id() < c.node->roster()->self_id() ? std::pair{&a, &c} : std::pair{&c, &a};
  }
  void connect_both() {
    for (Node* h : {&a, &c}) {
      // The lambda captures nothing and takes its pointers as parameters. A coroutine's parameters
      // are kept in its frame, while captures would live in the lambda object, which is gone when
      // this loop pass ends.
      auto dial = [](BlobFetch* t, Node* h) -> zu::Task<void> {
        (void)co_await zp::dial_member_session(t->b.node, t->pool, h->acceptor->local_endpoint(),
                                               h->node->roster()->self_id());
      };
      zu::spawn(io, dial(this, h), asio::detached);
    }
    // Both sessions must be up before a download starts, since it takes its list of members once
    // and does not look for later arrivals.
    ASSERT_TRUE(run_until([&] { return b.node->media()->snapshot_locked_map().size() == 2; }, 10s));
  }
  // Runs b's download to its end: "ok" or the error's text.
  std::string download(std::string item = kItem) {
    std::optional<std::string> out;
    auto run = [](BlobFetch* t, std::optional<std::string>* out, std::string item) -> zu::Task<void> {
      // Manual, so the check for free disk space is skipped. Each call has a fresh token, so a
      // test cancels through the node.
      auto r = co_await zp::download_item_media(t->downloads, item, zu::CancelToken(), false);
      *out = r ? "ok" : r.error().message();
    };
    zu::spawn(io, run(this, &out, std::move(item)), asio::detached);
    EXPECT_TRUE(run_until([&] { return out.has_value(); }, 20s));
    return out.value_or("did not end");
  }
  // Uses the function the download itself uses, so a file planted here is the one it resumes from.
  // The digest is part of the input: another original for the same item is not meant by this path.
  fs::path partial() const { return zp::peer_partial_path(b.dir.path(), kItem, digest).value(); }
  std::optional<std::vector<std::uint8_t>> stored_on_b() { return b.store->read_item_blob(kItem).value(); }

  // Members are destroyed in reverse order, so the nodes with their sockets go before the pool,
  // and the pool before the io_context. Keep these two ahead of the nodes.
  asio::io_context io;
  zu::BlockingPool pool{2};
  Node a{io, pool, "01HAAAAAAAAAAAAAAAAAAAAAAA"};
  Node b{io, pool, "01HBBBBBBBBBBBBBBBBBBBBBBB"};
  Node c{io, pool, "01HCCCCCCCCCCCCCCCCCCCCCCC"};
  std::vector<std::uint8_t> original;
  std::array<std::uint8_t, 32> digest{};
  zs::MediaDesc desc;
  std::shared_ptr<zp::BlobDownloads> downloads;
};

TEST_F(BlobFetch, FetchesTheOriginalInChunksAndStoresIt) {
  hold(a, original);
  hold(c, original);
  connect_both();
  // Subscribed before the download begins, so that the Started event is among those received.
  auto events = b.node->events();
  EXPECT_EQ(download(), "ok");
  EXPECT_EQ(stored_on_b(), original);
  EXPECT_EQ(media_events(events), (std::vector<std::string>{"started 600000", "done 600000"}));
  EXPECT_FALSE(fs::exists(partial())) << "the store took the verified file";
  // A success leaves no note, so the guard's destructor just erases the entry. That happens before
  // `download` returns, because the guard belongs to the inner coroutine.
  auto lock = b.node->media()->lock_peer_state();
  EXPECT_TRUE(b.node->media()->download_states(lock).empty());
}

TEST_F(BlobFetch, ResumesFromThePartialFile) {
  // The holders' first 300,000 bytes are wrong: only a fetch from the partial file's end succeeds.
  std::vector<std::uint8_t> served = original;
  std::fill(served.begin(), served.begin() + 300'000, 0);
  hold(a, served);
  hold(c, served);
  // The request then carries offset 300,000. At 256 KiB a chunk, the remaining 300,000 bytes
  // arrive as 262,144 and 37,856.
  write_file(partial(), std::span(original).first(300'000));
  connect_both();
  EXPECT_EQ(download(), "ok");
  EXPECT_EQ(stored_on_b(), original);
}

TEST_F(BlobFetch, AHolderWithAnotherOriginalMakesTheNextOneAsked) {
  auto [first, second] = in_asking_order();
  // Right size, wrong content: the first attempt ends as Complete and the digest check rejects it.
  // The partial file is then dropped, and the second holder is asked from offset 0, so that no
  // wrong byte survives.
  hold(*first, pattern(kSize, 9));
  hold(*second, original);
  connect_both();
  EXPECT_EQ(download(), "ok");
  EXPECT_EQ(stored_on_b(), original);
}

TEST_F(BlobFetch, EveryHolderWrongFailsTheIntegrityCheck) {
  hold(a, pattern(kSize, 9));
  hold(c, pattern(kSize, 10));
  connect_both();
  auto events = b.node->events();
  // With both members used up, the remembered digest failure decides the error. Without it the
  // result would be the offline text of the next test but one.
  EXPECT_EQ(download(), "media integrity check failed");
  EXPECT_EQ(media_events(events),
            (std::vector<std::string>{"started 600000", "failed media integrity check failed"}));
  EXPECT_EQ(stored_on_b(), std::nullopt);
  ASSERT_TRUE(fs::exists(partial()));
  EXPECT_EQ(fs::file_size(partial()), 0U) << "the partial file is left empty for the next attempt";
  auto lock = b.node->media()->lock_peer_state();
  const auto& states = b.node->media()->download_states(lock);
  // Unlike a success, this way out sets a note on the guard, which replaces the Downloading entry
  // with the failed state.
  ASSERT_EQ(states.count(kItem), 1U);
  const auto* failed = std::get_if<zp::DownloadState::Failed>(&states.at(kItem).v);
  ASSERT_NE(failed, nullptr);
  // The state keeps this short word, while the event above carries the error's full message.
  EXPECT_EQ(failed->text, "integrity");
}

TEST_F(BlobFetch, NoHolderOnlineAndUnknownItems) {
  // a holds the original but no session is opened, so b's list of members is empty and the
  // download ends as offline.
  hold(a, original);
  struct Seen {
    std::atomic<int> changes{0};
    std::atomic<bool> carried_top{false};
  };
  auto seen = std::make_shared<Seen>();  // outlives the test body: the store may still emit
  // The guard posts its announcement to the pool, so this listener can run on a pool thread, hence
  // the atomics.
  b.store->add_settings_listener([seen](zs::StoreEvent e) {
    if (const auto* c = std::get_if<zs::ItemsChanged>(&e)) {
      ++seen->changes;
      seen->carried_top = c->top_id == std::optional<std::string>(kItem);
    }
  });
  EXPECT_EQ(download(), "no device holding the original is online");
  EXPECT_TRUE(run_until([&] { return seen->changes.load() > 0; }, 5s)) << "the pages hear of the new state";
  // The announcement names the store's latest item, and b has just this one.
  EXPECT_TRUE(seen->carried_top.load());
  // A complete partial file is checked and stored without anyone being asked.
  write_file(partial(), original);
  // The Unavailable state left by the first try does not block a new one, as only an entry in
  // progress does. The partial file already holds all 600,000 bytes, so the loop over members is
  // skipped and the digest check comes next.
  EXPECT_EQ(download(), "ok");
  EXPECT_EQ(stored_on_b(), original);
  std::optional<std::string> out;
  auto run = [](BlobFetch* t, std::optional<std::string>* out) -> zu::Task<void> {
    // An id that b's store does not know and that has the shape of a path. It is refused before
    // the download is registered, so no state entry and no partial file come of it.
    auto r = co_await zp::download_item_media(t->downloads, "../../escape", zu::CancelToken(), false);
    *out = r ? "ok" : r.error().message();
  };
  zu::spawn(io, run(this, &out), asio::detached);
  ASSERT_TRUE(run_until([&] { return out.has_value(); }, 5s));
  EXPECT_EQ(*out, "original unavailable");
}

TEST_F(BlobFetch, AutomaticDownloadsStayWithinTheLimit) {
  hold(a, original);
  hold(c, original);
  connect_both();
  // The result has to be kept: the task has a weak reference and ends once the record is gone. The
  // automatic download runs on this record, not on the fixture's.
  auto started = zp::start_blob_service(io.get_executor(), b.node, pool);
  // No limit set: nothing is fetched, however often the store changes.
  run_for(300ms);
  zs::testing::advance_change_watch(*b.store);
  run_for(300ms);
  EXPECT_EQ(stored_on_b(), std::nullopt);
  zs::SettingsPatch patch;
  // A limit of 1 is enough to let the 600,000-byte original through.
  patch.auto_download_mb = std::optional<std::uint32_t>(1);
  ASSERT_TRUE(b.store->update_settings(patch));
  // A store change suffices here, without a member coming online: the earlier queries returned no
  // candidate, so the item was not marked as tried.
  zs::testing::advance_change_watch(*b.store);  // as the next item from a peer does
  EXPECT_TRUE(run_until([&] { return stored_on_b() == original; }, 10s));
}

TEST_F(BlobFetch, ASecondDownloadAndACancelWhileWaitingForAPermit) {
  hold(a, original);
  connect_both();
  // Both permits taken: the download registers, then waits.
  auto p1 = downloads->permits().try_acquire();
  auto p2 = downloads->permits().try_acquire();
  ASSERT_TRUE(p1 && p2);
  std::optional<std::string> first;
  auto run = [](BlobFetch* t, std::optional<std::string>* out) -> zu::Task<void> {
    auto r = co_await zp::download_item_media(t->downloads, kItem, zu::CancelToken(), false);
    *out = r ? "ok" : r.error().message();
  };
  zu::spawn(io, run(this, &first), asio::detached);
  run_for(200ms);
  EXPECT_FALSE(first);
  // Subscribed after the first download has sent its Started event, so whatever arrives from here
  // on would belong to the second.
  auto events = b.node->events();
  // Refused because of the Downloading entry, which the first download wrote before it began to
  // wait. The second one never reaches the permits.
  EXPECT_EQ(download(), "download already in progress");
  EXPECT_TRUE(media_events(events).empty()) << "a download refused before it started reports nothing";
  b.node->cancel_item_download(kItem);
  ASSERT_TRUE(run_until([&] { return first.has_value(); }, 5s));
  EXPECT_EQ(*first, "download cancelled");
  // The path is claimed and the partial file opened after the permit is granted.
  EXPECT_FALSE(fs::exists(partial())) << "nothing was opened";
  auto lock = b.node->media()->lock_peer_state();
  // The refused download returned before it built a guard, so it left the first one's entry alone.
  // The first one's guard erased that entry on cancellation, with no note to put in its place.
  EXPECT_TRUE(b.node->media()->download_states(lock).empty());
}

TEST_F(BlobFetch, AnOfflineAutomaticDownloadIsRetriedWhenAMemberComesOnline) {
  hold(a, original);
  hold(c, original);
  zs::SettingsPatch patch;
  patch.auto_download_mb = std::optional<std::uint32_t>(1);
  // Set before the task starts, so that its first query already yields the item and the attempt
  // fails for want of members.
  ASSERT_TRUE(b.store->update_settings(patch));
  auto started = zp::start_blob_service(io.get_executor(), b.node, pool);
  const auto offline = [&] {
    auto lock = b.node->media()->lock_peer_state();
    const auto& states = b.node->media()->download_states(lock);
    const auto it = states.find(kItem);
    return it != states.end() && std::holds_alternative<zp::DownloadState::Unavailable>(it->second.v);
  };
  ASSERT_TRUE(run_until(offline, 5s)) << "no member online yet";
  // Store changes alone do not retry an item already tried.
  zs::testing::advance_change_watch(*b.store);
  run_for(300ms);
  // The change woke the task, but the id is still in its tried set, so the query passes over it
  // and the state stays as it was.
  EXPECT_TRUE(offline());
  // The media state's signal empties the tried set. The retry may begin with one member connected,
  // and that is enough, as both hold the right bytes.
  connect_both();
  EXPECT_TRUE(run_until([&] { return stored_on_b() == original; }, 10s));
}

TEST_F(BlobFetch, AFileSetArrivesAcrossFileBoundariesAndIsLaidOut) {
  const std::string id = "01J0000000000000000000000F";
  // Together 300,005 bytes. The first chunk of 262,144 ends inside a.txt, and the second has
  // 37,861: the last 37,856 of a.txt and all 5 of b.txt. The boundary between the files thus falls
  // within a chunk.
  const auto first = pattern(300'000, 3), second = pattern(5, 4);
  std::vector<std::uint8_t> contents = first;
  contents.insert(contents.end(), second.begin(), second.end());
  zs::MediaDesc set;
  set.kind = zs::MediaKind::File;
  set.size = contents.size();
  set.hash.fill(0x77);
  set.entries = {{"a.txt", first.size(), false, false}, {"b.txt", second.size(), false, false}};
  // A set's digest is not the plain hash of its bytes: it combines the list of entries with the
  // SHA-256 of the joined contents. An image's digest in this fixture is the plain SHA-256.
  const auto listed = zorvane::crypto::hash_file_entries(zs::to_file_entries(set.entries), zu::sha256({contents})).value();
  set.digest = std::vector<std::uint8_t>(listed.begin(), listed.end());
  // a holds the set in its files folder; b knows it from a's description.
  write_file(a.dir.path() / "files" / id / "a.txt", first);
  write_file(a.dir.path() / "files" / id / "b.txt", second);
  auto held = zorvane::store::StoreAccess::write(*a.store, [&](zs::sql::Transaction& tx) -> zs::StoreResult<void> {
    // For a set the blob path names the folder that holds the files, not a single file.
    ZV_TRY(tx.conn().execute(
        "INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, origin, hash, device_id, "
        "blob_path, preview, norm_hash) VALUES (?1, 1, 1, 3, 5, ?2, 0, 0, ?3, 'd', ?4, 'a.txt', ?5)",
        id, static_cast<std::int64_t>(set.size), zs::sql::Blob(std::string_view("set")), "files/" + id,
        zs::sql::Blob(set.hash)));
    return tx.conn().execute("INSERT INTO peer_media (item_id, remote, desc) VALUES (?1, 0, ?2)", id,
                             zorvane::json::to_json(set).value());
  });
  ASSERT_TRUE(held) << held.error().message();
  zs::AddContent content;
  content.media = set;
  ASSERT_TRUE(zorvane::store::StoreAccess::write(*b.store, [&](zs::sql::Transaction& tx) {
    return zs::insert_peer_item(tx.conn(), *b.store, "01HAAAAAAAAAAAAAAAAAAAAAAA", id, zu::now_ms(), content, set);
  }).value());
  connect_both();
  EXPECT_EQ(download(id), "ok");
  // b must have split the joined stream back into separate files by the sizes of the entries. A
  // split one byte off would show in the content of a.txt or in the size of b.txt.
  std::ifstream in(b.dir.path() / "files" / id / "a.txt", std::ios::binary);
  EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}), first);
  EXPECT_EQ(fs::file_size(b.dir.path() / "files" / id / "b.txt"), 5U);
  auto state = zs::load_item_blob_state(*b.store, id);
  ASSERT_TRUE(state);
  // Local means that a further download would return success at once without asking a member.
  EXPECT_EQ(state->kind, zs::BlobState::Kind::Local);
}

}  // namespace

// Calls the single attempt directly, since a whole download opens its partial file by path and
// leaves no room for a chosen descriptor. No session is dialled either: the attempt opens its own
// link to the address it is given.
TEST(BlobFetchWrites, AChunkThatCannotBeWrittenEndsTheAttemptWithSave) {
  // The first chunk is written while the next one is received: its failure ends the attempt,
  // and nothing is counted as held.
  asio::io_context io;
  zu::BlockingPool pool{2};
  Node a{io, pool, "01HAAAAAAAAAAAAAAAAAAAAAAA"};
  Node b{io, pool, "01HBBBBBBBBBBBBBBBBBBBBBBB"};
  ASSERT_TRUE(a.node->create_group());
  ASSERT_TRUE(a.node->add_member(b.node->roster()->identity().cert, "b", "linux"));
  ASSERT_TRUE(b.node->roster()->join(a.node->signed_roster_versions()));
  const auto original = pattern(kSize, 3);
  const auto digest = zu::sha256({original});
  zs::MediaDesc desc;
  desc.kind = zs::MediaKind::Image;
  desc.size = kSize;
  desc.hash.fill(0x42);
  desc.digest = std::vector<std::uint8_t>(digest.begin(), digest.end());
  const std::string rel = std::string("blobs/") + kItem + ".png";
  write_file(a.dir.path() / rel, original);
  auto held = zorvane::store::StoreAccess::write(*a.store, [&](zs::sql::Transaction& tx) -> zs::StoreResult<void> {
    ZV_TRY(tx.conn().execute(
        "INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, origin, hash, "
        "device_id, blob_path, preview, norm_hash) VALUES (?1, 1, 1, 2, 4, ?2, 0, 0, ?3, 'd', ?4, '', ?5)",
        kItem, static_cast<std::int64_t>(kSize), zs::sql::Blob(std::string_view("held")), rel,
        zs::sql::Blob(desc.hash)));
    return tx.conn().execute("INSERT INTO peer_media (item_id, remote, desc) VALUES (?1, 0, ?2)", kItem,
                             zorvane::json::to_json(desc).value());
  });
  ASSERT_TRUE(held) << held.error().message();
  a.acceptor = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  a.node->links()->set_listen_port(a.acceptor->local_endpoint().port());
  a.node->links()->set_blob_service(std::make_shared<zp::StoreBlobService>(a.store));
  zu::spawn(io, zp::accept_loop(a.node, pool, a.acceptor), asio::detached);
  auto downloads = std::make_shared<zp::BlobDownloads>(b.node, pool);

  zp::PartialBlobFile partial;
  partial.file = zu::UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC));  // every write: no space left
  ASSERT_TRUE(partial.file);
  std::optional<std::string> out;
  auto run = [](zp::BlobDownloads* d, zp::PartialBlobFile* p, const zs::MediaDesc* desc, zp::Digest id,
                tcp::endpoint at, std::optional<std::string>* out) -> zu::Task<void> {
    auto r = co_await zp::fetch_blob_from_member(*d, kItem, *desc, *p, zu::CancelToken(), id, at);
    *out = !r ? r.error().message() : *r == zp::FetchAttempt::Complete ? "complete" : "pass";
  };
  zu::spawn(io,
            run(downloads.get(), &partial, &desc, a.node->roster()->self_id(), a.acceptor->local_endpoint(), &out),
            asio::detached);
  // At most 500 slices of 20 ms, about 10 seconds. The acceptor keeps the io_context supplied with
  // work, so it does not stop between slices.
  for (int i = 0; i < 500 && !out; ++i) io.run_for(20ms);
  // The system's own message is part of the error text, so the expected string is built from the
  // same error code and not spelled out.
  EXPECT_EQ(out, "could not store the original: " + std::make_error_code(std::errc::no_space_on_device).message());
  // The count must stay at what the file holds, because the next request would use it as its
  // offset.
  EXPECT_EQ(partial.held, 0U);
  a.node->stop();
  b.node->stop();
  io.restart();
  // The coroutines still refer to nodes and objects on this stack frame, so they get time to end
  // before these are destroyed.
  io.run_for(300ms);
}
