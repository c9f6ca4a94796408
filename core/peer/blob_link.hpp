#pragma once
// Blob links: connections a member opens only to fetch the bytes of an item's media. They open
// like sessions (blob_open, then the usual handshake) but never enter the session table.
//
// The serving side answers blob_get requests one after the other: blob_none when nothing can be
// served (the link stays open), otherwise blob_have with the media's total size and the bytes from
// the asked offset in chunks of at most 256 KiB, while it holds one of the node's four serving
// permits (never waited for: none free ends the link Busy). Both devices' membership is checked
// before every request and every chunk. Any other end closes the whole link with its reason.

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "core/peer/blob_link_service.hpp"
#include "core/peer/conn/admission.hpp"
#include "core/peer/conn/link_hub.hpp"
#include "core/peer/node.hpp"
#include "core/peer/wire/peer_error.hpp"
#include "core/peer/session_io.hpp"
#include "core/store/media/file_sets.hpp"
#include "base/async.hpp"

namespace zorvane::peer {

// The largest blob_chunk a server sends.
inline constexpr std::uint64_t kBlobChunkBytes = 262'144;

// What a blob link keeps of its session once the handshake is done.
struct SessionLink {
  Digest peer_id{};  // from the peer's TLS certificate
  std::shared_ptr<LinkHub> hub;
  base::BlockingPool* pool = nullptr;
  SessionWiring wiring;  // the frame channel, the reader task, the shutdown token
  SessionWriter writer;
  std::optional<ConnSlot> session_slot;  // accepted connections
};

// Serves until the link ends, then closes it with the end's reason and releases it. Nothing is
// reported.
base::Task<void> serve_blob_link(SessionLink link);

// The close frame for `end` (none for PeerClosed and Disconnected), flush and shutdown within 1 s,
// failures ignored; then the slot is given back and the reader stopped.
base::Task<void> close_link(SessionLink& link, const SessionEnd& end);

// Why a fetch link could not be opened: the dial's error, or the end of the handshake (its close
// frame has been sent).
using BlobLinkError = std::variant<ConnError, SessionEnd>;

// Dials `device` at `addr` as a blob link (run it on a strand: the link's reader runs there): blob_open, then the handshake (the rosters are brought
// in step before any blob frame). The link is not entered in the session table; the caller ends
// it with close_link. Refused before any connection: NotSyncing while paused or when this device
// is no member, NotMember for a device that is no member (or moved away), NotPrivate for a public
// address.
[[nodiscard]] base::Task<tl::expected<SessionLink, BlobLinkError>> open_blob_fetch_link(
    std::shared_ptr<PeerNode> node, base::BlockingPool& pool, boost::asio::ip::tcp::endpoint addr, Digest device);

}  // namespace zorvane::peer
