#pragma once
// One LAN session per connection, whoever opened it: the membership gate, the handshake, the
// admission into the node's session table, the opening exchange and then the run loop that sends
// queued frames, roster versions and operation batches and answers what the peer sends, until the
// session ends with one SessionEnd. The end is closed with its close reason and reported to the
// node (SessionEnded) unless the session was a failed handshake the failure gate holds back.
//
// Also the two ways into a session: the listener's accept loop with the TLS server side, and the
// dial of a member.
//
// Every session runs on a strand of its own; database work runs on the blocking pool and owns its
// inputs, so a session that ends first leaves its jobs safe to finish.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "core/peer/conn/admission.hpp"
#include "core/peer/conn/link_hub.hpp"
#include "core/peer/conn/link_stream.hpp"
#include "core/peer/conn/tracked_stream.hpp"
#include "core/peer/wire/frame.hpp"
#include "core/peer/node.hpp"
#include "core/peer/wire/peer_error.hpp"
#include "base/async.hpp"

namespace zorvane::peer {

// The most operations a received batch may hold.
inline constexpr std::size_t kMaxBatchOps = 2000;

struct SessionStart {
  std::shared_ptr<PeerNode> node;
  base::BlockingPool* pool = nullptr;
  std::shared_ptr<LinkStream> stream;
  std::shared_ptr<ActivityTracker> activity;
  boost::asio::ip::tcp::endpoint remote;
  Digest peer_id{};                  // the fingerprint of the peer's TLS certificate
  std::optional<ConnSlot> pending_slot;  // accepted connections
  std::optional<Frame> first_frame;  // read ahead by the accepting side
  bool dialled = false;
  std::optional<DialPermit> handshake_permit;  // dialled sessions: given back when the handshake ends
};

// A dial that succeeded: a session was started, or the device's session was already live.
enum class DialOutcome : std::uint8_t { Connected, AlreadyConnected };

// The ops frame of one batch part. A lone operation that would pass the frame limit goes without
// its rich forms (html, rtf), and when even that is too large, without its content: the peer keeps
// the add as a gap, the stream stays in order and the item stays stored here; the op is marked on
// the hub (and logged) so that the gap is not filled again.
[[nodiscard]] Frame ops_frame(LinkHub& hub, store::OpBatch part);
// Removes the marked operations the peer already holds in sequence (gap fills) from a pick.
void drop_unsendable_fills(const LinkHub& hub, std::vector<store::PeerOp>& ops,
                           const std::vector<store::StreamState>& peer);

// Runs the session to its end. Spawn it on a strand of its own.
base::Task<void> run_peer_session(SessionStart start);

// The listener: accepts until the node's shutdown token fires (50 ms pause after an accept error)
// and starts serve_accepted_connection for every admitted connection.
base::Task<void> accept_loop(std::shared_ptr<PeerNode> node, base::BlockingPool& pool,
                             std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor);

// An admitted connection: the TLS server handshake (within grace_window), the peer's id from its
// certificate, then a session; a connection that opens with a pairing or join frame goes to the
// node hook instead when it wants such links, and is closed otherwise.
base::Task<void> serve_accepted_connection(std::shared_ptr<PeerNode> node, base::BlockingPool& pool,
                                           AcceptedConnection conn);

// Dials a member and starts the session. Refused before anything is locked or dialled: NotSyncing
// while paused or when this device is no member, NotMember for a device that is no member (or
// moved away), NotPrivate for a public address. Then, holding the device's dial lock until the
// session's handshake has ended: AlreadyConnected when its session is fresh (nothing dialled),
// otherwise the dial (TimedOut, Io, Tls; NotSyncing when the node shuts down), the address
// remembered and the session started. Every success records the address in the media state's
// address book.
[[nodiscard]] base::Task<tl::expected<DialOutcome, ConnError>> dial_member_session(std::shared_ptr<PeerNode> node,
                                                                            base::BlockingPool& pool,
                                                                            boost::asio::ip::tcp::endpoint addr,
                                                                            Digest device);

}  // namespace zorvane::peer
