#pragma once
// The norm hash backfill: fills in the `norm_hash` of text items written before the norm columns
// existed, in batches, then merges the items that turn out to be duplicates, keeping the most
// recently used one, and finally records "norm_backfill_done".

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/store/sql_fwd.hpp"
#include "core/store/store_error.hpp"

namespace zorvane::store {

class Store;

inline constexpr std::uint32_t kNormHashBatch = 2000;
inline constexpr std::uint32_t kNormGroupBatch = 500;

// The result of one batch.
struct NormBackfillProgress {
  std::uint64_t hashed = 0;
  std::uint64_t groups_merged = 0;
  std::uint64_t items_removed = 0;
  bool done = false;
  friend bool operator==(const NormBackfillProgress&, const NormBackfillProgress&) = default;
};

[[nodiscard]] StoreResult<bool> is_norm_backfill_done(sql::Connection& conn);

// One batch on the writer connection: up to `hash_batch` hashes, else up to `group_batch` merged
// duplicate groups, else the final flag. Each batch is its own transaction.
[[nodiscard]] StoreResult<NormBackfillProgress> norm_backfill(sql::Connection& conn,
                                                              std::span<const std::uint8_t, 32> key,
                                                              std::uint32_t hash_batch, std::uint32_t group_batch);

// Merges `others` into `keep`: the group's latest pin passes on, the others are hidden from peers,
// marked removed for a known sync account and deleted.
[[nodiscard]] StoreResult<void> merge_norm_duplicates(sql::Connection& conn, std::string_view keep,
                                                      const std::vector<std::string>& others,
                                                      std::optional<std::int64_t> latest_pin);

// The body of "zorvane-core-norm-backfill": batches 2 ms apart until done, an error, or the store
// is gone.
void norm_backfill_thread(std::weak_ptr<Store> store);

}  // namespace zorvane::store
