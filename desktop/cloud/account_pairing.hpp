// The desktop's side of cloud pairing runs: which runs this desktop opened, settling them once
// they ended (restarting the engine once for a device that has just joined an account), and the
// status the pages follow. The runs themselves live in the account layer (`SyncRuntime::pairings`).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "core/account/flows/pairing.hpp"
#include "base/async.hpp"
#include "desktop/bridge/account_records.hpp"
#include "desktop/bridge/command_error.hpp"
#include "desktop/cloud/sync_runtime.hpp"

namespace zorvane::desktop {

// `cancelled` / "Pairing was cancelled".
[[nodiscard]] ipc::CommandError pairing_cancelled();

// The attempt counter as a command reads it when it begins.
[[nodiscard]] std::uint64_t current_pairing_attempt(SyncRuntime& rt);
// Fails `cancelled` once cancel_all_pairings has run since `attempt` was read.
[[nodiscard]] tl::expected<void, ipc::CommandError> ensure_pairing_current(SyncRuntime& rt, std::uint64_t attempt);
// Records an opened run; a stale attempt or a closing application cancels it in the core and
// fails `cancelled` (the id stays until settling sees the run ended).
[[nodiscard]] tl::expected<void, ipc::CommandError> register_opened_pairing(SyncRuntime& rt, const std::string& id,
                                                                          std::uint64_t attempt);

// The account layer's start steps, run on a strand of the sync run-time of their own: the run they
// spawn keeps that strand, so the branches of its waits never complete on two threads at once.
[[nodiscard]] base::Task<tl::expected<account::PairingShowReply, AccountError>> start_show_on_strand(
    SyncRuntime& rt, std::optional<std::string> server_url);
[[nodiscard]] base::Task<tl::expected<std::string, AccountError>> start_enter_on_strand(SyncRuntime& rt,
                                                                                       std::string input,
                                                                                       std::string server_url);

// For a run that ended and that this desktop opened: on the new device after "done", restarts the
// engine when it was not yet started for the signed-in device; the id leaves `open_pairings`
// (so the restart happens at most once per id). Whether it restarted. The caller holds the slot.
// Here and below, Cancelled as the restart's start gives it (engine_start_logged).
[[nodiscard]] base::Task<cloud::OrCancelled<tl::expected<bool, ipc::CommandError>>> restart_engine_after_login(
    SyncRuntime& rt, std::string id, account::AccountPairingStatus status);
// Settles every opened run that ended and drops ids the core no longer knows. The caller holds
// the engine slot.
[[nodiscard]] base::Task<cloud::OrCancelled<tl::expected<void, ipc::CommandError>>> settle_open_pairings(
    SyncRuntime& rt);

struct PairingStatusOutcome {
  ipc::PairingStatusDto status;
  bool engine_restarted = false;
};
// The status of one run; a run that ended is settled first (under the engine slot).
[[nodiscard]] base::Task<cloud::OrCancelled<tl::expected<PairingStatusOutcome, ipc::CommandError>>>
pairing_status_flow(SyncRuntime& rt, std::string id);

// What a notice of a changed run does before `pairing_changed` is sent for it: the status step
// and, when it restarted the engine, the `sync_status` event. Failures are ignored; Cancelled is
// handed on.
[[nodiscard]] base::Task<cloud::OrCancelled<void>> settle_pairing_notice(std::shared_ptr<SyncRuntime> rt, shell::AppHandle app,
                                                     std::string id);

// The scheme and authority of a server URL without user info ("" for a blank text), for logs.
[[nodiscard]] std::string server_host_of(std::string_view url);

}  // namespace zorvane::desktop
