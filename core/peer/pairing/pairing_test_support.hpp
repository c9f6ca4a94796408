// Starting pairing runs the way the desktop's show and enter commands do, for tests and the node
// test program: a shown code (as the existing device on a host, else as the new device) and an
// entered one (dialled at once when a direct address came with it).
#pragma once

#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "core/peer/node.hpp"
#include "core/peer/pairing/pairing_tasks.hpp"
#include "core/store/media/hash_keys.hpp"
#include "core/store/testing/raw_db.hpp"
#include "crypto/pairing_code.hpp"

namespace zorvane::peer::testing {

struct ShownCode {
  std::string run_id;
  proto::PairingCode code;
};

inline std::optional<ShownCode> show_pairing_code(const std::shared_ptr<PeerNode>& node, const std::string& run_id) {
  auto code = crypto::generate_pairing_code();
  if (!code) return std::nullopt;
  const bool host = is_host_role(node->role());
  if (!host && node->role() == PeerRole::GroupMember) return std::nullopt;
  if (host) {
    auto guard = node->gate()->read();
    if (!guard || !store::ensure_peer_hash_key(*node->store())) return std::nullopt;
  }
  auto run = LanPairing::make(crypto::derive_pair_session_id(*code), proto::PairingCode(*code), true,
                              node->pairing_config(), 0);
  run.new_device_shows = !host;
  run.this_is_existing = host;
  if (host) {
    auto session = crypto::PairingSession::create(proto::PairingCode(*code), crypto::ShowMode::ExistingShows);
    if (!session) return std::nullopt;
    run.session.emplace(std::move(*session));
  }
  node->pairing_table().insert(run_id, std::move(run));
  spawn_pairing_run(node->executor(), node->blocking_pool(), node, run_id, node->pairing_config().pairing_lifetime);
  return ShownCode{run_id, std::move(*code)};
}

struct Direct {
  boost::asio::ip::tcp::endpoint address;
  DeviceId device{};
};

inline bool enter_pairing_code(const std::shared_ptr<PeerNode>& node, const std::string& run_id,
                               const proto::PairingCode& code, const std::optional<Direct>& direct) {
  if (is_host_role(node->role())) {
    auto guard = node->gate()->read();
    if (!guard || !store::ensure_peer_hash_key(*node->store())) return false;
  }
  const auto session = crypto::derive_pair_session_id(code);
  auto run = LanPairing::make(session, proto::PairingCode(code), false, node->pairing_config(), 0);
  if (direct) run.target_peer = direct->device;
  node->pairing_table().insert(run_id, std::move(run));
  spawn_pairing_run(node->executor(), node->blocking_pool(), node, run_id, node->pairing_config().pairing_lifetime);
  if (direct) (void)node->accept_pairing_input(session_hex(session), direct->address, direct->device);
  return true;
}

}  // namespace zorvane::peer::testing
