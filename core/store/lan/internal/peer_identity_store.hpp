// The rows behind this device's LAN identity: the certificate and device id in `peer_self`, and
// what a new identity changes (the adoption of operations logged before the first identity, or a
// new epoch and a forgotten group when the device becomes another member).
//
// Free functions over an open connection or transaction; the caller holds the writer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/store/sqlite.hpp"
#include "core/store/store_error.hpp"

namespace zorvane::store {

// The certificate of peer_self's row; none when there is no row or the column is NULL.
[[nodiscard]] StoreResult<std::optional<sql::Bytes>> read_peer_self_cert(sql::Connection& conn);

// Forgets the group: its roster versions, group record, seen marks and the recorded join time.
// Opens no transaction of its own.
[[nodiscard]] StoreResult<void> wipe_roster_tables(sql::Connection& conn);

// What recording a new identity did.
enum class IdentityChange : std::uint8_t {
  None,        // peer_self already named this device id
  Adopted,     // the first identity: operations logged with an empty origin now carry it
  NewEpoch,    // another device id was stored: new epoch, group forgotten
};

// Records a new identity (device id as 64 hex digits, certificate DER) inside `tx`.
[[nodiscard]] StoreResult<IdentityChange> record_peer_identity(sql::Transaction& tx, std::string_view device,
                                                               std::span<const std::uint8_t> cert);

}  // namespace zorvane::store
