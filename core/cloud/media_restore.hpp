#pragma once
// The check a sign-in makes before it brings back media set aside at an earlier sign-out: which of
// the account's detached items the server still holds, one HEAD of the item's first blob each, at
// most 8 in flight, results taken in candidate order. The first error (a transport failure or a
// refusal other than 404) ends the check; checks still running are dropped.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/sync/api_client.hpp"
#include "core/sync/api_error.hpp"
#include "base/async.hpp"
#include "base/json.hpp"

namespace zorvane::cloud {

inline constexpr std::size_t kRestoreChecksInFlight = 8;

struct RestoreCandidate {
  std::string item_id;
  std::string blob_id;
  friend bool operator==(const RestoreCandidate&, const RestoreCandidate&) = default;
};

// One candidate per wire record (list_detached_media's order) whose "blob_ids" is a non-empty
// array: its "id" and the first blob id. Records naming only "blob_id" give none.
[[nodiscard]] std::vector<RestoreCandidate> restore_candidates(const std::vector<json::Value>& wires);

// Whether the blob exists: true, false, or the request's error.
using HeadCheck = std::function<base::Task<tl::expected<bool, ApiError>>(const RestoreCandidate&)>;

// HEAD /v0/blobs/{id} with the bearer token: a 2xx with a Content-Length that reads as a 64-bit
// decimal ("+" allowed) means present; 404 (or a 2xx without a readable length) absent; any
// other status its ApiError (410 included); a transport failure map_request_error's. A blob id that is not a
// valid id is never sent and counts as absent.
[[nodiscard]] HeadCheck head_blob_check(const sync::ApiClient& client, std::string token);

// The restorable set: the item ids whose check said present.
[[nodiscard]] base::Task<tl::expected<std::set<std::string>, ApiError>> check_restorable_media(
    std::vector<RestoreCandidate> candidates, HeadCheck check);

}  // namespace zorvane::cloud
