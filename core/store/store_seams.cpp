// Interim definitions of the media-file operations the store calls before media items exist. They
// are weak, so the media store's real definitions replace them as soon as it defines them; delete
// an entry here once its real body exists.
#include "core/store/store.hpp"

namespace zorvane::store {

// Media items are not stored yet, so there is no media cache to trim.
[[gnu::weak]] StoreResult<void> Store::trim_media_cache() { return {}; }

// Nothing to maintain before media items exist.
[[gnu::weak]] void media_maintenance_thread(std::weak_ptr<Store>) {}

}  // namespace zorvane::store
