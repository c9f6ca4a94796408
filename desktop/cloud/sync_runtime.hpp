// The desktop's cloud sync controller: one SyncRuntime for the life of the process, owning the
// engine and deciding when it runs (at launch for a signed-in, enabled account; after a sign-in;
// stopped when the engine reports this device revoked). Its engine slot serialises every start,
// stop and account command; the closing flag makes them refuse once the application exits.
//
// Lock order: the engine slot, then the Core's session lock, then the engine's own locks. The
// plain mutexes here are innermost and never held across a wait. UI events are sent to the windows
// without waiting for them (the shell's emit may be called from any thread).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>

#include <tl/expected.hpp>

#include "core/cloud/core.hpp"
#include "core/cloud/engine.hpp"
#include "core/store/cloud/account.hpp"
#include "core/store/store.hpp"
#include "core/store/sync_state.hpp"
#include "base/async.hpp"
#include "base/cancel.hpp"
#include "base/mutex.hpp"
#include "desktop/bridge/command_error.hpp"
#include "desktop/bridge/sync_records.hpp"
#include "desktop/shell/shell.hpp"
#include "platform/credential_store.hpp"

namespace zorvane::account {
class AccountPairings;
}

namespace zorvane::desktop {

class AutoDownloadMarker;
struct RecoverySlot;

struct SyncRuntime {
  SyncRuntime() = default;
  SyncRuntime(const SyncRuntime&) = delete;
  SyncRuntime& operator=(const SyncRuntime&) = delete;
  // Shuts the run-time down first (its threads joined), so that nothing of it still runs while the
  // engine and the store go. Never runs on one of the run-time's own threads when made by
  // new_sync_runtime.
  ~SyncRuntime();

  // Remembers that the user chose the automatic-download setting: the empty marker
  // "auto-download-chosen" of the data directory (none without one). A failure is only logged.
  void set_auto_download_chosen();

  std::atomic<bool> closing{false};
  std::filesystem::path data_dir;
  // The data directory's automatic-download marker, shared with LAN sync; set by setup (none in a
  // runtime made by hand).
  std::shared_ptr<AutoDownloadMarker> auto_download;
  // The store whose sync state row names the account and its server; set once by setup.
  std::shared_ptr<store::Store> core;

  // ---- set by sync_setup_step (all empty in a runtime made by hand) ----
  // The run-time the engine and the account work run on.
  std::shared_ptr<base::Runtime> runtime;
  // The Core facade: the store with the session lock, the token lock and the credential store.
  std::shared_ptr<cloud::Core> account;
  std::shared_ptr<cloud::SyncEngine> engine;
  // The lifecycle lock of the engine and the account commands.
  base::AsyncMutex engine_slot;

  // The account pairing runs of the Core (destroyed before it).
  std::shared_ptr<account::AccountPairings> pairings;

  // Pairing runs this desktop opened and not yet settled.
  base::Mutex pairing_mutex;
  std::set<std::string> open_pairings GUARDED_BY(pairing_mutex);
  std::uint64_t pairing_attempt GUARDED_BY(pairing_mutex) = 0;

  struct StartRecord {
    std::string device_id;
    bool failed = false;
  };
  struct TransferMemory {
    std::uint64_t last_total = 0;
    std::uint64_t last_delta = 0;
  };
  base::Mutex keychain_mutex;
  std::optional<std::string> keychain_issue GUARDED_BY(keychain_mutex);
  // While the keyring cannot answer at launch, the engine's start is tried again this often (tests
  // shorten it); the first failure is warned of once.
  std::chrono::milliseconds keyring_retry = std::chrono::minutes(1);
  std::atomic<bool> keyring_warned{false};
  base::Mutex start_mutex;
  std::optional<StartRecord> engine_start_record GUARDED_BY(start_mutex);
  base::Mutex transfer_mutex;
  TransferMemory transfer_memory GUARDED_BY(transfer_mutex);
  // The listener registered with the Core's pairing notices at start-up; taken out at exit.
  base::Mutex subscription_mutex;
  std::optional<cloud::Core::ListenerId> core_subscription GUARDED_BY(subscription_mutex);

  // The recovery code being set up for `account` between the commands that make and show it
  // (account_flows.cpp); made on first use, never persisted.
  base::Mutex recovery_mutex;
  std::shared_ptr<RecoverySlot> recovery GUARDED_BY(recovery_mutex);

  // The cloud downloads running through the download_original command, by item id, with their
  // tokens.
  base::Mutex download_requests_mutex;
  std::map<std::string, base::CancelToken> download_requests GUARDED_BY(download_requests_mutex);
};

// An empty runtime, shared so that its end always comes after its run-time's threads are joined,
// off them: should the last holder be one of its tasks or jobs, the runtime ends on a thread of its
// own. Every runtime is made here (make_sync_runtime, and tests that fill one by hand).
[[nodiscard]] std::shared_ptr<SyncRuntime> new_sync_runtime();

// `f(runtime)` as a blocking job that holds the runtime only weakly, so that the job is never what
// keeps it. `f` answers tl::expected<_, ipc::CommandError>; the job answers account_read once the
// runtime has gone.
template <class F>
[[nodiscard]] auto weakly_held(std::weak_ptr<SyncRuntime> weak, F f) {
  return [weak = std::move(weak), f = std::move(f)]() mutable -> std::invoke_result_t<F&, SyncRuntime&> {
    auto held = weak.lock();
    if (!held) return tl::unexpected(ipc::CommandError::direct("account_read", "the sync runtime has ended"));
    return f(*held);
  };
}

// The signed-in account and, when the last session ended by revocation, why.
struct AccountFacts {
  std::optional<store::SyncState> state;
  std::optional<store::LastSessionInfo> revoked;
};

// The engine slot, unless the application is closing (tested before and after waiting for it).
[[nodiscard]] base::Task<tl::expected<base::AsyncMutex::Guard, ipc::CommandError>> refuse_if_closing(SyncRuntime& rt);
[[nodiscard]] tl::expected<std::optional<store::SyncState>, ipc::CommandError> read_account_state(SyncRuntime& rt);
[[nodiscard]] tl::expected<AccountFacts, ipc::CommandError> read_account_info(SyncRuntime& rt);
// Writes the URL, trimmed and without trailing '/', to "last-server-url" (through a temporary file
// and a rename); a failure is logged.
void remember_server_url(SyncRuntime& rt, std::string_view url);
void set_keychain_issue(SyncRuntime& rt, std::optional<std::string> issue);
// Restores the data key from the keychain and logs the outcome; a keychain failure becomes the
// keychain issue.
void restore_data_key_logged(SyncRuntime& runtime);
// Starts the engine for `device_id` and records the start. The caller holds the engine slot. A
// keyring that cannot answer is warned of once until the engine has started. Cancelled, with
// nothing recorded or logged, when a blocking read of the start never ran (the run-time is
// shutting down): the caller's task then ends where it stands.
[[nodiscard]] base::Task<cloud::OrCancelled<tl::expected<void, SyncError>>> engine_start_logged(SyncRuntime& rt,
                                                                                                std::string device_id);
// Remembers the server, stops the running engine and starts it again. The caller holds the slot.
[[nodiscard]] base::Task<cloud::OrCancelled<tl::expected<void, SyncError>>> restart_engine(SyncRuntime& rt,
                                                                                           std::string server_url,
                                                                                           std::string device_id);

// Wakes a running engine's main loop, its automatic downloads and the store's change watchers,
// unless an engine is being started or stopped just now (then nothing happens). Never waits.
[[nodiscard]] base::Task<void> wake_engine(SyncRuntime& rt);

// ---- the status for the UI ----
[[nodiscard]] tl::expected<SyncStatusDto, ipc::CommandError> compute_sync_status(SyncRuntime& rt,
                                                                                const AccountFacts& facts);
[[nodiscard]] tl::expected<SyncStatusDto, ipc::CommandError> sync_status_snapshot(SyncRuntime& rt);
// Sends `sync_status` to every window; a failure becomes the account_read status (logged).
void emit_sync_status(shell::App& app, const tl::expected<SyncStatusDto, ipc::CommandError>& status);

// The tasks of the launch: the start for a signed-in, enabled, not revoked account, then the
// status; and the forwarding of every engine status change to the windows (stopping the engine
// once it reports this device revoked).
// When the start found the keyring unavailable (locked, gone, too slow), it is tried again every
// `keyring_retry` until it starts, the account is no longer enabled, or the application closes.
// Holds the runtime only weakly while the keyring restores the data key, and from the engine slot
// on to its end; its blocking jobs hold it only weakly.
base::Task<void> start_sync_at_launch_task(std::weak_ptr<SyncRuntime> rt, shell::AppHandle app);
// Holds the runtime and the application only weakly between its steps, so that neither is kept
// alive by the task waiting on the runtime's own threads.
base::Task<void> forward_engine_status_task(std::weak_ptr<SyncRuntime> weak_rt, std::weak_ptr<shell::App> weak_app);

// The event `pairing_changed`.
struct PairingChangedPayload {
  std::string pairing_id;
  friend bool operator==(const PairingChangedPayload&, const PairingChangedPayload&) = default;
};
template <json::SelfOf<PairingChangedPayload> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("pairingId", v.pairing_id));
}

// The channel of pairing notices: the Core's listener sends each changed run's pairing id.
using PairingNotices = base::UnboundedChannel<std::string>;
// For each notice, in the order sent, tells the windows that the run changed (`pairing_changed`).
// Ends when the channel closes or once the runtime is gone (then without emitting anything).
base::Task<void> forward_pairing_events_task(std::weak_ptr<shell::App> weak_app, std::weak_ptr<SyncRuntime> weak_rt,
                                             std::shared_ptr<PairingNotices> notices);

// Stops the engine once the application's run has ended (`closed` is cancelled), then sends the
// last `sync_status`. Holds the runtime and the application weakly.
base::Task<void> stop_engine_when_closed(std::weak_ptr<SyncRuntime> weak_rt, std::weak_ptr<shell::App> weak_app,
                                         base::CancelToken closed);

// The exit: sets closing, cancels the open pairings and removes the Core listener; then the
// exiting thread waits until a start, stop or account command already running has finished.
void sync_exit_hook(SyncRuntime& rt);
// Waits at most `limit`: a start may be waiting on the keyring or the network, and a quit does not
// wait for either. False when the slot did not come in time (the waiter then goes on without it).
bool wait_for_engine_slot(SyncRuntime& rt, std::chrono::milliseconds limit);

// The Core, the engine (with catch-up, the session keeper and the blocking watch) and the
// run-time they use, made by the setup step. `marker` is the data directory's one
// automatic-download marker (never null), shared with LAN sync.
[[nodiscard]] std::shared_ptr<SyncRuntime> make_sync_runtime(std::shared_ptr<store::Store> store,
                                                             std::shared_ptr<platform::CredentialStore> keychain,
                                                             const std::filesystem::path& data_dir,
                                                             std::shared_ptr<AutoDownloadMarker> marker);

}  // namespace zorvane::desktop
