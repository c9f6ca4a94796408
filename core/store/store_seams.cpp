// Interim definitions of operations whose real bodies belong to other parts of the store (deletion
// and retention, the norm backfill, the media files). They are weak, so the real definitions
// replace them as soon as those files define them; delete an entry here once its real body exists.
#include "core/store/backfill.hpp"
#include "core/store/delete.hpp"
#include "core/store/store.hpp"

namespace zorvane::store {

[[gnu::weak]] StoreResult<RetentionOutcome> Store::apply_retention(std::int64_t, const Settings&) {
  return RetentionOutcome{};
}

// Media items are not stored yet, so there is no media cache to trim.
[[gnu::weak]] StoreResult<void> Store::trim_media_cache() { return {}; }

[[gnu::weak]] void cleanup_thread(std::shared_ptr<CleanupSignal>, std::weak_ptr<Store>) {}
[[gnu::weak]] void norm_backfill_thread(std::weak_ptr<Store>) {}
[[gnu::weak]] void media_maintenance_thread(std::weak_ptr<Store>) {}

}  // namespace zorvane::store
