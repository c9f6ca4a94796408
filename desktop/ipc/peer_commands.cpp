// The LAN commands. Removals and the history clear need only the history store; every other
// body needs the desktop's LAN runtime and, until that is part of the build, fails after the
// checks that come before the runtime is reached with the dispatcher's "{name} is not available
// in this build".
#include "desktop/ipc/peer_commands.hpp"

#include <variant>

#include "base/expected_macros.hpp"
#include "base/text.hpp"
#include "core/peer/pairing_table.hpp"
#include "core/store/history/delete.hpp"
#include "base/log.hpp"
#include "desktop/common/history_texts.hpp"
#include "desktop/ipc/dispatch.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/lan/lan_sync.hpp"
#include "desktop/state/state.hpp"

namespace zorvane::desktop::ipc {

namespace {

constexpr std::string_view kNoSuchDevice = "no such device in the list";

bool is_hex_digit(char c) noexcept {
  const char l = base::ascii_lower(c);
  return (l >= '0' && l <= '9') || (l >= 'a' && l <= 'f');
}

Failure local_failure(std::string text) { return Failure(CommandError::direct("local", std::move(text))); }

// The removals run one after another, in the given order; the first failure stops them and the
// items before it stay removed. The group is not opened for them.
base::Task<BodyResult> peer_delete_items(AsyncCall call) {
  auto rt = call.inject.peer;
  const bool this_device = call.text(1) == "this_device";
  auto job = [rt, ids = call.texts(0), this_device]() -> tl::expected<std::monostate, Failure> {
    for (const auto& id : ids) {
      ZV_TRY(rt->propagate_deletes(id, this_device), local_failure(std::move(error)));
    }
    return std::monostate{};
  };
  auto r = co_await run_blocking(call, std::move(job));
  if (!r) co_return tl::unexpected(std::move(r.error()));
  co_return null_value();
}

// Every item that is not a favourite goes, here or on every device of the group; the reply
// counts the items removed here. The group is not opened for it.
base::Task<BodyResult> peer_clear_history(AsyncCall call) {
  auto rt = call.inject.peer;
  const bool everywhere = call.text(0) == "everywhere";
  auto job = [core = rt->core, everywhere]() -> tl::expected<std::uint64_t, Failure> {
    if (!core) return tl::unexpected(local_failure("the history is not open"));
    // The store's own text: the page chooses the words for its cause (a damaged file, a busy one).
    auto removed = store::clear_history_batches(*core, true, everywhere);
    if (!removed) {
      const store::ClearStopped& stopped = removed.error();
      log_history_step_failed("history clear", core->db_path().string(), stopped.message());
      // The batches before the failure stay removed, and their deletions go to the group: the
      // page must not say that nothing was removed.
      CommandError error = CommandError::direct("local", stopped.message());
      if (stopped.removed > 0) {
        base::log_info("history clear stopped after " + std::to_string(stopped.removed) + " non-favorite items removed");
        error.removed = stopped.removed;
      }
      return tl::unexpected(Failure(std::move(error)));
    }
    return *removed;
  };
  ZV_CO_ASSIGN_OR_RETURN(auto r, co_await run_blocking(call, std::move(job)));
  base::log_info(std::string("history cleared (") + (everywhere ? "every device" : "this device") +
                 "): " + std::to_string(r) + " non-favorite items removed");
  co_return std::to_string(r);
}

}  // namespace

tl::expected<void, CommandError> check_pairing_input(std::string_view input) {
  if (input.size() > kPairingInputMaxBytes) return tl::unexpected(CommandError::direct("bad_request", "pairing input too long"));
  return {};
}

tl::expected<std::string, CommandError> read_host_id(std::string_view text) {
  if (text.size() != 64) return tl::unexpected(CommandError::direct("bad_request", std::string(kNoSuchDevice)));
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!is_hex_digit(c)) return tl::unexpected(CommandError::direct("bad_request", std::string(kNoSuchDevice)));
    out.push_back(base::ascii_lower(c));
  }
  return out;
}

bool names_this_device(std::string_view device_id, std::string_view self_id) noexcept {
  return base::iequals_ascii(device_id, self_id);
}

std::string_view pairing_command_code(peer::PairingFailure::Kind k) noexcept {
  using P = peer::PairingFailure::Kind;
  switch (k) {
    case P::Expired: return "expired";
    case P::Cancelled: return "cancelled";
    case P::CodeUsed: return "code_used";
    case P::WrongCode: return "expired";
    case P::Network: return "network";
    case P::Mismatch: return "mismatch";
    case P::AlreadyInGroup: return "already_logged_in";
    case P::NotHost: return "not_host";
    case P::DeliveryFailed: return "network";
    case P::TooManyAttempts: return "mismatch";
    case P::ListTooLarge: return "rejected";
    case P::Internal: return "local";
    case P::Backgrounded: return "network";
    case P::Rejected: return "rejected";
  }
  return "local";
}

std::string_view pairing_status_failure(peer::PairingFailure::Kind k) noexcept {
  using P = peer::PairingFailure::Kind;
  switch (k) {
    case P::AlreadyInGroup:
    case P::NotHost:
    case P::Internal: return "rejected";
    default: return pairing_command_code(k);
  }
}

std::string_view peer_error_code(const peer::PeerError& e) noexcept {
  using K = peer::PeerError::Kind;
  switch (e.kind) {
    case K::Identity: return "secret";
    case K::NotInGroup: return "not_logged_in";
    case K::AlreadyInGroup: return "already_logged_in";
    case K::NotHost: return "not_host";
    case K::HostNotConnected: return "host_not_connected";
    case K::HandoverTimeout: return "network";
    case K::NoSuchDevice:
    case K::NotPairingInput: return "bad_request";
    case K::NoSuchPairing: return "code_used";
    case K::Pairing: return pairing_command_code(e.failure.kind);
    case K::Store: return "local";
    case K::Tls: return "internal";
  }
  return "internal";
}

PairingStatusDto peer_pairing_status_dto(const peer::PairingStatus& status, bool this_device_hosts) {
  static constexpr std::array<std::string_view, 4> kPhases{"waiting_peer", "waiting_approval", "done", "failed"};
  PairingStatusDto dto;
  dto.pairing_id = status.run_id;
  const bool existing = status.this_is_existing.value_or(this_device_hosts);
  dto.role = existing ? "existing_device" : "new_device";
  const auto phase = static_cast<std::size_t>(status.phase);
  dto.phase = std::string(phase < kPhases.size() ? kPhases[phase] : kPhases[3]);
  if (status.peer) {
    dto.peer_name = status.peer->first;
    dto.peer_platform = status.peer->second;
  }
  if (status.failure) dto.failure = std::string(pairing_status_failure(status.failure->kind));
  dto.expires_at_ms = static_cast<std::int64_t>(status.expires_at_ms);
  dto.server_unreachable = status.retrying;
  dto.verify_code = status.verify_code;
  return dto;
}

void install_peer_commands() {
  register_async_body("peer_delete_items", peer_delete_items);
  register_async_body("peer_clear_history", peer_clear_history);
}

}  // namespace zorvane::desktop::ipc
