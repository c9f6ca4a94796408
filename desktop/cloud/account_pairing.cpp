#include "desktop/cloud/account_pairing.hpp"

#include <vector>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/expected_macros.hpp"
#include "core/account/flows/pairing.hpp"
#include "base/mutex.hpp"
#include "base/text.hpp"

namespace zorvane::desktop {
namespace {

using account::AccountPairingRole;
using account::AccountPairingState;

// Runs `f` (a blocking read answering expected<_, CommandError>) on the blocking pool.
template <class F>
base::Task<std::invoke_result_t<F&>> off_io_thread(SyncRuntime& rt, F f) {
  if (!rt.runtime) co_return f();
  ZV_CO_ASSIGN_OR_RETURN(auto r, co_await rt.runtime->blocking().run(std::move(f)),
      ipc::CommandError::direct("account_read", std::string(base::blocking_error_message(error))));
  co_return std::move(r);
}

bool ended(const account::AccountPairingStatus& s) {
  return s.state == AccountPairingState::Done || s.state == AccountPairingState::Failed;
}

ipc::CommandError unknown_pairing() {
  return ipc::CommandError::from_account_error(AccountError::invalid_input("unknown pairing"));
}

}  // namespace

ipc::CommandError pairing_cancelled() { return ipc::CommandError::direct("cancelled", "Pairing was cancelled"); }

std::uint64_t current_pairing_attempt(SyncRuntime& rt) {
  base::MutexLock lock(rt.pairing_mutex);
  return rt.pairing_attempt;
}

tl::expected<void, ipc::CommandError> ensure_pairing_current(SyncRuntime& rt, std::uint64_t attempt) {
  base::MutexLock lock(rt.pairing_mutex);
  if (attempt != rt.pairing_attempt) return tl::unexpected(pairing_cancelled());
  return {};
}

tl::expected<void, ipc::CommandError> register_opened_pairing(SyncRuntime& rt, const std::string& id,
                                                            std::uint64_t attempt) {
  {
    base::MutexLock lock(rt.pairing_mutex);
    rt.open_pairings.insert(id);
    if (attempt == rt.pairing_attempt && !rt.closing.load()) return {};
  }
  ZV_TRY(rt.pairings->cancel(id), ipc::CommandError::from_account_error(error));
  return tl::unexpected(pairing_cancelled());
}

base::Task<tl::expected<account::PairingShowReply, AccountError>> start_show_on_strand(
    SyncRuntime& rt, std::optional<std::string> server_url) {
  auto ex = rt.runtime ? rt.runtime->executor() : co_await boost::asio::this_coro::executor;
  co_return co_await base::spawn(ex, rt.pairings->start_show(std::move(server_url), std::nullopt),
                                 boost::asio::use_awaitable);
}

base::Task<tl::expected<std::string, AccountError>> start_enter_on_strand(SyncRuntime& rt, std::string input,
                                                                         std::string server_url) {
  auto ex = rt.runtime ? rt.runtime->executor() : co_await boost::asio::this_coro::executor;
  co_return co_await base::spawn(ex, rt.pairings->start_enter(std::move(input), std::move(server_url)),
                                 boost::asio::use_awaitable);
}

base::Task<cloud::OrCancelled<tl::expected<bool, ipc::CommandError>>> restart_engine_after_login(
    SyncRuntime& rt, std::string id, account::AccountPairingStatus status) {
  using Restarted = tl::expected<bool, ipc::CommandError>;
  {
    base::MutexLock lock(rt.pairing_mutex);
    if (!rt.open_pairings.contains(id)) co_return Restarted(false);
  }
  bool restarted = false;
  if (status.state == AccountPairingState::Done && status.role == AccountPairingRole::NewDevice) {
    auto read = [&rt]() { return read_account_state(rt); };
    auto read_state = co_await off_io_thread(rt, read);
    if (!read_state) co_return Restarted(tl::unexpected(std::move(read_state.error())));
    auto state = std::move(*read_state);
    if (state) {
      std::optional<std::string> started_for;
      {
        base::MutexLock lock(rt.start_mutex);
        if (rt.engine_start_record) started_for = rt.engine_start_record->device_id;
      }
      if (started_for != state->device_id) {
        // A failed start is recorded by the restart and shows in the sync status.
        ZV_CO_TRY(co_await restart_engine(rt, state->server_url, state->device_id));
        restarted = true;
      }
    }
  }
  {
    base::MutexLock lock(rt.pairing_mutex);
    rt.open_pairings.erase(id);
  }
  co_return Restarted(restarted);
}

base::Task<cloud::OrCancelled<tl::expected<void, ipc::CommandError>>> settle_open_pairings(SyncRuntime& rt) {
  using Settled = tl::expected<void, ipc::CommandError>;
  std::vector<std::string> open;
  {
    base::MutexLock lock(rt.pairing_mutex);
    open.assign(rt.open_pairings.begin(), rt.open_pairings.end());
  }
  for (auto& id : open) {
    tl::expected<account::AccountPairingStatus, AccountError> status =
        tl::unexpected(AccountError::invalid_input("unknown pairing"));
    if (rt.pairings) status = rt.pairings->status(id);
    if (!status) {
      base::MutexLock lock(rt.pairing_mutex);
      rt.open_pairings.erase(id);
      continue;
    }
    if (!ended(*status)) continue;
    ZV_CO_ASSIGN_OR_RETURN(auto settled, co_await restart_engine_after_login(rt, id, std::move(*status)));
    if (!settled) co_return Settled(tl::unexpected(std::move(settled.error())));
  }
  co_return Settled{};
}

base::Task<cloud::OrCancelled<tl::expected<PairingStatusOutcome, ipc::CommandError>>> pairing_status_flow(
    SyncRuntime& rt, std::string id) {
  using Outcome = tl::expected<PairingStatusOutcome, ipc::CommandError>;
  if (!rt.pairings) co_return Outcome(tl::unexpected(unknown_pairing()));
  auto status = rt.pairings->status(id);
  if (!status) co_return Outcome(tl::unexpected(ipc::CommandError::from_account_error(status.error())));
  PairingStatusOutcome out;
  if (ended(*status)) {
    auto slot = co_await rt.engine_slot.lock();
    ZV_CO_ASSIGN_OR_RETURN(auto restart, co_await restart_engine_after_login(rt, id, *status));
    if (!restart) co_return Outcome(tl::unexpected(std::move(restart.error())));
    out.engine_restarted = *restart;
    if (status->state == AccountPairingState::Done && status->role == AccountPairingRole::NewDevice) {
      auto snapshot = [&rt]() { return sync_status_snapshot(rt); };
      auto sync = co_await off_io_thread(rt, snapshot);
      if (!sync) co_return Outcome(tl::unexpected(std::move(sync.error())));
      if (sync->issue) out.status.sync_start_failed = true;
    }
  }
  auto& dto = out.status;
  dto.pairing_id = status->pairing_id;
  dto.role = std::string(account::role_text(status->role));
  dto.phase = std::string(account::state_text(status->state));
  dto.digits = status->digits;
  dto.peer_name = status->peer_name;
  dto.peer_platform = status->peer_platform;
  if (status->failure) dto.failure = std::string(account::failure_text(*status->failure));
  dto.expires_at_ms = status->expires_at_ms;
  dto.server_unreachable = !ended(*status) && status->server_unreachable;
  co_return Outcome(std::move(out));
}

base::Task<cloud::OrCancelled<void>> settle_pairing_notice(std::shared_ptr<SyncRuntime> rt, shell::AppHandle app,
                                                           std::string id) {
  ZV_CO_ASSIGN_OR_RETURN(auto outcome, co_await pairing_status_flow(*rt, std::move(id)));
  if (!outcome || !outcome->engine_restarted || !app) co_return cloud::OrCancelled<void>();
  auto snapshot = weakly_held(rt, [](SyncRuntime& held) { return sync_status_snapshot(held); });
  auto status = co_await off_io_thread(*rt, snapshot);
  emit_sync_status(*app, status);
  co_return cloud::OrCancelled<void>();
}

std::string server_host_of(std::string_view url) {
  const std::string_view text = base::trim_white_space(url);
  std::string_view scheme;
  std::string_view rest = text;
  bool has_scheme = false;
  if (auto at = text.find("://"); at != std::string_view::npos) {
    scheme = text.substr(0, at);
    rest = text.substr(at + 3);
    has_scheme = true;
  }
  std::string_view authority = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  if (auto at = authority.find('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!has_scheme) return std::string(authority);
  std::string out(scheme);
  out.append("://").append(authority);
  return out;
}

}  // namespace zorvane::desktop
