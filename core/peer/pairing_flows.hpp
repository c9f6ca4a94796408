#pragma once
// The two places where the node itself starts a pairing flow: a link another device opened with a
// pairing or join frame first, and the join requests after a roster change. They are declared here,
// beside the node, and defined with the flows in pairing/, so that the flows include the node and
// not the other way round.

#include <memory>

#include "core/peer/conn/frame_link.hpp"
#include "core/peer/wire/frame.hpp"

namespace zorvane::peer {

class PeerNode;

// Starts handle_inbound_link (pairing/inbound_link.hpp) on a strand of the node's executor.
void spawn_inbound_link(const std::shared_ptr<PeerNode>& node, FrameLink link, Frame first);

// After a roster change: every request refused when this device no longer hosts, else the
// requests of another group dropped. Blocks (ends runs).
void refresh_join_requests(PeerNode& node);

}  // namespace zorvane::peer
