// The node's long-running and waiting tasks (coroutines, kept apart from the plain node code).
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "core/peer/conn/frame_link.hpp"
#include "core/peer/media_state.hpp"
#include "core/peer/node.hpp"
#include "core/peer/pairing_flows.hpp"
#include "core/peer/roster_chain.hpp"
#include "base/overloaded.hpp"

namespace zorvane::peer {

using namespace boost::asio::experimental::awaitable_operators;

base::Task<bool> RosterChangeReceiver::changed() {
  auto snap = co_await base::wait_changed(*watch_, seen_);
  if (!snap) co_return false;
  seen_ = snap->version;
  co_return true;
}

namespace {

struct RosterChanged {};
using NodeInput = std::variant<RosterChanged, SessionMessage>;
using NodeInputs = base::UnboundedChannel<NodeInput>;

// Each source is pumped into one queue that the task reads alone: a value taken by a branch that
// loses an `||` race would be dropped, so the task never waits on two sources at once.
base::Task<void> pump_roster_changes(RosterChangeReceiver changes, std::shared_ptr<NodeInputs> into,
                                     base::CancelToken stop) {
  for (;;) {
    auto r = co_await (changes.changed() || base::wait_cancelled(stop));
    if (r.index() == 1 || !std::get<0>(r)) break;
    if (!into->send(RosterChanged{})) break;
  }
  into->close();
}

base::Task<void> pump_session_messages(std::shared_ptr<SessionMessageChannel> messages,
                                       std::shared_ptr<NodeInputs> into, base::CancelToken stop) {
  for (;;) {
    auto r = co_await (messages->recv() || base::wait_cancelled(stop));
    if (r.index() == 1 || !std::get<0>(r)) break;
    if (!into->send(std::move(*std::get<0>(r)))) break;
  }
  into->close();
}

}  // namespace

base::Task<void> node_message_task(std::weak_ptr<PeerNode> weak, RosterChangeReceiver changes,
                                   std::shared_ptr<SessionMessageChannel> messages, base::CancelToken stop,
                                   base::BlockingPool& pool) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto inputs = std::make_shared<NodeInputs>(ex);
  // A change before the task started counts once.
  if (changes.take_change()) (void)inputs->send(RosterChanged{});
  base::spawn(ex, pump_roster_changes(std::move(changes), inputs, stop), boost::asio::detached);
  base::spawn(ex, pump_session_messages(std::move(messages), inputs, stop), boost::asio::detached);
  while (auto input = co_await inputs->recv()) {
    if (stop.is_cancelled()) break;
    auto node = weak.lock();
    if (!node) break;
    if (std::holds_alternative<RosterChanged>(*input)) {
      notify_group_event(*node, events::GroupChanged{});
      // The join requests follow the roster: refused when this device no longer hosts, dropped
      // when made for another group. Ending their runs may write the roster: off the I/O thread.
      auto refresh = [node] { refresh_join_requests(*node); };
      node.reset();
      (void)co_await pool.run(std::move(refresh));
      continue;
    }
    // Applying records seen times in the database: off the I/O thread. A session that came up
    // with a device completes the pairing runs whose delivery went to it.
    auto apply = [node, m = base::remaining_alternative<SessionMessage, RosterChanged>(std::move(*input))] {
      node->apply_session_message(m);
      if (const auto* opened = std::get_if<SessionOpened>(&m)) node->pairing_table().complete_runs_of(opened->device);
    };
    node.reset();
    // The closure is named before the await (a temporary closure inside co_await is miscompiled).
    (void)co_await pool.run(std::move(apply));
  }
  inputs->close();
}

void start_node_message_task(const boost::asio::any_io_executor& ex, std::weak_ptr<PeerNode> node,
                             RosterChangeReceiver changes, std::shared_ptr<SessionMessageChannel> messages,
                             base::CancelToken stop, base::BlockingPool& pool) {
  base::spawn(ex, node_message_task(std::move(node), std::move(changes), std::move(messages), std::move(stop), pool),
              boost::asio::detached);
}

base::Task<bool> wait_handover_done(std::shared_ptr<PeerNode> node, RosterChangeReceiver changes) {
  bool open = true;
  while (open && node->roster()->handover_pending()) open = co_await changes.changed();
  co_return open;
}

base::Task<bool> wait_until_host(std::shared_ptr<PeerNode> node, RosterChangeReceiver changes, std::string device_id) {
  const auto is_host = [&] {
    const auto r = node->roster()->roster();
    return r && r->host == device_id;
  };
  bool open = true;
  while (open && !is_host()) open = co_await changes.changed();
  co_return open;
}

base::Task<void> wait_peer_streams_drained(std::shared_ptr<LinkHub> hub, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    if (!hub->has_sessions()) co_return;
    if (std::chrono::steady_clock::now() >= deadline) co_return;
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace zorvane::peer
