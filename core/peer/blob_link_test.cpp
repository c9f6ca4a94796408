/*
 * Runs two real peer nodes in one process and checks what a device fetching media over a blob link
 * receives. Node a serves items from a FolderBlobService behind an accept loop on a loopback port;
 * node b dials it. Each test fills the service, calls run_fetch with the frames to send, and
 * compares the returned Trace with the expected answers and closing reason. Both nodes share one
 * io_context, which the test thread runs by hand, so network work advances just while a fetch or
 * TearDown is running it; lookups and file reads go to the pool's threads.
 */
#include "core/peer/blob_link.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>

#include <boost/asio/strand.hpp>

#include "base/async.hpp"
#include "core/peer/identity.hpp"
#include "core/peer/session.hpp"
#include "core/peer/roster_test_support.hpp"
#include "core/store/test_support.hpp"
#include "base/encoding.hpp"
#include "platform/memory/memory_credential_store.hpp"

namespace zp = zorvane::peer;
namespace zs = zorvane::store;
namespace zu = zorvane::base;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 7 + seed) & 0xff);
  return v;
}

// Items over files in a folder; a lookup may be told to fail, or to run a step first.
class FolderBlobService : public zp::BlobService {
 public:
  explicit FolderBlobService(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // `listed` overrides the sizes recorded for the files (a file that changed since).
  void add(const std::string& item, zp::Digest digest, const std::vector<std::vector<std::uint8_t>>& files,
           std::optional<std::uint64_t> listed = std::nullopt) {
    zp::ServedMedia m;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto path = dir_ / (item + "-" + std::to_string(i));
      // The temporary stream closes at the end of this statement, so the bytes are in the file
      // before the item can be looked up.
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(files[i].data()),
                                                   static_cast<std::streamsize>(files[i].size()));
      m.files.emplace_back(path, files[i].size());
      m.size += files[i].size();
    }
    if (listed) {
      // The whole difference goes to the last file, so the sizes still add up to the total:
      // 300,000 bytes listed as 600,000 give that file 300,000 + 300,000. This must come before
      // m.size is replaced, and needs at least one file.
      m.files.back().second += *listed - m.size;
      m.size = *listed;
    }
    std::lock_guard lock(mu_);
    items_[item] = {digest, std::move(m)};
  }
  void fail_lookups() { fail_ = true; }
  // The step runs on a pool thread, before the lookup takes the lock. Set it between fetches, as
  // before_ itself is read without the lock.
  void before_lookup(std::function<void()> step) { before_ = std::move(step); }

  zs::StoreResult<std::optional<zp::ServedMedia>> media_for_item(const std::string& item,
                                                                 const zp::Digest& digest) override {
    if (before_) before_();
    if (fail_) return tl::unexpected(zs::StoreError::io("the media table is gone"));
    std::lock_guard lock(mu_);
    const auto it = items_.find(item);
    if (it == items_.end() || it->second.first != digest) return std::optional<zp::ServedMedia>();
    // Returns a copy: the serving side moves the file list out of its result, and the stored item
    // must still answer the next request.
    return std::optional<zp::ServedMedia>(it->second.second);
  }

 private:
  std::filesystem::path dir_;
  std::mutex mu_;
  std::map<std::string, std::pair<zp::Digest, zp::ServedMedia>> items_;
  std::atomic<bool> fail_{false};
  std::function<void()> before_;
};

std::string describe(const zp::ConnError& e) { return e.message(); }
std::string describe(const zp::SessionEnd& e) { return e.debug(); }

// These need only differ from each other: the service compares digests for equality and never
// computes one from the files.
constexpr zp::Digest kImage{1};
constexpr zp::Digest kFiles{2};

// What the fetching device saw: "have N", "chunk N", "none", then "close <reason>" or the end.
struct Trace {
  std::vector<std::string> seen;
  std::vector<std::uint8_t> bytes;  // every chunk's data, in order
  std::string opened;               // "ok" or the open error
};

class BlobLinks : public ::testing::Test {
 protected:
  static std::shared_ptr<zp::PeerNode> open_node(asio::io_context& io, zu::BlockingPool& pool, const zs::testing::TempDir& dir,
                                                 const char* device, zorvane::platform::MemoryCredentialStore& secrets) {
    zp::LinkConfig cfg;
    cfg.grace_window = 2s;
    // Longer than the 400 ms after which a fetch normally gives up on a quiet link, so in most
    // cases the fetcher leaves first. The silence test waits 3 s instead, to see the server's
    // timeout arrive.
    cfg.activity_window = 1500ms;
    auto store = zs::testing::open_test_store(dir.path(), zs::testing::test_device(device));
    return zp::PeerNode::open(io.get_executor(), pool, std::move(store), secrets, cfg).value();
  }
  // Each node must hold the other in its roster, or the dial is refused: a creates the group and
  // adds b by certificate, then b joins from a's signed versions. Port 0 lets the system choose a
  // free port, which run_fetch reads back from the acceptor.
  void SetUp() override {
    ASSERT_TRUE(a->create_group());
    ASSERT_TRUE(a->add_member(b->roster()->identity().cert, "b", "linux"));
    ASSERT_TRUE(b->roster()->join(a->signed_roster_versions()));
    service = std::make_shared<FolderBlobService>(files_dir.path());
    a->links()->set_blob_service(service);
    acceptor = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    zu::spawn(io, zp::accept_loop(a, pool, acceptor), asio::detached);
  }
  void TearDown() override {
    a->stop();
    b->stop();
    // Lets the stopped coroutines finish while the fixture's members still exist. An io_context
    // that has run out of work stays stopped, and run_for would return at once without the
    // restart.
    io.restart();
    io.run_for(300ms);
  }

  static zu::Task<void> fetch(BlobLinks* t, tcp::endpoint at, zp::Digest device, std::vector<zp::Frame> frames,
                              zp::Clock::duration quiet, Trace* out) {
    auto opened = co_await zp::open_blob_fetch_link(t->b, t->pool, at, device);
    if (!opened) {
      out->opened = std::visit([](const auto& e) { return describe(e); }, opened.error());
      co_return;
    }
    out->opened = "ok";
    zp::SessionLink link = std::move(*opened);
    // All requests go out before any answer is read, so the order of the answers shows that the
    // server takes them one by one. A failed send is ignored here because the receive loop below
    // records how the link ended.
    if (!frames.empty()) (void)co_await zp::send_session_frames(link.writer, frames);
    for (;;) {
      auto got = co_await zp::recv_session_frame(*link.wiring.frames, link.wiring.shutdown, quiet);
      // Any error ends the fetch, but a timeout leaves no entry in seen: it just means the server
      // had nothing more to send and kept the link open.
      if (!got) {
        const auto& e = got.error();
        if (e.kind == zp::SessionEnd::Kind::PeerClosed) {
          out->seen.push_back("close " + std::string(zp::close_reason_wire(e.reason)));
        } else if (e.kind != zp::SessionEnd::Kind::Timeout) {
          out->seen.push_back(e.debug());
        }
        // close_link takes the end by reference, so it is a named local that lives until the await
        // is over.
        const auto done = zp::SessionEnd::of(zp::SessionEnd::Kind::Shutdown);
        co_await zp::close_link(link, done);
        co_return;
      }
      if (const auto* h = got->get_if<zp::Frame::BlobHave>()) out->seen.push_back("have " + std::to_string(h->size));
      else if (got->get_if<zp::Frame::BlobNone>()) out->seen.push_back("none");
      else if (const auto* c = got->get_if<zp::Frame::BlobChunk>()) {
        out->seen.push_back("chunk " + std::to_string(c->data.size()));
        out->bytes.insert(out->bytes.end(), c->data.begin(), c->data.end());
      } else {
        out->seen.push_back(std::string(got->tag()));
      }
    }
  }

  Trace run_fetch(std::vector<zp::Frame> frames, zp::Clock::duration quiet = 400ms) {
    return run_fetch_from(acceptor->local_endpoint(), a->roster()->self_id(), std::move(frames), quiet);
  }
  Trace run_fetch_from(tcp::endpoint at, zp::Digest device, std::vector<zp::Frame> frames,
                       zp::Clock::duration quiet = 400ms) {
    Trace trace;
    bool done = false;
    zu::spawn(io, fetch(this, at, device, std::move(frames), quiet, &trace),
              [&](std::exception_ptr) { done = true; });
    const auto until = zp::Clock::now() + 15s;
    // Runs the network in 20 ms slices until the fetch completes or 15 s pass. The completion
    // handler runs inside run_for on this same thread, so done needs no lock.
    while (!done && zp::Clock::now() < until) {
      io.restart();
      io.run_for(20ms);
    }
    EXPECT_TRUE(done);
    return trace;
  }

  static zp::Frame get(std::string item, zp::Digest digest, std::uint64_t offset) {
    return zp::Frame{zp::Frame::BlobGet{std::move(item), digest, offset}};
  }

  // io, pool, the folders and the credential stores are declared ahead of a and b because
  // open_node uses them while the members are initialised in this order.
  asio::io_context io;
  zu::BlockingPool pool{2};
  zs::testing::TempDir dir_a, dir_b, files_dir;
  zorvane::platform::MemoryCredentialStore secrets_a, secrets_b;
  std::shared_ptr<zp::PeerNode> a = open_node(io, pool, dir_a, "01HAAAAAAAAAAAAAAAAAAAAAAA", secrets_a);
  std::shared_ptr<zp::PeerNode> b = open_node(io, pool, dir_b, "01HBBBBBBBBBBBBBBBBBBBBBBB", secrets_b);
  std::shared_ptr<FolderBlobService> service;
  std::shared_ptr<tcp::acceptor> acceptor;
};

using Seen = std::vector<std::string>;

}  // namespace

TEST_F(BlobLinks, RequestsAreAnsweredInOrderOnOneLink) {
  const auto image = pattern(600'000, 3);
  const auto first = pattern(100'000, 5);
  const auto second = pattern(300'000, 9);
  service->add("img", kImage, {image});
  service->add("set", kFiles, {first, second});
  service->add("cut", kImage, {pattern(300'000, 1)}, 600'000);  // shortened on disk since the lookup's record
  const zp::Frame ping{zp::Frame::Ping{}};
  // Chunks hold at most 262,144 bytes counted from the asked offset, so 600,000 splits into
  // 262,144 + 262,144 + 75,712. An offset equal to the size still gets blob_have but no chunk; one
  // past it gets blob_none. For "cut", the first chunk lies within the 300,000 bytes on disk, but
  // the second would reach 524,288, so its read fails and the link closes. When the fetcher closes
  // first, the server sends no close frame back and the fetcher sees the end of the stream.
  struct Case {
    const char* name;
    std::vector<zp::Frame> frames;
    Seen want;
  } cases[] = {
      {"a whole image", {get("img", kImage, 0)}, {"have 600000", "chunk 262144", "chunk 262144", "chunk 75712"}},
      {"from an offset the size is still the total", {get("img", kImage, 500'000)}, {"have 600000", "chunk 100000"}},
      {"offset at the end", {get("img", kImage, 600'000)}, {"have 600000"}},
      {"offset past the end keeps the link", {get("img", kImage, 600'001), get("img", kImage, 599'999)},
       {"none", "have 600000", "chunk 1"}},
      {"unknown item, then a known one", {get("nope", kImage, 0), get("img", kImage, 599'000)},
       {"none", "have 600000", "chunk 1000"}},
      {"another digest", {get("img", kFiles, 0)}, {"none"}},
      {"chunks span the files of a set", {get("set", kFiles, 0)}, {"have 400000", "chunk 262144", "chunk 137856"}},
      {"a ping gets no answer", {ping, get("img", kImage, 599'990), ping}, {"have 600000", "chunk 10"}},
      {"a file shorter than recorded", {get("cut", kImage, 0)}, {"have 600000", "chunk 262144", "close error"}},
      {"a hello", {zp::Frame{zp::Frame::Hello{}}}, {"close protocol"}},
      {"a blob_have from the fetcher", {zp::Frame{zp::Frame::BlobHave{1}}}, {"close protocol"}},
      {"a second blob_open", {zp::Frame{zp::Frame::BlobOpen{}}}, {"close protocol"}},
      {"the fetcher closes", {zp::Frame{zp::Frame::Close{zp::CloseReason::Shutdown}}}, {"Disconnected(\"early eof\")"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Trace t = run_fetch(std::move(c.frames));
    ASSERT_EQ(t.opened, "ok");
    EXPECT_EQ(t.seen, c.want);
  }
  // The bytes are the files' own, in order, across file boundaries.
  std::vector<std::uint8_t> set = first;
  set.insert(set.end(), second.begin(), second.end());
  EXPECT_EQ(run_fetch({get("set", kFiles, 0)}).bytes, set);
  EXPECT_EQ(run_fetch({get("img", kImage, 123)}).bytes, std::vector<std::uint8_t>(image.begin() + 123, image.end()));
  // Links never enter either session table, and every permit came back.
  EXPECT_EQ(a->links()->session_count(), 0u);
  EXPECT_EQ(b->links()->session_count(), 0u);
  // The permits are kept in a vector while all four are taken; dropped one by one, a single free
  // permit would satisfy each try. One still held by a finished transfer would make a try come
  // back empty.
  std::vector<zu::AsyncSemaphore::Permit> all;
  for (int i = 0; i < 4; ++i) all.push_back(a->links()->blob_permits().try_acquire());
  for (const auto& p : all) EXPECT_TRUE(p);
}

TEST_F(BlobLinks, LinkEndsCloseWithTheirReason) {
  service->add("img", kImage, {pattern(1000, 1)});
  // Four transfers running elsewhere: servable media ends the link Busy without blob_have, while
  // a request answered blob_none needs no permit.
  {
    // These come from the same semaphore that serve_request draws on, and go back when the block
    // ends. The unknown item is answered before a permit is asked for.
    std::vector<zu::AsyncSemaphore::Permit> taken;
    for (int i = 0; i < 4; ++i) taken.push_back(a->links()->blob_permits().try_acquire());
    EXPECT_EQ(run_fetch({get("nope", kImage, 0), get("img", kImage, 0)}).seen, (Seen{"none", "close busy"}));
  }
  // Silence for the activity window.
  EXPECT_EQ(run_fetch({}, 3s).seen, (Seen{"close timeout"}));
  // A failing lookup.
  service->fail_lookups();
  // Kept last, as nothing turns the service's failures off again.
  EXPECT_EQ(run_fetch({get("img", kImage, 0)}).seen, (Seen{"close error"}));
}

TEST_F(BlobLinks, RemovedPeerGetsNoFurtherChunk) {
  service->add("img", kImage, {pattern(600'000, 2)});
  // Removed between the lookup and the first chunk.
  const std::string b_hex = zu::hex_encode(b->roster()->self_id());
  // Membership is checked when the request arrives and again before each chunk, but not between
  // the lookup and blob_have. Removing b during the lookup therefore lets the size through and
  // stops the transfer ahead of the first chunk.
  service->before_lookup([this, b_hex] { ASSERT_TRUE(a->remove_member(b_hex)); });
  EXPECT_EQ(run_fetch({get("img", kImage, 0)}).seen, (Seen{"have 600000", "close removed"}));
  // A fetcher that has not heard of its removal learns it in the handshake and then holds the
  // version that removed it.
  service->before_lookup({});
  // b's own roster still counts both devices as members, so it does dial; the refusal comes out of
  // the handshake.
  const Trace t = run_fetch({get("img", kImage, 0)});
  EXPECT_NE(t.opened, "ok");
  EXPECT_EQ(b->roster()->head()->version, a->roster()->head()->version);
  EXPECT_TRUE(b->roster()->self_removed());
}

TEST_F(BlobLinks, FetcherCatchesUpOnTheRosterFirst) {
  for (int i = 0; i < 3; ++i) {
    auto other = zp::generate_peer_identity().value();
    ASSERT_TRUE(a->add_member(other.cert, "other" + std::to_string(i), "linux"));
  }
  // Each added member makes one new version on a, and b has not been told of them, so it starts
  // three behind.
  ASSERT_EQ(a->roster()->head()->version, b->roster()->head()->version + 3);
  service->add("img", kImage, {pattern(10, 1)});
  EXPECT_EQ(run_fetch({get("img", kImage, 0)}).seen, (Seen{"have 10", "chunk 10"}));
  EXPECT_EQ(b->roster()->head()->version, a->roster()->head()->version);
}

TEST_F(BlobLinks, RefusedFetchLinksDialNothing) {
  // On B: one device that was removed and one that moved to another group.
  const auto former = zp::testing::add_former_members(*a, *b->roster());
  ASSERT_TRUE(former);
  const tcp::endpoint listening = acceptor->local_endpoint();
  const zp::Digest host = a->roster()->self_id();
  auto cases = zp::testing::dial_refusals(listening, host, *former);
  // The one case that must connect: it shows that the attempt counter does move, so an unchanged
  // count in the refused cases means something.
  cases.push_back({"a member", false, listening, host, "ok"});
  auto& hub = *b->links();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each case, so that a pause does not carry over into the next one.
    b->set_sync_paused(c.paused);
    const auto attempts = hub.connect_attempts().load();
    EXPECT_EQ(run_fetch_from(c.at, c.device, {}).opened, c.want);
    EXPECT_EQ(hub.connect_attempts().load(), attempts + (std::string_view(c.want) == "ok" ? 1 : 0));
  }
}
