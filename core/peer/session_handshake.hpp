#pragma once
// The opening of every LAN session, on both ends alike: hello, then the two roster chains are
// brought to the same newest version and digest with roster_want / roster / roster_ack frames,
// whichever side is ahead. It succeeds only when both hold the same head, both are members of it
// and the peer has not moved to another group; otherwise it returns the end to close with (it
// never writes a close frame itself).
//
// Every receive of the handshake shares one deadline, connect_timeout from the start, renewed only
// when the chain moved (after this side stored versions and acknowledged them, or accepted the
// peer's acknowledgement of a version it holds). Roster writes run on the blocking pool; the jobs
// own their inputs, so a session dropped meanwhile leaves them safe to finish.

#include <cstdint>
#include <memory>
#include <optional>

#include <tl/expected.hpp>

#include "core/peer/roster_chain.hpp"
#include "core/peer/session_io.hpp"
#include "proto/peer_records.hpp"
#include "base/async.hpp"

namespace zorvane::peer {

// What the handshake learns for the established session.
struct HandshakePeer {
  std::uint64_t version = 0;                        // the peer's roster version, advanced by its acks
  Digest head{};
  bool blob_link = false;                           // the connection opened with blob_open
  std::optional<store::ReconcileMsg> reconcile;     // sent by a peer that finished first
  std::optional<std::uint16_t> listen_port;
};

struct HandshakeIo {
  ReaderChannel& frames;
  base::CancelToken shutdown;
  SessionWriter& writer;
  std::shared_ptr<RosterChain> chain;
  base::BlockingPool& pool;
  Digest peer_id{};  // the fingerprint of the certificate the peer presented in TLS
  Clock::duration connect_timeout = std::chrono::seconds(5);
};

inline constexpr std::uint32_t kProtocolVersion = 3;

[[nodiscard]] base::Task<tl::expected<void, SessionEnd>> peer_handshake(HandshakeIo io, HandshakePeer& peer);

}  // namespace zorvane::peer
