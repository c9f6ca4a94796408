// The capture road from the clipboard watcher into the history. Text is stored at once on the
// watcher thread; images and file lists (slow: encoding, thumbnails, file walks) go through a
// bounded queue to the thread "zorvane-media-capture", which stores them one at a time. Every
// capture ends in Store::ingest_clip.
//
// Limits: 8 queued jobs, and 192 MiB of captured bytes in the queue and the running job together;
// a capture beyond them is dropped with WARN "media capture skipped: worker queue at capacity".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "base/work_queue.hpp"
#include "core/store/store.hpp"
#include "core/store/history/capture.hpp"
#include "platform/capture.hpp"
#include "base/mutex.hpp"

namespace zorvane::desktop {

inline constexpr std::size_t kCaptureQueueJobs = 8;
inline constexpr std::uint64_t kCaptureQueueBytes = 201'326'592;

// The newest capture seen (shared with the automatic clipboard writer).
struct LastCapture {
  base::Mutex mutex;
  std::int64_t at_ms GUARDED_BY(mutex) = 0;
  bool was_image GUARDED_BY(mutex) = false;
};

struct CaptureCounters {
  std::atomic<std::uint64_t> queued_bytes{0};  // weights of all live tickets
  std::atomic<std::uint64_t> pending_jobs{0};  // live tickets: queued plus the one being stored
};

// One job's share of the limits; released when the ticket goes, however the job ends.
class CaptureTicket {
 public:
  // None when the weight does not fit under the byte limit.
  [[nodiscard]] static std::optional<CaptureTicket> reserve(std::shared_ptr<CaptureCounters> counters, std::uint64_t weight);
  CaptureTicket(CaptureTicket&& other) noexcept : counters_(std::move(other.counters_)), weight_(other.weight_) {}
  CaptureTicket& operator=(CaptureTicket&&) = delete;
  CaptureTicket(const CaptureTicket&) = delete;
  CaptureTicket& operator=(const CaptureTicket&) = delete;
  ~CaptureTicket();

 private:
  CaptureTicket(std::shared_ptr<CaptureCounters> counters, std::uint64_t weight)
      : counters_(std::move(counters)), weight_(weight) {}
  std::shared_ptr<CaptureCounters> counters_;
  std::uint64_t weight_;
};

struct CaptureJob {
  platform::ClipboardCapture capture;  // an image or a file list
  std::optional<store::Settings> settings;
  CaptureTicket ticket;
};

// The bounded job queue and its thread "zorvane-media-capture": a post never waits, and a close
// with Leftover::Run lets the thread store every queued job before it ends.
class CaptureQueue : public base::WorkQueue<CaptureJob> {
 public:
  CaptureQueue() : base::WorkQueue<CaptureJob>("zorvane-media-capture", kCaptureQueueJobs) {}
};

// The sending side: empty once the worker was shut down (every later capture is dropped).
struct CaptureSenderSlot {
  base::Mutex mutex;
  std::shared_ptr<CaptureQueue> queue GUARDED_BY(mutex);
};

// Told of every capture handed to the history, with the store's outcome or its error (after it is
// logged), on the thread that stored it.
using IngestHook = std::function<void(const store::StoreResult<store::IngestOutcome>&)>;

// What the watcher's callback holds.
struct CaptureHandle {
  std::shared_ptr<CaptureSenderSlot> sender;
  std::shared_ptr<LastCapture> last_capture;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<CaptureCounters> counters;
  IngestHook on_ingested;
};

// What AppState keeps for the shut-down and the updater. A worker that is destroyed without
// having been shut down is shut down then (a failed start-up must not leave its thread running).
struct MediaCaptureWorker {
  MediaCaptureWorker(std::shared_ptr<CaptureCounters> c, std::shared_ptr<CaptureSenderSlot> s,
                     std::shared_ptr<CaptureQueue> q, std::shared_ptr<std::atomic<bool>> f)
      : counters(std::move(c)), sender(std::move(s)), queue(std::move(q)), faulted(std::move(f)) {}
  MediaCaptureWorker(MediaCaptureWorker&&) noexcept = default;
  MediaCaptureWorker& operator=(MediaCaptureWorker&&) = delete;
  ~MediaCaptureWorker();

  std::shared_ptr<CaptureCounters> counters;
  std::shared_ptr<CaptureSenderSlot> sender;
  std::shared_ptr<CaptureQueue> queue;  // none once shut down
  std::shared_ptr<std::atomic<bool>> faulted;  // a job ended by an exception, and the thread with it
};

// Creates the queue and starts "zorvane-media-capture"; the system's text when the thread cannot
// be started.
[[nodiscard]] tl::expected<std::pair<CaptureHandle, MediaCaptureWorker>, std::string> spawn_media_capture_worker(
    std::shared_ptr<store::Store> store, std::shared_ptr<platform::SharedCaptureFilter> filter,
    std::shared_ptr<LastCapture> last_capture, IngestHook on_ingested = {});

// The watcher's capture callback (on the watcher thread).
void handle_clip_capture(const CaptureHandle& handle, platform::ClipboardCapture capture);

// Stores one queued job (on the worker thread), after checking it against the current filter.
void store_queued_capture(store::Store& store, CaptureJob job, const platform::SharedCaptureFilter& filter,
                          const IngestHook& on_ingested = {});

// Hands one record to Store::ingest_clip and logs the outcome. Despite its name it stores every
// capture: text ones straight from the watcher thread, images and files from the worker.
void capture_media_job(store::Store& store, const store::ClipCapture& record, std::uint32_t image_format,
                       bool shareable, const std::optional<store::Settings>& settings,
                       const IngestHook& on_ingested = {});

// Closes the queue, lets the worker store what is queued, joins it; reports a worker that ended by
// a fault (ERROR "media capture worker panicked before shutdown").
void shutdown_media_capture_worker(MediaCaptureWorker& worker);

}  // namespace zorvane::desktop
