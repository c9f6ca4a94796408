/*
 * Answers two questions for the account layer from the store: how the last session ended, read
 * from stored text values, and which device record goes to the sync server. Neither function
 * changes the database, and store errors become account errors before they leave.
 */
#include "core/store/cloud/account.hpp"
#include "core/store/internal/connections.hpp"

#include "base/expected_macros.hpp"
#include "core/store/sync_state.hpp"
#include "core/store/store.hpp"
#include "core/store/internal/sync_state.hpp"
#include "base/ids.hpp"

namespace zorvane::store {

tl::expected<std::optional<LastSessionInfo>, AccountError> last_session_info(Store& store) {
  auto conn = StoreAccess::read(store);
  const auto text = [&](std::string_view key) { return kv_get_text(*conn, key); };
  const auto account_error = [](const StoreError& e) { return tl::unexpected(AccountError::from_store_error(e)); };
  auto revoked = text("device_revoked");
  if (!revoked) return account_error(revoked.error());
  // This value alone decides: without it the other two are not read, so a stored server URL by
  // itself still gives none.
  if (!*revoked) return std::optional<LastSessionInfo>{};
  auto url = text("last_server_url");
  if (!url) return account_error(url.error());
  auto device = text("last_device_id");
  if (!device) return account_error(device.error());
  return std::optional<LastSessionInfo>{
      LastSessionInfo{std::move(**revoked), url->value_or(std::string()), device->value_or(std::string())}};
}

tl::expected<crypto::DeviceRecord, AccountError> device_registration_record(
    const Store& store, const std::optional<std::string>& name_override, bool fresh_id) {
  LocalDevice local = store.local_device();
  crypto::DeviceRecord record{fresh_id ? base::new_ulid(base::now_ms()) : std::move(local.id),
                              name_override ? *name_override : std::move(local.name), std::move(local.platform)};
  // The check runs on the finished record, so an override or a fresh id must pass it just as the
  // stored values do.
  ZV_TRY(crypto::check_device_info(record), AccountError::invalid_input("device: " + error.message()));
  return record;
}

}  // namespace zorvane::store
