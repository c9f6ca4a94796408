#pragma once
// The bodies of the store's background threads, started once by `start_store` and each defined
// beside the work it does: the norm backfill (history/backfill.cpp), the clean-up
// (history/delete.cpp) and the media maintenance (media/media_files.cpp). Each holds the store only
// weakly, and only while a pass runs.

#include <memory>

#include "core/store/store.hpp"

namespace zorvane::store {

// "zorvane-core-norm-backfill": batches 2 ms apart until done, an error, or the store is gone.
void norm_backfill_thread(std::weak_ptr<Store> store);

// "zorvane-core-cleanup": a clean-up pass about every 60 seconds until the signal's stop flag is
// set or the store is gone.
void cleanup_thread(std::shared_ptr<CleanupSignal> signal, std::weak_ptr<Store> store);

// "zorvane-media-maintenance".
void media_maintenance_thread(std::weak_ptr<Store> store);

}  // namespace zorvane::store
