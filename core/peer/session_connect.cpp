// Accepted and dialled LAN sync sessions: the TLS handshake, the look at the first frame, the
// session's start (see session_impl.hpp).
#include "base/async.hpp"
#include "core/peer/session_impl.hpp"

#include "base/expected_macros.hpp"

namespace zorvane::peer {

using namespace session_impl;

// ---- accepting ----

base::Task<void> serve_accepted_connection(std::shared_ptr<PeerNode> node, base::BlockingPool& pool,
                                           AcceptedConnection conn) {
  const auto& hub = node->links();
  // The byte counter belongs to the hub, so what arrives on this connection is added to the node's
  // received bytes from the TLS handshake on.
  auto tracked = track_stream(std::move(conn.socket), hub->received_bytes());
  // Fetched before the stream moves into the TLS object; later the session sees only a type-erased
  // LinkStream and needs the tracker to tell when the peer was last heard.
  auto activity = tracked.tracker();
  auto tls_cfg = hub->host_tls();
  if (!tls_cfg) co_return;
  TrackedPeerTls tls(std::move(tracked), tls_cfg->context());
  auto handshake = accept_peer_tls(tls);
  auto timer = sleep_until(Clock::now() + hub->config().grace_window);
  auto stop_wait = base::wait_cancelled(conn.shutdown);
  // The first of the three to finish cancels the others. Only index 0 with no error goes on; a
  // handshake that outlasts the grace window, or a shutdown, drops the connection without a close
  // frame.
  auto r = co_await (std::move(handshake) || std::move(timer) || std::move(stop_wait));
  if (r.index() != 0 || std::get<0>(r)) co_return;
  const auto peer = peer_fingerprint(tls.native_handle());
  if (!peer) co_return;
  std::unique_ptr<LinkStream> stream = erase_stream(std::move(tls), tls_cfg);

  std::optional<Frame> first;
  auto hook = hub->node_hook();
  if (hook && hook->accepts_pairing_links()) {
    // Only a device that takes pairing and join links reads ahead to tell them from sessions.
    FrameLink link = make_frame_link(*hub, *peer, conn.remote, std::move(stream), std::nullopt);
    // The link has no slot while it is being read. The slot stays in conn, so a failed or late
    // read gives it back when this coroutine ends.
    auto got = co_await recv_frame_by_deadline(link);
    if (!got) co_return;
    if (opens_pairing_link(*got)) {
      link.slot = std::move(conn.slot);
      hook->take_pairing_link(std::move(link), std::move(*got));
      co_return;
    }
    // This frame is already off the wire, so the session must be handed it or it would miss the
    // peer's opening frame.
    first = std::move(*got);
    stream = std::move(link.stream);
  }
  // Positional, in the order of SessionStart's fields: the false is dialled, and the permit is
  // left empty because an accepted connection holds no dial lock.
  SessionStart start{node,           &pool, std::shared_ptr<LinkStream>(std::move(stream)), activity, conn.remote,
                     *peer,          std::move(conn.slot), std::move(first), false};
  co_await run_peer_session(std::move(start));
}

base::Task<void> accept_loop(std::shared_ptr<PeerNode> node, base::BlockingPool& pool,
                             std::shared_ptr<tcp::acceptor> acceptor) {
  const auto hub = node->links();
  const auto shutdown = hub->shutdown_token();
  // Kept in a local so that the callback stays registered while the loop runs. Cancelling makes
  // the pending async_accept complete with an error; without it the loop would notice the shutdown
  // only at the next connection.
  auto closing = shutdown.on_cancel([acceptor] {
    boost::system::error_code ignored;
    acceptor->cancel(ignored);
  });
  // The connections started below go on using the pool through this pointer, so the pool must
  // outlive them; the node is shared instead.
  base::BlockingPool* pool_ptr = &pool;
  for (;;) {
    if (shutdown.is_cancelled()) co_return;
    tcp::endpoint remote;
    boost::system::error_code ec;
    auto socket = co_await acceptor->async_accept(remote, asio::redirect_error(asio::use_awaitable, ec));
    // Tested before ec, so an accept aborted by the shutdown ends the loop at once rather than
    // after the retry pause.
    if (shutdown.is_cancelled()) co_return;
    if (ec) {
      co_await sleep_until(Clock::now() + kAcceptRetry);
      continue;
    }
    // Each connection on a strand of its own, made from the node's executor: one made from this
    // loop's would be this loop's strand itself, and every session would share it.
    auto starter = [node, pool_ptr](AcceptedConnection c) {
      base::spawn(node->executor(), serve_accepted_connection(node, *pool_ptr, std::move(c)), asio::detached);
    };
    admit_accepted_connection(hub, std::move(socket), remote, starter);
  }
}

// ---- dialling ----

namespace {

// The dialled session to its end; the dial's unit of the open-link count goes with it.
base::Task<void> run_dialled_session_task(SessionStart start, [[maybe_unused]] OpenLinkHandle unit) {
  co_await run_peer_session(std::move(start));
}

}  // namespace

base::Task<tl::expected<DialOutcome, ConnError>> dial_member_session(std::shared_ptr<PeerNode> node,
                                                                     base::BlockingPool& pool, tcp::endpoint addr,
                                                                     Digest device) {
  const auto& hub = node->links();
  const auto& chain = node->roster();
  if (hub->sync_paused() || !chain->self_is_member()) {
    co_return tl::unexpected(ConnError::of(ConnError::Kind::NotSyncing));
  }
  if (!chain->is_member(device)) co_return tl::unexpected(ConnError::of(ConnError::Kind::NotMember));
  if (!is_private_addr(addr.address())) co_return tl::unexpected(ConnError::of(ConnError::Kind::NotPrivate));
  auto lock = node->dial_lock(device);
  const auto shutdown = hub->shutdown_token();
  // Counted from here to the session's end: every early return drops the unit, and a started
  // session takes it along into its task.
  auto unit = hub->open_link();
  auto locking = lock->lock();
  auto acquired = co_await base::until_cancelled(shutdown, std::move(locking));
  if (!acquired) co_return tl::unexpected(ConnError::of(ConnError::Kind::NotSyncing));
  DialPermit permit{std::move(lock), std::move(*acquired)};
  // Asked only once the lock is held. Of two dials to one device the second waits for the first
  // one's handshake, then finds that session fresh and opens no second connection.
  if (hub->session_is_fresh(device)) {
    node->media()->locked_map_insert(device, addr);
    co_return DialOutcome::AlreadyConnected;
  }
  const auto& id = chain->identity();
  ZV_CO_ASSIGN_OR_RETURN(auto cfg, peer_tls_config(id.cert, id.key, device));
  auto dial = dial_peer_session(*hub, addr, cfg);
  ZV_CO_ASSIGN_OR_RETURN(auto dialled, co_await dial_with_timeout(shutdown, hub->config().grace_window, std::move(dial)));
  // Recorded only once the connection is made.
  node->remember_address(device, addr);
  auto activity = dialled.activity;
  std::shared_ptr<LinkStream> stream = erase_stream(std::move(*dialled.stream), dialled.config);
  SessionStart start{node,         &pool, std::move(stream), std::move(activity), addr, device, std::nullopt,
                     std::nullopt, true,  std::move(permit)};
  // The session runs on the executor of this dial, so the caller has to give each dial a strand of
  // its own.
  const auto ex = co_await asio::this_coro::executor;
  // Detached: Connected is returned while the session's own handshake may still be running or may
  // yet fail. The permit travels inside start and keeps the dial lock until that handshake ends.
  base::spawn(ex, run_dialled_session_task(std::move(start), std::move(unit)), asio::detached);
  node->media()->locked_map_insert(device, addr);
  co_return DialOutcome::Connected;
}

}  // namespace zorvane::peer
