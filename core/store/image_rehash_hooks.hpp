// Tests only: how a store's image rehash worker is followed and made to fail. Each store keeps its
// own (`Store::image_rehash_test_hooks()`); they are set through hash_keys.hpp.
#pragma once

#include <cstdint>
#include <functional>

#include "base/mutex.hpp"

namespace zorvane::store {

// Where the image worker stands when the hook is called, on the worker's thread: a batch
// committed, the decision to stop made (the running flag still set), the worker ending. The end is
// told once the worker has let go of the store, so that a test that waited for it and then releases
// the store releases it last, and the store's release joins the worker.
enum class ImageRehashPoint : std::uint8_t { BatchCommitted, Stopping, Ended };
using ImageRehashHook = std::function<void(ImageRehashPoint)>;

struct ImageRehashTestHooks {
  base::Mutex mutex;
  ImageRehashHook hook GUARDED_BY(mutex);
  int failing_starts GUARDED_BY(mutex) = 0;  // how many of the next worker starts fail
};

}  // namespace zorvane::store
