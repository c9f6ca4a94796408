// GCC 12 reports the coroutine frames' sized delete as not matching the aligned allocation it
// pairs with (a false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "core/peer/pairing/inbound_link.hpp"

namespace zorvane::peer {

// Join links are not served in this build: the link is closed with "protocol".
util::Task<void> serve_join_link(std::shared_ptr<PeerNode> node, util::BlockingPool& pool, FrameLink link,
                                 Frame first) {
  (void)node;
  (void)pool;
  (void)first;
  co_await finish_peer_stream(std::move(link), CloseReason::Protocol);
}

}  // namespace zorvane::peer
