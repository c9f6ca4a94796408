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

}  // namespace zorvane::store
