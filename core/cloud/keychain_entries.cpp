// The names of an account's credential entries.
#include "core/cloud/engine.hpp"

namespace zorvane::cloud {

std::string keychain_dk_entry(std::string_view account_id) { return std::string(account_id) + "/dk"; }
std::string keychain_token_entry(std::string_view account_id) { return std::string(account_id) + "/token"; }
std::string keychain_device_credential_entry(std::string_view account_id) {
  return std::string(account_id) + "/device-credential";
}

}  // namespace zorvane::cloud
