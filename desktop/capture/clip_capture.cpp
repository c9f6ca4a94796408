/*
 * Carries each clipboard capture into the store, by one of two ways. handle_clip_capture stores
 * text itself, while images and file lists first reserve a CaptureTicket and are then posted to
 * the worker's queue, where store_queued_capture takes them; both ways end in capture_media_job.
 * The handle and the worker share one sender slot, whose mutex orders captures against the
 * shut-down, and one set of counters. The shut-down must close the queue before it joins the
 * thread.
 */
#include "desktop/capture/clip_capture.hpp"

#include <utility>
#include <variant>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "base/overloaded.hpp"

namespace zorvane::desktop {
namespace {

std::string_view status_name(store::IngestStatus s) {
  switch (s) {
    case store::IngestStatus::Inserted: return "Inserted";
    case store::IngestStatus::Deduplicated: return "Deduplicated";
    case store::IngestStatus::Ignored: return "Ignored";
  }
  // Reached only by a value outside the enumerators, as each of the cases above returns.
  return "Ignored";
}

// Text weighs nothing because it never enters the queue. A file list weighs the length of its
// paths, not the size of the files they name.
std::uint64_t capture_weight(const platform::CapturePayload& payload) {
  return std::visit(base::Overloaded{
                        [](const platform::CapturePayload::Text&) -> std::uint64_t { return 0; },
                        [](const platform::CapturePayload::Image& image) -> std::uint64_t { return image.bytes.size(); },
                        [](const platform::CapturePayload::Files& files) -> std::uint64_t {
                          std::uint64_t sum = 0;
                          for (const auto& p : files.paths) {
                            // Saturating: the byte limit refuses the job anyway.
                            sum = (sum > UINT64_MAX - p.size()) ? UINT64_MAX : sum + p.size();
                          }
                          return sum;
                        },
                    },
                    payload.value);
}

}  // namespace

std::optional<CaptureTicket> CaptureTicket::reserve(std::shared_ptr<CaptureCounters> counters, std::uint64_t weight) {
  std::uint64_t current = counters->queued_bytes.load();
  for (;;) {
    // The first test keeps the subtraction from wrapping below zero. With 150 MiB reserved and a
    // weight of 50 MiB, 150 is more than 192 - 50 = 142, so the job is refused; a sum current +
    // weight could overflow instead.
    if (weight > kCaptureQueueBytes || current > kCaptureQueueBytes - weight) return std::nullopt;
    // When another thread changed the total, or the weak exchange fails by chance, `current` is
    // loaded anew and the limit is tested again before the next try.
    if (counters->queued_bytes.compare_exchange_weak(current, current + weight)) break;
  }
  counters->pending_jobs.fetch_add(1);
  return CaptureTicket(std::move(counters), weight);
}

CaptureTicket::~CaptureTicket() {
  // A ticket that was moved from has no counters, so each share is given back once, by the last
  // holder.
  if (!counters_) return;
  counters_->queued_bytes.fetch_sub(weight_);
  counters_->pending_jobs.fetch_sub(1);
}

tl::expected<std::pair<CaptureHandle, MediaCaptureWorker>, std::string> spawn_media_capture_worker(
    std::shared_ptr<store::Store> store, std::shared_ptr<platform::SharedCaptureFilter> filter,
    std::shared_ptr<LastCapture> last_capture, IngestHook on_ingested) {
  auto queue = std::make_shared<CaptureQueue>();
  auto slot = std::make_shared<CaptureSenderSlot>();
  {
    base::MutexLock g(slot->mutex);  // uncontended: not shared yet
    slot->queue = queue;
  }
  auto counters = std::make_shared<CaptureCounters>();
  auto faulted = std::make_shared<std::atomic<bool>>(false);
  // The job function belongs to the queue, so it holds the queue by plain pointer; a shared one
  // would let the queue keep itself alive. `store` and `on_ingested` are copied here because the
  // handle below still needs them.
  auto started = queue->start([q = queue.get(), store, filter = std::move(filter), faulted,
                               on_ingested](CaptureJob job) {
    try {
      store_queued_capture(*store, std::move(job), *filter, on_ingested);
    } catch (...) {
      // Like a thread that died: nothing takes jobs any more, offers fail from now on, and the
      // shut-down reports it.
      faulted->store(true);
      q->close(CaptureQueue::Leftover::Drop);
    }
  });
  if (!started) return tl::unexpected(started.error().message());
  CaptureHandle handle{slot, std::move(last_capture), std::move(store), counters, std::move(on_ingested)};
  MediaCaptureWorker worker{counters, slot, std::move(queue), faulted};
  return std::make_pair(std::move(handle), std::move(worker));
}

void handle_clip_capture(const CaptureHandle& handle, platform::ClipboardCapture capture) {
  // Held for the whole call, so the shut-down cannot close the queue between the check and the
  // post. For text this includes the ingest and its hook, which therefore run with the sender
  // mutex locked.
  base::MutexLock sender(handle.sender->mutex);
  if (!handle.sender->queue) return;  // shut down: dropped silently, text too

  const bool is_image = std::holds_alternative<platform::CapturePayload::Image>(capture.payload.value);
  // A time above INT64_MAX would turn negative in the cast, so it is cut to that maximum first.
  const auto captured_at = static_cast<std::int64_t>(
      std::min<std::uint64_t>(capture.captured_at, static_cast<std::uint64_t>(INT64_MAX)));
  {
    base::MutexLock g(handle.last_capture->mutex);
    // An older capture that arrives late leaves the record alone; one with an equal time replaces
    // it. This happens before the limits and the filter are applied, so a capture that is dropped
    // later counts as well.
    if (captured_at >= handle.last_capture->at_ms) {
      handle.last_capture->at_ms = captured_at;
      handle.last_capture->was_image = is_image;
    }
  }

  if (auto* text = std::get_if<platform::CapturePayload::Text>(&capture.payload.value)) {
    store::ClipCapture record;
    record.kind = 1;
    record.captured_at = captured_at;
    record.text.assign(text->text.begin(), text->text.end());
    record.source_app = std::move(capture.source_app);
    record.source_app_name = std::move(capture.source_app_name);
    record.source_title = std::move(capture.source_title);
    if (capture.rich) {
      record.html = std::move(capture.rich->html);
      record.rtf = std::move(capture.rich->rtf);
    }
    // Text has no image format, hence 0, and passes no settings snapshot.
    capture_media_job(*handle.store, record, 0, capture.can_upload, std::nullopt, handle.on_ingested);
    return;
  }

  // The weight must be taken here, before the capture is moved into the job.
  auto ticket = CaptureTicket::reserve(handle.counters, capture_weight(capture.payload));
  if (ticket) {
    std::optional<store::Settings> settings;
    // Without a snapshot the job is still stored, kept on this device only.
    if (auto s = handle.store->read_settings()) {
      settings = std::move(*s);
    } else {
      base::log_warn("media capture without a settings snapshot: " + s.error().message());
    }
    // When the post is refused, the job ends with this statement and its ticket returns the
    // reserved bytes. A refused ticket and a refused post both reach the warning below.
    if (handle.sender->queue->post(CaptureJob{std::move(capture), std::move(settings), std::move(*ticket)})) return;
  }
  base::log_warn("media capture skipped: worker queue at capacity");
}

void store_queued_capture(store::Store& store, CaptureJob job, const platform::SharedCaptureFilter& filter,
                          const IngestHook& on_ingested) {
  auto& payload = job.capture.payload.value;
  const bool is_image = std::holds_alternative<platform::CapturePayload::Image>(payload);
  const auto kind = is_image ? platform::CaptureKind::Image : platform::CaptureKind::Files;
  // The filter is read when the job runs, not when it was queued, so a change made in between
  // applies. A refused job leaves neither a log line nor a hook call.
  if (!platform::capture_allowed(filter.snapshot(), kind, job.capture.source_app)) return;

  store::ClipCapture record;
  std::uint32_t image_format = 0;
  if (auto* files = std::get_if<platform::CapturePayload::Files>(&payload)) {
    auto text = json::to_json(files->paths);
    if (!text) {
      base::log_warn("file capture skipped: " + text.error().message);
      return;
    }
    record.kind = 3;
    record.text.assign(text->begin(), text->end());
  } else if (auto* image = std::get_if<platform::CapturePayload::Image>(&payload)) {
    record.kind = 2;
    record.text = std::move(image->bytes);
    image_format = static_cast<std::uint32_t>(image->kind);
  }
  record.captured_at = static_cast<std::int64_t>(
      std::min<std::uint64_t>(job.capture.captured_at, static_cast<std::uint64_t>(INT64_MAX)));
  record.source_app = std::move(job.capture.source_app);
  record.source_app_name = std::move(job.capture.source_app_name);
  record.source_title = std::move(job.capture.source_title);
  // A job without a settings snapshot is never shareable, whatever the capture itself allows.
  const bool shareable = job.settings ? job.capture.can_upload : false;
  capture_media_job(store, record, image_format, shareable, job.settings, on_ingested);
}

void capture_media_job(store::Store& store, const store::ClipCapture& record, std::uint32_t image_format,
                       bool shareable, const std::optional<store::Settings>& settings,
                       const IngestHook& on_ingested) {
  auto outcome = store.ingest_clip(record, image_format, shareable, settings);
  if (!outcome) {
    base::log_error("clipboard ingest error: " + outcome.error().message());
  } else if (outcome->status == store::IngestStatus::Ignored && outcome->reason) {
    base::log_info("capture skipped (" + *outcome->reason + ")");
  } else {
    // An Ignored outcome without a reason also lands here and is logged with its status.
    std::string id = outcome->item_id ? "Some(\"" + *outcome->item_id + "\")" : "None";
    base::log_info("clipboard ingest: status=" + std::string(status_name(outcome->status)) + ", id=" + id);
  }
  if (on_ingested) on_ingested(outcome);
}

MediaCaptureWorker::~MediaCaptureWorker() {
  // Moving a worker empties its `queue`, so only the object that still owns the thread shuts it
  // down.
  if (queue) shutdown_media_capture_worker(*this);
}

void shutdown_media_capture_worker(MediaCaptureWorker& worker) {
  {
    base::MutexLock g(worker.sender->mutex);
    // Closing and emptying the slot under one lock means that a capture either is posted before
    // the close or finds no queue.
    if (worker.sender->queue) worker.sender->queue->close(CaptureQueue::Leftover::Run);
    worker.sender->queue.reset();
  }
  // The join waits outside the lock, so captures arriving meanwhile are dropped at once instead of
  // blocking the watcher. Moving the pointer out first makes a second call skip the join.
  if (auto queue = std::move(worker.queue)) queue->join();
  // Read after the join, so a fault in the last queued job is seen too.
  if (worker.faulted && worker.faulted->load()) base::log_error("media capture worker panicked before shutdown");
}

}  // namespace zorvane::desktop
