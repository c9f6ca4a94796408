// The names of the store's SQLite layer that its public headers mention: the connection,
// transaction and statement only by name (their free functions take them, and only core/store has
// them: see core/store/internal/connections.hpp), and the few small value types whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/store/store_error.hpp"

namespace zorvane::store::sql {

class Connection;
class Statement;
class Transaction;
struct Blob;

using Bytes = std::vector<std::uint8_t>;

enum class BeginMode : std::uint8_t { Deferred, Immediate };

// What met a damaged database file: a statement that only reads, or one that writes (a write
// transaction's BEGIN and COMMIT count as writes).
enum class DamagedAccess : std::uint8_t { Read, Write };
using DamageHook = std::function<void(const StoreError&, DamagedAccess, std::string_view sql)>;

// SQL NULL as a parameter.
struct Null {};

// What runs after a commit when the caller has nothing to add.
struct NothingAfterCommit {
  template <class... T>
  void operator()(const T&...) const {}
};

}  // namespace zorvane::store::sql
