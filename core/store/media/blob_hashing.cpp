/*
 * Computes the pixel digests of a batch of images on several threads. hash_blobs_parallel cuts the
 * jobs into consecutive chunks with one thread each, and each thread writes only to its own Worker
 * slot, so no lock is needed. Once all threads are joined, the slots are appended in chunk order,
 * which keeps the batch order whichever thread ends first. The sizing functions supply the chunk
 * size: 7 processors give 3 workers, and 10 jobs then give chunks of 4, 4 and 2.
 */
#include "core/store/media/blob_hashing.hpp"
#include "core/store/internal/connections.hpp"

#include <exception>
#include <thread>

#include "core/store/media/internal/media_files.hpp"

namespace zorvane::store {

namespace fs = std::filesystem;

std::size_t blob_hash_workers(std::optional<std::size_t> processors) {
  if (!processors || *processors < 2) return 1;
  if (*processors < 8) return *processors / 2;
  return 4;
}

std::size_t blob_hash_chunk_size(std::size_t jobs, std::size_t workers) {
  if (workers == 0) workers = 1;
  return std::max<std::size_t>(1, (jobs + workers - 1) / workers);
}

namespace {

// `base / "/abs"` would drop the base, and ".." would climb out of it.
bool stays_under_base(const std::string& rel) {
  const fs::path p(rel);
  if (rel.empty() || p.is_absolute() || p.has_root_path()) return false;
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  return true;
}

struct Worker {
  std::vector<BlobDigest> out;
  std::exception_ptr failure;
};

}  // namespace

tl::expected<std::vector<BlobDigest>, std::string> hash_blobs_parallel(std::span<const BlobHashJob> jobs,
                                                                      std::size_t chunk_size, const fs::path& base) {
  if (chunk_size == 0) return tl::unexpected(std::string("chunk size must be non-zero"));
  const std::size_t chunks = (jobs.size() + chunk_size - 1) / chunk_size;
  std::vector<Worker> workers(chunks);
  std::vector<std::thread> threads;
  threads.reserve(chunks);
  bool start_failed = false;
  for (std::size_t c = 0; c < chunks; ++c) {
    const auto chunk = jobs.subspan(c * chunk_size, std::min(chunk_size, jobs.size() - c * chunk_size));
    // The vector has its full size before the first thread starts and does not grow, so this
    // pointer stays valid.
    Worker* w = &workers[c];
    try {
      threads.emplace_back([chunk, w, &base] {
        try {
          w->out.reserve(4);
          for (const auto& job : chunk) {
            if (!stays_under_base(job.path)) continue;
            auto digest = image_digest_for_rehash(base, job.path);
            if (digest) w->out.push_back(BlobDigest{job.path, job.rowid, *digest});
          }
        } catch (...) {
          // An exception that left the thread function would end the process, so it is kept for
          // the check after the join.
          w->failure = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      start_failed = true;
      break;
    }
  }
  // Must come before any return: the threads use workers and base, and destroying a joinable
  // std::thread ends the process.
  for (auto& t : threads) t.join();
  if (start_failed) return tl::unexpected(std::string("could not start a hashing worker"));
  std::vector<BlobDigest> joined;
  joined.reserve(std::max<std::size_t>(4, jobs.size() + 1));
  for (auto& w : workers) {
    if (w.failure) return tl::unexpected(std::string("a hashing worker failed"));
    for (auto& d : w.out) joined.push_back(std::move(d));
  }
  return joined;
}

}  // namespace zorvane::store
