/*
 * Caps file jobs process-wide by counting the taken permits in one atomic.
 */
#include "core/cloud/media_upload_file_jobs.hpp"

namespace zorvane::cloud {
namespace {

std::atomic<int> permits_taken{0};

}  // namespace

std::optional<FileJobPermit> FileJobPermit::try_take() noexcept {
  int taken = permits_taken.load();
  do {
    // A failed exchange reloads `taken`, so each retry checks the limit again.
    if (taken >= kFileJobPermits) return std::nullopt;
  } while (!permits_taken.compare_exchange_weak(taken, taken + 1));
  return FileJobPermit();
}

int FileJobPermit::free_count() noexcept { return kFileJobPermits - permits_taken.load(); }

FileJobPermit::~FileJobPermit() {
  // A moved-from permit gives nothing back.
  if (held_) permits_taken.fetch_sub(1);
}

}  // namespace zorvane::cloud
