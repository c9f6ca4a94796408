#pragma once
// The database side of leaving an account and of signing in to one: each one write transaction's
// worth of statements over the caller's connection. The caller commits, then resets the sync
// session and the store's cached state.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/store/history/detached_media.hpp"
#include "core/store/store.hpp"
#include "core/store/store_error.hpp"
#include "core/store/sync_state.hpp"

namespace zorvane::store {

// What a sign-in hands to the account switch.
struct AccountSwitch {
  std::string server_url;
  std::string account;
  std::string account_id;
  std::string device_id;
  std::string dk_check;  // dk_check_hash of the data key
  LocalDevice device;
  // The account id of a sign-in through a LAN host that this one takes over, and the reset
  // generation the caller saw then.
  std::optional<std::string> lan_login_account;
  std::shared_ptr<const ResetGeneration> session_generation;
  std::optional<std::string> host_alternate_url;
  std::int64_t logged_in_at = 0;
  HashKey hash_key{};
  std::optional<Fingerprint> host_fingerprint;
  bool report_switch = true;
  // Re-creates a remote-only media item of a detached snapshot. Without one (media sync is not
  // built) the snapshots are left as they are, to be restored later, rather than deleted.
  RestoreItemInserter restore_insert;
  // The items the server still holds (check_restorable_media); without it every detached item is
  // re-created.
  std::optional<std::set<std::string>> restorable;
};

struct SwitchedAccount {
  std::optional<std::string> switched_from;  // the account left, when there was a switch and `report_switch`
  std::int64_t item_count = 0;
  // Detached items came back into the history; the most recently used item after the sign-in.
  bool restored = false;
  std::optional<std::string> top_id;
};

}  // namespace zorvane::store
