// The original of a 64 MiB image fetched by one node from another over a blob link on loopback
// TLS (chunks of 256 KiB, each written to the partial file and hashed as it arrives, the digest
// checked, the file handed to the media store), each node on its own thread: bytes per second of
// whole downloads, beside the same bytes over one plain pinned TLS connection in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "base/async.hpp"
#include "base/expected_macros.hpp"
#include "core/peer/conn/dial.hpp"
#include "core/peer/conn/tls_config.hpp"
#include "core/peer/identity.hpp"
#include "core/peer/media/blob_fetch.hpp"
#include "core/peer/media/store_blob_service.hpp"
#include "core/peer/session.hpp"
#include "core/store/fs_checks.hpp"
#include "core/store/lan/peer_media.hpp"
#include "core/store/testing/raw_db.hpp"
#include "core/store/lan/internal/peer_media.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "platform/memory/memory_credential_store.hpp"

namespace zp = zorvane::peer;
namespace zs = zorvane::store;
namespace zu = zorvane::base;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Measures a 64 MiB transfer two ways. The first benchmark opens two nodes with their own stores,
// joins them in one group, gives one the file and the other only its description, then downloads
// it repeatedly over one dialled session. The second sends the same byte pattern through a bare
// TLS sink, dialling anew for each iteration. In both, the serving side runs on its own thread and
// io_context, and an iteration ends only when the receiving end has reported the outcome.
constexpr const char* kItem = "01J0000000000000000000000B";
constexpr std::size_t kSize = 64 * 1024 * 1024;

// mkdtemp replaces the XXXXXX inside the buffer it is given, so the pattern must be a mutable
// string, and that same string then names the created folder.
fs::path temp_folder(const char* tag) {
  std::string pattern = (fs::temp_directory_path() / (std::string("zorvane-bench-") + tag + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

struct Node {
  Node(asio::io_context& io, zu::BlockingPool& pool, const char* tag, std::string device) : dir(temp_folder(tag)) {
    store = zs::open_store(dir, zs::LocalDevice{std::move(device), tag, "linux"},
                           [](const fs::path& p) { return zs::dir_probe(p); })
                .value();
    zp::LinkConfig cfg;
    node = zp::PeerNode::open(io.get_executor(), pool, store, secrets, cfg).value();
  }
  ~Node() {
    node->stop();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  zorvane::platform::MemoryCredentialStore secrets;
  std::shared_ptr<zs::Store> store;
  // Declared last, so this pointer is released before the store and the secrets that the node was
  // opened with.
  std::shared_ptr<zp::PeerNode> node;
};

// Stops the process when a setup step fails, in every build type, so that no timing is taken over
// a half-prepared pair of nodes.
template <class F>
void must(const F& r) {
  if (!r) std::abort();
}

void BM_BlobFetch64MiB(benchmark::State& state) {
  // Each node on its own thread, as two devices would be.
  asio::io_context io_a;
  asio::io_context io;
  // The guards keep run() from returning while a context has no pending work, for example between
  // two downloads.
  auto work_a = asio::make_work_guard(io_a);
  auto work = asio::make_work_guard(io);
  zu::BlockingPool pool{2};
  zu::BlockingPool pool_a{2};
  Node a(io_a, pool_a, "a", "01HAAAAAAAAAAAAAAAAAAAAAAA");
  Node b(io, pool, "b", "01HBBBBBBBBBBBBBBBBBBBBBBB");
  // The order matters: the group must exist before b's certificate is added, and b joins with the
  // signed versions that already include it.
  must(a.node->create_group());
  must(a.node->add_member(b.node->roster()->identity().cert, "b", "linux"));
  must(b.node->roster()->join(a.node->signed_roster_versions()));

  std::vector<std::uint8_t> original(kSize);
  // A repeatable pattern that is not constant: the first bytes are 0, 16, 32 and 49.
  for (std::size_t i = 0; i < kSize; ++i) original[i] = static_cast<std::uint8_t>((i * 131) >> 3);
  const auto digest = zu::sha256({original});
  zs::MediaDesc desc;
  desc.kind = zs::MediaKind::Image;
  desc.size = kSize;
  // A fixed filler, also stored as norm_hash below; the real SHA-256 of the bytes goes into
  // digest.
  desc.hash.fill(0x42);
  desc.digest = std::vector<std::uint8_t>(digest.begin(), digest.end());
  const std::string rel = std::string("blobs/") + kItem + ".png";
  fs::create_directories(a.dir / "blobs");
  std::ofstream(a.dir / rel, std::ios::binary).write(reinterpret_cast<const char*>(original.data()), kSize);
  // On a's side the item row points at the file just written, and the peer_media row carries the
  // description with remote set to 0.
  must(zorvane::store::StoreAccess::write(*a.store, [&](zs::sql::Transaction& tx) -> zs::StoreResult<void> {
    ZV_TRY(tx.conn().execute(
        "INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, origin, hash, device_id, "
        "blob_path, preview, norm_hash) VALUES (?1, 1, 1, 2, 4, ?2, 0, 0, ?3, 'd', ?4, '', ?5)",
        kItem, static_cast<std::int64_t>(kSize), zs::sql::Blob(std::string_view("held")), rel, zs::sql::Blob(desc.hash)));
    return tx.conn().execute("INSERT INTO peer_media (item_id, remote, desc) VALUES (?1, 0, ?2)", kItem,
                             zorvane::json::to_json(desc).value());
  }));
  zs::AddContent content;
  content.media = desc;
  // b learns of the same item id and description but gets no file, which leaves the content to be
  // fetched.
  must(zorvane::store::StoreAccess::write(*b.store, [&](zs::sql::Transaction& tx) {
    return zs::insert_peer_item(tx.conn(), *b.store, "01HAAAAAAAAAAAAAAAAAAAAAAA", kItem, zu::now_ms(), content, desc);
  }));

  // Port 0 lets the system pick a free port; the chosen one is then given to a's links and to the
  // dialling side.
  auto acceptor = std::make_shared<tcp::acceptor>(io_a, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  a.node->links()->set_listen_port(acceptor->local_endpoint().port());
  a.node->links()->set_blob_service(std::make_shared<zp::StoreBlobService>(a.store));
  zu::spawn(io_a, zp::accept_loop(a.node, pool_a, acceptor), asio::detached);
  std::thread runner_a([&] { io_a.run(); });
  std::thread runner([&] { io.run(); });
  // Captures nothing and takes all it needs as parameters, which are copied into the coroutine
  // frame, so it does not depend on the closure staying alive.
  auto dial = [](Node* b, zu::BlockingPool* pool, tcp::endpoint at, zp::Digest id) -> zu::Task<void> {
    (void)co_await zp::dial_member_session(b->node, *pool, at, id);
  };
  zu::spawn(io, dial(&b, &pool, acceptor->local_endpoint(), a.node->roster()->self_id()),
            asio::detached);
  // The session comes up on the other threads, so this polls every 10 ms for a first entry in b's
  // media map, for at most 500 rounds, about 5 seconds.
  for (int i = 0; i < 500 && b.node->media()->snapshot_locked_map().empty(); ++i) std::this_thread::sleep_for(10ms);

  auto downloads = std::make_shared<zp::BlobDownloads>(b.node, pool);
  for (auto _ : state) {
    state.PauseTiming();
    // Clears both the path in the row and the files on disk, outside the timed part, so that an
    // iteration does not find the previous one's result.
    must(zorvane::store::StoreAccess::write(*b.store, [&](zs::sql::Transaction& tx) {
      return tx.conn().execute("UPDATE items SET blob_path = NULL WHERE id = ?1", kItem);
    }));
    std::error_code ec;
    fs::remove_all(b.dir / "blobs", ec);
    state.ResumeTiming();
    // Carries the outcome from b's thread to this one. The coroutine holds a plain pointer to it,
    // and the blocking get below keeps this frame in place until the value is set.
    std::promise<std::string> done;
    auto run = [](std::shared_ptr<zp::BlobDownloads> d, std::promise<std::string>* done) -> zu::Task<void> {
      auto r = co_await zp::download_item_media(d, kItem, zu::CancelToken(), false);
      done->set_value(r ? "ok" : r.error().message());
    };
    zu::spawn(io, run(downloads, &done), asio::detached);
    const std::string result = done.get_future().get();
    if (result != "ok") {
      state.SkipWithError(result.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSize));
  // Shutdown goes from gentle to forced: stop the nodes, drop the guards, leave 300 ms for
  // handlers to finish, then stop the contexts. The threads are joined last, before the contexts
  // they run are destroyed.
  a.node->stop();
  b.node->stop();
  work.reset();
  work_a.reset();
  std::this_thread::sleep_for(300ms);
  io.stop();
  io_a.stop();
  runner.join();
  runner_a.join();
}
// Wall time is used because the transfer runs on other threads while this one mostly waits.
BENCHMARK(BM_BlobFetch64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The same 64 MiB over one plain pinned TLS connection between two threads (the dial included, as
// in the download): the sink reads an 8-byte length and the bytes, then answers one byte.
zu::Task<void> raw_sink(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<zp::TlsConfig> cfg) {
  std::vector<std::uint8_t> buf(256 * 1024);
  for (;;) {
    boost::system::error_code ec;
    auto socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Only a failed accept ends the loop. A later error on a connection skips its remaining steps,
    // and the sink goes back to accepting.
    if (ec) co_return;
    zp::PeerTls tls(std::move(socket), cfg->context());
    co_await tls.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    std::array<std::uint8_t, 8> head{};
    if (!ec) co_await asio::async_read(tls, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    std::uint64_t left = 0;
    // The length is little-endian: 64 MiB is 0x04000000, so head[3] is 4 and the other bytes are
    // 0.
    for (std::size_t i = 0; i < head.size(); ++i) left |= std::uint64_t{head[i]} << (8 * i);
    while (!ec && left > 0) {
      // Capped at what is left, so a read never asks for more than the announced length; a short
      // read just leads to another round.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      left -= co_await tls.async_read_some(asio::buffer(buf.data(), want), asio::redirect_error(asio::use_awaitable, ec));
    }
    const std::uint8_t ack = 1;
    // The answer goes out only after the last byte was read, so the sender's time covers delivery
    // and not just filling socket buffers.
    if (!ec) co_await asio::async_write(tls, asio::buffer(&ack, 1), asio::redirect_error(asio::use_awaitable, ec));
  }
}

void BM_RawTls64MiB(benchmark::State& state) {
  asio::io_context io_a;
  asio::io_context io;
  auto work_a = asio::make_work_guard(io_a);
  const auto host = zp::generate_peer_identity().value();
  const auto self = zp::generate_peer_identity().value();
  auto acceptor = std::make_shared<tcp::acceptor>(io_a, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  zu::spawn(io_a, raw_sink(acceptor, zp::host_tls_config(host.cert, host.key).value()), asio::detached);
  std::thread runner_a([&] { io_a.run(); });
  auto hub = zp::LinkHub::make(zp::LinkConfig{}, zp::LinkIdentity{self.cert, self.key});
  // The client's configuration is built with the host's fingerprint, the pin for the certificate
  // that the sink presents.
  auto cfg = zp::peer_tls_config(self.cert, self.key, host.fingerprint).value();
  std::vector<std::uint8_t> original(kSize);
  for (std::size_t i = 0; i < kSize; ++i) original[i] = static_cast<std::uint8_t>((i * 131) >> 3);
  for (auto _ : state) {
    std::string result;
    auto send = [](zp::LinkHub* hub, tcp::endpoint at, std::shared_ptr<zp::TlsConfig> cfg,
                   const std::vector<std::uint8_t>* bytes, std::string* result) -> zu::Task<void> {
      auto dialled = co_await zp::dial_pairing_link(*hub, at, cfg);
      if (!dialled) {
        *result = dialled.error().message;
        co_return;
      }
      std::array<std::uint8_t, 8> head{};
      for (std::size_t i = 0; i < head.size(); ++i) head[i] = static_cast<std::uint8_t>(bytes->size() >> (8 * i));
      // Length and content go out as one gathered write, without copying the 64 MiB into a joined
      // buffer.
      const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(*bytes)};
      boost::system::error_code ec;
      co_await asio::async_write(*dialled->stream, parts, asio::redirect_error(asio::use_awaitable, ec));
      std::uint8_t ack = 0;
      if (!ec) co_await asio::async_read(*dialled->stream, asio::buffer(&ack, 1), asio::redirect_error(asio::use_awaitable, ec));
      *result = ec ? ec.message() : "ok";
    };
    zu::spawn(io, send(hub.get(), acceptor->local_endpoint(), cfg, &original, &result), asio::detached);
    // This context has no guard, so run() drives the sender on the benchmark thread and returns
    // once it is done. That leaves the context stopped, and restart is needed before the next
    // iteration can run.
    io.restart();
    io.run();
    if (result != "ok") {
      state.SkipWithError(result.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSize));
  // The sink is still waiting in accept, so dropping the guard alone would not end run(); stop()
  // does, and the join can then complete.
  work_a.reset();
  io_a.stop();
  runner_a.join();
}
BENCHMARK(BM_RawTls64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
