#include "core/peer/blob_link.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/expected_macros.hpp"
#include "core/peer/conn/addresses.hpp"
#include "core/peer/conn/dial.hpp"
#include "core/peer/conn/frame_link.hpp"
#include "core/peer/conn/tls_config.hpp"
#include "core/peer/session_end.hpp"
#include "core/peer/session_handshake.hpp"
#include "core/peer/sync_jobs.hpp"

namespace zorvane::peer {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

namespace {

using K = SessionEnd::Kind;

// How long a closed link still takes what the peer sends, so that its close is not cut off by a
// reset.
constexpr Clock::duration kLinger = std::chrono::milliseconds(500);

base::Task<void> ignore_result(base::Task<tl::expected<void, IoError>> t) { (void)co_await std::move(t); }

// Frames are named before they are awaited: GCC 12 destroys a temporary inside a co_await twice.
base::Task<tl::expected<void, SessionEnd>> send(SessionLink& link, const Frame& f) {
  co_return co_await send_session_frame(link.writer, f);
}

// One blob_get: nothing when the link goes on, or its end.
base::Task<std::optional<SessionEnd>> serve_request(SessionLink& link, const Frame::BlobGet& get) {
  const auto& chain = link.hub->roster();
  if (!peer_may_sync(*chain, link.peer_id)) co_return SessionEnd::of(K::Removed);

  auto service = link.hub->blob_service();
  auto item = std::make_shared<const std::string>(get.item);
  const Digest digest = get.digest;
  auto lookup = [service, item, digest]() -> store::StoreResult<std::optional<ServedMedia>> {
    if (!service) return std::optional<ServedMedia>();
    return service->media_for_item(*item, digest);
  };
  auto media = co_await run_store_job(*link.pool, std::move(lookup));
  if (!media) co_return session_end_from_store(media.error());
  if (!*media || get.offset > (*media)->size) {
    const Frame none{Frame::BlobNone{}};
    if (auto sent = co_await send(link, none); !sent) co_return std::move(sent.error());
    co_return std::nullopt;
  }

  // Given back however the transfer ends; the reader's file closes with it.
  auto permit = link.hub->blob_permits().try_acquire();
  if (!permit) co_return SessionEnd::of(K::Busy);
  const std::uint64_t size = (*media)->size;
  const Frame have{Frame::BlobHave{size}};
  if (auto sent = co_await send(link, have); !sent) co_return std::move(sent.error());
  auto reader = std::make_shared<store::FileSetReader>();
  reader->files = std::move((*media)->files);
  if (get.offset >= size) co_return std::nullopt;
  // One chunk is read ahead: the next one is read and encoded on the pool while this one is sent,
  // so the disk, the encoding and the link work at the same time. The reader goes to one job at a
  // time.
  const auto chunk_at = [size](std::uint64_t position) { return std::min(size - position, kBlobChunkBytes); };
  auto read_at = [&link, reader, chunk_at](std::uint64_t position) {
    const std::uint64_t n = chunk_at(position);
    auto read = [reader, position, n]() -> tl::expected<std::string, SessionEnd> {
      auto bytes = store::read_file_range(*reader, position, n);
      // The I/O error's own text stays here: the peer learns only that the bytes are gone.
      if (!bytes) return tl::unexpected(SessionEnd::with_text(K::Store, "the original changed while it was read"));
      const Frame chunk{Frame::BlobChunk{std::move(*bytes)}};
      ZV_ASSIGN_OR_RETURN(auto encoded, encode_frame(chunk), SessionEnd::protocol(error.message));
      return encoded;
    };
    return run_store_job(*link.pool, std::move(read));
  };
  auto first = read_at(get.offset);
  auto encoded = co_await std::move(first);
  for (std::uint64_t position = get.offset;;) {
    if (!peer_may_sync(*chain, link.peer_id)) co_return SessionEnd::of(K::Removed);
    if (!encoded) co_return std::move(encoded.error());
    position += chunk_at(position);
    if (position >= size) {
      auto sending = send_session_bytes(link.writer, std::move(*encoded));
      if (auto sent = co_await std::move(sending); !sent) co_return std::move(sent.error());
      co_return std::nullopt;
    }
    auto sending = send_session_bytes(link.writer, std::move(*encoded));
    auto reading = read_at(position);
    auto [sent, next] = co_await (std::move(sending) && std::move(reading));
    if (!sent) co_return std::move(sent.error());
    encoded = std::move(next);
  }
}

base::Task<SessionEnd> serve_requests(SessionLink& link) {
  const auto window = link.hub->config().activity_window;
  for (;;) {
    auto got = co_await recv_session_frame(*link.wiring.frames, link.wiring.shutdown, window);
    if (!got) co_return std::move(got.error());
    if (got->get_if<Frame::Ping>()) continue;
    auto* get = std::get_if<Frame::BlobGet>(&got->v);
    if (!get) co_return SessionEnd::protocol("unexpected frame on a blob link");
    if (auto end = co_await serve_request(link, *get)) co_return std::move(*end);
  }
}

}  // namespace

base::Task<void> close_link(SessionLink& link, const SessionEnd& end) {
  const auto reason = close_reason_of(end);
  auto closing = close_session_stream(*link.writer.stream, reason);
  (void)co_await run_within(kCloseWriteLimit, ignore_result(std::move(closing)));
  if (reason) {
    auto draining = drain_reader_channel(*link.wiring.frames);
    (void)co_await run_within(kLinger, std::move(draining));
  }
  link.session_slot.reset();
  link.wiring.reader.abort();
}

base::Task<void> serve_blob_link(SessionLink link) {
  const SessionEnd end = co_await serve_requests(link);
  co_await close_link(link, end);
}

base::Task<tl::expected<SessionLink, BlobLinkError>> open_blob_fetch_link(std::shared_ptr<PeerNode> node,
                                                                          base::BlockingPool& pool, tcp::endpoint addr,
                                                                          Digest device) {
  using Out = tl::expected<SessionLink, BlobLinkError>;
  const auto hub = node->links();
  const auto chain = node->roster();
  if (hub->sync_paused() || !chain->self_is_member()) {
    co_return Out(tl::unexpect, ConnError::of(ConnError::Kind::NotSyncing));
  }
  // A removed device, or one that moved to another group, is never dialled.
  if (!chain->is_member(device)) co_return Out(tl::unexpect, ConnError::of(ConnError::Kind::NotMember));
  if (!is_private_addr(addr.address())) co_return Out(tl::unexpect, ConnError::of(ConnError::Kind::NotPrivate));
  const auto& id = chain->identity();
  auto cfg = peer_tls_config(id.cert, id.key, device);
  if (!cfg) co_return Out(tl::unexpect, std::move(cfg.error()));
  auto dial = dial_blob_link(*hub, addr, *cfg);
  auto dialled = co_await dial_with_timeout(hub->shutdown_token(), hub->config().grace_window, std::move(dial));
  if (!dialled) co_return Out(tl::unexpect, std::move(dialled.error()));

  const auto ex = co_await asio::this_coro::executor;
  auto activity = dialled->activity;
  std::shared_ptr<LinkStream> stream = erase_stream(std::move(*dialled->stream), dialled->config);
  // The TLS setup pins `device`: it is the certificate's fingerprint.
  SessionLink link{device, hub, &pool, spawn_session_tasks(ex, hub, stream, activity, device, std::nullopt, &pool),
                   SessionWriter{}, std::nullopt};
  link.writer = SessionWriter{stream, activity, link.wiring.shutdown, hub->config().activity_window};
  HandshakePeer peer;
  HandshakeIo io{*link.wiring.frames, link.wiring.shutdown, link.writer, chain, pool, device,
                 hub->config().grace_window};
  auto shaken = co_await peer_handshake(io, peer);
  if (!shaken) {
    co_await close_link(link, shaken.error());
    co_return Out(tl::unexpect, std::move(shaken.error()));
  }
  link.wiring.established.open();
  co_return Out(std::move(link));
}

}  // namespace zorvane::peer
