/*
 * Builds the entry names of an account, reads and checks its secrets, and deletes or restores the
 * entries. The readers test the length or the encoding before they convert anything, and report in
 * the error type of their caller. Operations on several entries collect their failures in one
 * string, which becomes a single error at the end. `restore_data_key` joins the two stores: the
 * history store names the account, the credential store gives its key, and the key goes back to
 * the history store.
 */
#include "core/cloud/credentials.hpp"

#include <cstring>

#include "base/expected_macros.hpp"
#include "core/store/store.hpp"
#include "base/utf8.hpp"
#include "core/store/sync_state.hpp"

namespace zorvane::cloud {
namespace {

constexpr std::string_view kWrongDataKeyLength = "stored data key has the wrong length";

// The part of an entry name after its last '/', or the whole name.
std::string_view last_segment(std::string_view name) {
  // "ACC/device-credential" gives "device-credential", which keeps the account id out of the error
  // text.
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Appends one failure; two of them read "token: text; dk: text".
void note_failure(std::string& failures, std::string_view name, const std::string& text) {
  if (!failures.empty()) failures += "; ";
  failures += last_segment(name);
  failures += ": ";
  failures += text;
}

tl::expected<void, AccountError> combined(std::string failures) {
  // Empty means success. This holds because each noted failure adds at least its ": ", even when
  // the name and the text are empty.
  if (failures.empty()) return {};
  return tl::unexpected(AccountError::secret_store(std::move(failures)));
}

bool holds_utf8(const SecretBytes& bytes) {
  // Looks at the bytes in place, so the check makes no further copy of the secret.
  return base::is_valid_utf8(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

std::string keychain_dk_entry(std::string_view account_id) { return std::string(account_id) + "/dk"; }
std::string keychain_token_entry(std::string_view account_id) { return std::string(account_id) + "/token"; }
std::string keychain_device_credential_entry(std::string_view account_id) {
  return std::string(account_id) + "/device-credential";
}

tl::expected<crypto::DataKey, AccountError> read_data_key(platform::CredentialStore& keychain,
                                                         std::string_view account_id) {
  // Two layers: the outer result fails when the store does, while an empty optional inside a good
  // result means there is no such entry.
  ZV_ASSIGN_OR_RETURN(auto stored, keychain.read(keychain_dk_entry(account_id)),
      AccountError::secret_store(error.message()));
  if (!stored) return tl::unexpected(AccountError::secret_store("data key not found in the keychain"));
  const SecretBytes& bytes = *stored;
  // Has to come before the conversion below, which views exactly 32 bytes whatever the buffer
  // holds; a shorter one would be read past its end.
  if (bytes.size() != crypto::DataKey::kSize) {
    return tl::unexpected(AccountError::secret_store(std::string(kWrongDataKeyLength)));
  }
  return crypto::DataKey(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

tl::expected<std::string, AccountError> read_token(platform::CredentialStore& keychain,
                                                  std::string_view account_id) {
  ZV_ASSIGN_OR_RETURN(auto stored, keychain.read(keychain_token_entry(account_id)),
      AccountError::secret_store(error.message()));
  if (!stored || !holds_utf8(*stored)) return tl::unexpected(AccountError(AccountError::Kind::Unauthorized));
  return std::string(stored->begin(), stored->end());
}

tl::expected<bool, AccountError> restore_data_key(store::Store& store, platform::CredentialStore& keychain) {
  ZV_ASSIGN_OR_RETURN(auto state, store.get_sync_state(), AccountError::from_store_error(error));
  if (!state) return false;
  // Taken before the keychain is read, so the install is given the generation from before that
  // call and not one that a reset put there meanwhile.
  const auto generation = store.reset_generation();
  ZV_ASSIGN_OR_RETURN(auto key, read_data_key(keychain, state->account_id));
  auto installed = store.install_hash_key(key.span(), state->account_id, generation);
  // Wiped before the result is checked, so the failing and the successful return both pass through
  // it.
  key.wipe();
  if (!installed) return tl::unexpected(AccountError::from_store_error(installed.error()));
  return true;
}

// The same length check as in `read_data_key`, for bytes the caller has already read, reported as
// a SyncError.
tl::expected<crypto::DataKey, SyncError> data_key_from_stored(const SecretBytes& stored) {
  if (stored.size() != crypto::DataKey::kSize) {
    return tl::unexpected(SyncError::secret_store(std::string(kWrongDataKeyLength)));
  }
  return crypto::DataKey(std::span<const std::uint8_t, 32>(stored.data(), 32));
}

tl::expected<std::string, SyncError> token_from_stored(SecretBytes stored) {
  if (!holds_utf8(stored)) return tl::unexpected(SyncError::secret_store("stored token is not UTF-8"));
  return std::string(stored.begin(), stored.end());
}

tl::expected<void, AccountError> delete_keychain_entries(platform::CredentialStore& keychain,
                                                        std::span<const std::string> names) {
  std::string failures;
  for (const auto& name : names) {
    if (auto r = keychain.remove(name); !r) note_failure(failures, name, r.error().message());
  }
  return combined(std::move(failures));
}

tl::expected<void, AccountError> clear_account_keychain(platform::CredentialStore& keychain,
                                                       std::string_view account_id) {
  // The order shows in the error: if all three deletes fail it reads "token: ...; dk: ...;
  // device-credential: ...".
  const std::vector<std::string> names = {keychain_token_entry(account_id), keychain_dk_entry(account_id),
                                          keychain_device_credential_entry(account_id)};
  return delete_keychain_entries(keychain, names);
}

tl::expected<void, AccountError> rollback_keychain_entries(platform::CredentialStore& keychain,
                                                          std::span<const PreviousEntry> entries) {
  std::string failures;
  for (const auto& entry : entries) {
    // Only a missing value means delete; a value that is present but empty is written back.
    auto r = entry.value ? keychain.write(entry.name, *entry.value) : keychain.remove(entry.name);
    if (!r) note_failure(failures, entry.name, r.error().message());
  }
  return combined(std::move(failures));
}

AccountError sign_out_message(const AccountError& clearing) {
  // `message()` of a secret-store error begins with "secret store error: ", and the error built
  // here adds that prefix again, so the bare text is used. Other kinds keep their prefix, as in
  // "local database error: disk I/O error".
  const std::string inner = clearing.kind == AccountError::Kind::SecretStore ? clearing.text : clearing.message();
  return AccountError::secret_store("signed out; the keychain may still hold leftovers (" + inner + ")");
}

}  // namespace zorvane::cloud
