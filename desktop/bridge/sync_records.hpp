// The cloud sync record the pages read, written by the JSON writer (keys in the order declared
// here). A pure value: any thread may make and write it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace zorvane::desktop {

// What the UI shows of cloud sync (the `sync_status` command and event).
struct SyncStatusDto {
  static constexpr std::string_view json_name = "SyncStatusDto";
  std::string state = "offline";  // "idle", "syncing", "offline", "error", "revoked"
  std::optional<std::string> message;
  std::uint64_t pending_ops = 0;
  std::optional<std::string> issue;  // "account_read", "engine_start", "keychain"
  std::optional<std::string> problem;
  bool paused = false;
  bool cloud_full = false;
  std::optional<std::uint64_t> last_sync_transferred;
  friend bool operator==(const SyncStatusDto&, const SyncStatusDto&) = default;
};
template <json::SelfOf<SyncStatusDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("state", v.state), json::omit("message", v.message),
                      json::field("pendingOps", v.pending_ops), json::omit("issue", v.issue),
                      json::omit("problem", v.problem), json::omit_default("paused", v.paused, false),
                      json::omit_default("cloudFull", v.cloud_full, false),
                      json::omit("lastSyncTransferred", v.last_sync_transferred));
}

}  // namespace zorvane::desktop
