// What the layers above the store ask of it beyond the `Store` methods: each call borrows the
// connection it needs (a pooled read connection, or the writer for its one write) and gives it
// back before it returns, so no caller outside core/store holds a connection, the writer or a
// transaction. Grouped by the subsystem that asks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "core/store/lan/peer_group_state.hpp"
#include "core/store/lan/peer_reconcile.hpp"
#include "core/store/store.hpp"
#include "core/store/store_error.hpp"
#include "core/store/sync_state.hpp"

namespace zorvane::store {

// ---- items ----
// The most recently used item's id; none for an empty history.
[[nodiscard]] StoreResult<std::optional<std::string>> latest_item_id(Store& store);

// ---- account sign-in and pairing ----
// The stored "last_server_url" and "last_account_id" texts; none when absent.
[[nodiscard]] StoreResult<std::optional<std::string>> last_server_url(Store& store);
[[nodiscard]] StoreResult<std::optional<std::string>> last_account_id(Store& store);
// The stored "last_host_fingerprint" (see sync_state.hpp).
[[nodiscard]] StoreResult<std::optional<Fingerprint>> last_host_fingerprint(Store& store);
// The account's detached media records (see detached_media.hpp).
[[nodiscard]] StoreResult<std::vector<json::Value>> list_detached_media(Store& store, std::string_view account_id);
// Whether the pairing session's code was used (see pairing_used.hpp), and its recording.
[[nodiscard]] StoreResult<bool> pairing_session_used(Store& store, std::span<const std::uint8_t> session_id,
                                                     std::int64_t now_ms);
[[nodiscard]] StoreResult<void> mark_pairing_session_used(Store& store, std::span<const std::uint8_t> session_id,
                                                          std::int64_t now_ms, std::int64_t expires_at_ms);

// ---- the LAN identity ----
// The certificate of peer_self's row; none when there is no row or the column is NULL.
[[nodiscard]] StoreResult<std::optional<std::vector<std::uint8_t>>> read_peer_self_cert(Store& store);
// Records a new identity in one write, provided the stored certificate is still `expected` (what
// the caller's load started from); false, with nothing written, when it is not.
[[nodiscard]] StoreResult<bool> replace_peer_identity(Store& store,
                                                      const std::optional<std::vector<std::uint8_t>>& expected,
                                                      std::string_view device, std::span<const std::uint8_t> cert);

// ---- the LAN group's roster ----
// The stored roster versions and group row, read on one connection.
struct StoredGroup {
  std::vector<StoredRosterVersion> versions;
  std::optional<GroupState> group;
};
[[nodiscard]] StoreResult<StoredGroup> read_stored_group(Store& store);
// Each a write behind the pause switch `gate`, in one transaction (refused while paused).
// Forgets the group and starts it again with `rows`, joined at `joined_at_ms`.
[[nodiscard]] StoreResult<void> start_roster(Store& store, PeerSyncGate& gate, const std::vector<RosterVersionRow>& rows,
                                             std::int64_t joined_at_ms);
// Forgets the group.
[[nodiscard]] StoreResult<void> wipe_roster(Store& store, PeerSyncGate& gate);
// Adds `rows`, and writes the group row when one is given.
[[nodiscard]] StoreResult<void> append_roster_versions(Store& store, PeerSyncGate& gate,
                                                       const std::vector<RosterVersionRow>& rows,
                                                       const std::optional<GroupState>& group);
// Drops the versions from `from` on, adds `rows` and writes the group row.
[[nodiscard]] StoreResult<void> replace_roster_versions_from(Store& store, PeerSyncGate& gate, std::int64_t from,
                                                             const std::vector<RosterVersionRow>& rows,
                                                             const GroupState& group);
// The last-seen mark of a device (its id in hex), written while `gate` runs; refused while paused.
[[nodiscard]] StoreResult<void> record_peer_seen(Store& store, PeerSyncGate& gate, std::string_view device,
                                                 std::int64_t at_ms);
[[nodiscard]] StoreResult<std::map<std::string, std::int64_t>> read_peer_seen(Store& store);
[[nodiscard]] StoreResult<std::optional<std::int64_t>> read_joined_at(Store& store);

// ---- LAN media ----
[[nodiscard]] StoreResult<std::optional<ItemMediaPresence>> read_item_media_presence(Store& store,
                                                                                    std::string_view item_id);
// An item's stored media description and whether it lives on another device (see peer_reconcile.hpp).
[[nodiscard]] StoreResult<std::optional<std::pair<MediaDesc, bool>>> read_peer_media_desc(Store& store,
                                                                                          std::string_view item_id);

}  // namespace zorvane::store
