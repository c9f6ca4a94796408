// The desktop side of the cloud account: what `account_info` shows, the device list and renames,
// removing a device, the recovery code, and signing out. The command bodies in
// desktop/ipc/account_commands.cpp run these; each flow says which of the runtime's locks its
// caller holds.
//
// Secrets (session tokens, the data key, recovery material) are only passed through, never logged,
// and every text that held one is wiped before it is released.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/sync/account_error.hpp"
#include "core/cloud/token.hpp"
#include "crypto/recovery.hpp"
#include "base/async.hpp"
#include "desktop/devices/device_names.hpp"
#include "desktop/bridge/account_records.hpp"
#include "desktop/bridge/command_error.hpp"
#include "desktop/cloud/sync_runtime.hpp"

namespace zorvane::desktop {

// Moves the attempt counter and cancels every open run in the core; the ids stay in
// `open_pairings` until settling finds the runs ended.
void cancel_all_pairings(SyncRuntime& rt);

// Fills a runtime made by hand with what make_sync_runtime makes (tests register theirs first).
// `marker` is the data directory's one automatic-download marker (never null), shared with LAN sync.
void attach_sync_services(SyncRuntime& rt, std::shared_ptr<store::Store> store,
                          std::shared_ptr<platform::CredentialStore> keychain, const std::filesystem::path& data_dir,
                          std::shared_ptr<AutoDownloadMarker> marker);

// The built-in server offered in the sign-in form; never written to a file.
inline constexpr std::string_view kDefaultServerUrl = "https://sync.zorvane.app:8443";

// Writes "device-name" through a temporary file and a rename. On failure: WARN
// "sync: could not persist device name: {}" and `local` "device renamed, but the name could not be
// saved locally: {}".
[[nodiscard]] tl::expected<void, ipc::CommandError> persist_device_name(const std::filesystem::path& data_dir,
                                                                      std::string_view name);

// The record of `account_info`. A missing or blank "last-server-url" gives null; a file that exists
// but cannot be read fails with `account_read` and the I/O error's text. Blocking (store reads).
[[nodiscard]] tl::expected<ipc::AccountInfoDto, ipc::CommandError> build_account_info(SyncRuntime& rt);

// The account's devices from the server, in its order; account failures mapped for the page.
[[nodiscard]] base::Task<tl::expected<std::vector<ipc::CloudDeviceDto>, ipc::CommandError>> list_devices_flow(
    SyncRuntime& rt);

// The device listing that names the history rows' devices: list_devices_flow on the runtime's
// executor (fails "not logged in to sync" once the runtime is gone).
[[nodiscard]] std::shared_ptr<DeviceListing> make_device_listing(std::weak_ptr<SyncRuntime> rt);

// Trims the name (Unicode White_Space) and checks it: 1 to 128 scalar values, no control
// character. Invalid input "device name: invalid device name" otherwise.
[[nodiscard]] tl::expected<std::string, AccountError> clean_rename_input(std::string_view name);

// PATCH /v0/devices/{id} with the checked name; for this device also the devices row and
// "device-name". An id that is not a valid device id is refused before any request. The caller
// holds the engine slot.
[[nodiscard]] base::Task<tl::expected<void, ipc::CommandError>> rename_device_flow(SyncRuntime& rt,
                                                                                 std::string device_id,
                                                                                 std::string name);

// DELETE /v0/devices/{id} of another device of the account (one token renewal on a 401). An id that
// is not a valid device id is refused before any request. The caller holds the engine slot.
[[nodiscard]] base::Task<tl::expected<void, AccountError>> remove_other_device(SyncRuntime& rt, std::string device_id);

// Signs this device out: pairings cancelled, engine stopped, the server told when it can be, the
// sign-out reset and the three credential entries. The caller holds the engine slot.
[[nodiscard]] base::Task<tl::expected<void, AccountError>> logout_flow(SyncRuntime& rt);

// A new recovery code for the signed-in account, stored on the server before it is shown. Keeps
// the material of an attempt the server may have taken for the next call of the same session.
// The caller holds the engine slot.
[[nodiscard]] base::Task<tl::expected<std::string, AccountError>> generate_recovery_code(SyncRuntime& rt);
// Tests: the code of the material kept for the next generation, if any.
[[nodiscard]] std::optional<std::string> kept_recovery_code(SyncRuntime& rt);

// `sync_now`'s decision: start the engine when it never started (or failed to) for the signed-in
// device, else wake it. The caller holds the engine slot.
[[nodiscard]] base::Task<cloud::OrCancelled<tl::expected<void, ipc::CommandError>>> sync_now_flow(SyncRuntime& rt);

// Where a sign-in left this device: the normalised server URL and the registered device id.
struct SignedIn {
  std::string server_url;
  std::string device_id;
};
// A new account with this device as its first device, from the URL check on (the caller has
// refused a signed-in or revoked device and holds the engine slot). The session lock is held from
// the sync-state check to the end of the sign-in and released before this returns.
[[nodiscard]] base::Task<tl::expected<SignedIn, AccountError>> enable_sync_flow(SyncRuntime& rt, std::string server_url);
// Joins the account of the recovery code: the URL check, then the code's, then as enable_sync_flow.
// The code's text is wiped when the flow ends.
[[nodiscard]] base::Task<tl::expected<SignedIn, AccountError>> join_with_recovery_code_flow(SyncRuntime& rt,
                                                                                          std::string server_url,
                                                                                          std::string code);

}  // namespace zorvane::desktop
