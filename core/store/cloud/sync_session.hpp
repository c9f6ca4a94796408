#pragma once
// The identity of one run of the cloud engine, and the check every cloud-side store write makes
// first inside its own transaction: a task of an engine stopped by a sign-out or an account switch
// must never write into the next account's state.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/store_error.hpp"
#include "core/store/sync_state.hpp"

namespace zorvane::store {

struct ResetGeneration;

struct SyncSession {
  std::shared_ptr<const ResetGeneration> generation;  // the store's, when the engine started
  std::string account_id;
  std::string device_id;
  std::string server_url;
  std::optional<Fingerprint> host_fingerprint;
};

// The stored URL, normalised, equals the session's URL without its trailing '/' characters; a
// stored URL that does not normalise never matches.
[[nodiscard]] bool session_url_matches(std::string_view stored_url, std::string_view session_url);

}  // namespace zorvane::store
