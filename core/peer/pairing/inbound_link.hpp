// Links other devices open to this one with a pairing or join frame first. One task per link owns
// it to its end: pair_hello goes to the pairing run that shows its session, every other first
// frame to the join branch. Coroutines: spawn each on a strand of its own.
#pragma once

#include <memory>
#include <string>

#include "core/peer/conn/frame_link.hpp"
#include "core/peer/wire/frame.hpp"
#include "base/async.hpp"

namespace zorvane::peer {

class PeerNode;

// Always consumes the link: closed with a reason, or dropped.
[[nodiscard]] base::Task<void> handle_inbound_link(std::shared_ptr<PeerNode> node, base::BlockingPool& pool,
                                                   FrameLink link, Frame first);

// A pair_hello naming `session_text`: refused with code_unknown, inactive or the reason an ended
// run left, or served in the role the run's direction gives.
[[nodiscard]] base::Task<void> serve_pairing_link(std::shared_ptr<PeerNode> node, base::BlockingPool& pool,
                                                  FrameLink link, std::string session_text);

// Every other first frame (join requests and their withdrawal); join_link.cpp.
[[nodiscard]] base::Task<void> serve_join_link(std::shared_ptr<PeerNode> node, base::BlockingPool& pool,
                                               FrameLink link, Frame first);

}  // namespace zorvane::peer
