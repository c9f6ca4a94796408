// The host's side of a join request: the link a joining device opened, the requests' expiry, the
// pairing run an approved request turns into, and the clean-up after a roster change.
//
// Locks: the join state is taken before the pairing table and only for in-memory steps; runs are
// ended (which may block: a member added by the run leaves the roster again) on the blocking
// pool, and events are sent, only after both are released. Coroutines: run them on the link's
// strand.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/peer/conn/frame_link.hpp"
#include "core/peer/join_state.hpp"
#include "core/peer/pairing_table.hpp"
#include "base/async.hpp"

namespace zorvane::peer {

class PeerNode;

// Read limit of a join link until the user approved, and after.
inline constexpr std::size_t kJoinReadLimit = 4096;
inline constexpr std::size_t kJoinPairingReadLimit = 1048576;
// How much longer than the request's lifetime one wait for the answer lasts.
inline constexpr Duration kJoinAnswerSlack = std::chrono::seconds(5);

// Serves one accepted link whose first frame is not pair_hello: join_cancel, join_request (nonce,
// reveal, the wait for the user's answer, then pairing on the same link), anything else is
// refused with protocol. Consumes the link.
base::Task<void> serve_join_link(std::shared_ptr<PeerNode> node, base::BlockingPool& pool, FrameLink link, Frame first);

// A run that failed in a way the joiner may retry on a new link (Network, DeliveryFailed).
[[nodiscard]] bool join_run_retryable(const PairingTable& table, const std::string& run_id);
// What a request keeps of its run while pruning: open, or retryable.
[[nodiscard]] bool join_run_kept(const PairingTable& table, const std::string& run_id);

struct JoinRunMade {
  std::string run_id;
  proto::PairingCode code;
};
// The pairing run of the approved request (id, generation): the live one again for a joiner that
// comes back, else a new run while the request is before its deadline and this device still hosts
// the request's group. Starts the run's expiry. May block (ends a run that answered a claim on a
// lost link): call it from the blocking pool.
[[nodiscard]] std::optional<JoinRunMade> make_join_run(const std::shared_ptr<PeerNode>& node,
                                                       base::BlockingPool& pool,
                                                       const boost::asio::any_io_executor& ex, const std::string& id,
                                                       std::uint64_t generation);

// Expires the request `id` at `deadline` unless the node is gone by then.
void spawn_join_expiry(const boost::asio::any_io_executor& ex, std::weak_ptr<PeerNode> node, std::string id,
                       MonoTime deadline);

// Every request refused with join_rejected and every open join run cancelled (the group was
// rebuilt or left). Blocks.
void cancel_join_requests(PeerNode& node);

}  // namespace zorvane::peer
