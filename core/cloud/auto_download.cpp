/*
 * Downloads received media in the background, one item at a time. The task takes a ticket from the
 * queue, downloads without holding the lock, and ends the job by its serial. A user's request for
 * the item being downloaded joins that job and gets its result through a one-shot channel; for
 * another item, the pending entry is dropped and the caller downloads it itself. The queue's mutex
 * guards the pending list and the current job.
 */
#include "core/cloud/auto_download.hpp"

#include <algorithm>
#include <chrono>

#include "base/expected_macros.hpp"
#include "core/cloud/media_download.hpp"
#include "core/store/cloud/cloud_media_jobs.hpp"
#include "core/store/cloud/synced_items.hpp"
#include "base/mutex.hpp"

namespace zorvane::cloud {

namespace {

void drop_pending(AutoDownloadQueue& queue, const std::string& item_id) REQUIRES(queue.mutex) {
  auto& p = queue.pending;
  p.erase(std::remove_if(p.begin(), p.end(), [&](const store::AutoDownloadCandidate& c) { return c.item_id == item_id; }),
          p.end());
}

}  // namespace

// Candidates over the limit are discarded, not kept for later. With a limit of 10, a size of 10
// passes and 20 is dropped. When disabled, the pending list is emptied but a running job is left
// alone.
std::optional<AutoDownloadTicket> next_auto_download(AutoDownloadQueue& queue, bool enabled, std::int64_t limit) {
  base::MutexLock lock(queue.mutex);
  if (!enabled) {
    queue.pending.clear();
    return std::nullopt;
  }
  while (!queue.pending.empty()) {
    store::AutoDownloadCandidate c = std::move(queue.pending.front());
    queue.pending.pop_front();
    if (c.size > limit) continue;
    AutoDownloadTicket ticket{std::move(c.item_id), c.size, base::CancelToken(), queue.next_serial++};
    // A job left from before is replaced; its joined request wakes without a result.
    queue.current = AutoDownloadJob{ticket.item_id, ticket.cancel, ticket.serial, std::nullopt};
    return ticket;
  }
  return std::nullopt;
}

MatchingRequest finish_matching_request(AutoDownloadQueue& queue, const std::string& item_id) {
  base::MutexLock lock(queue.mutex);
  if (queue.current && queue.current->item_id == item_id) {
    // One request can join a job; a second one is told that the download is in progress.
    if (queue.current->joined) return SyncDownloadError(SyncDownloadError::Kind::InProgress);
    auto [sender, receiver] = base::make_oneshot<DownloadResult>();
    queue.current->joined.emplace(std::move(sender));
    return JoinedDownload{queue.current->cancel, std::move(receiver)};
  }
  drop_pending(queue, item_id);
  return DownloadItself{};
}

void cancel_auto_download(AutoDownloadQueue& queue, const std::string& item_id) {
  base::MutexLock lock(queue.mutex);
  drop_pending(queue, item_id);
  // The job stays current after the cancel; it is cleared when the task reports its end.
  if (queue.current && queue.current->item_id == item_id) queue.current->cancel.cancel();
}

void end_auto_download_job(AutoDownloadQueue& queue, const RecordDownloadFailure& record, std::uint64_t serial,
                           DownloadResult result) {
  base::MutexLock lock(queue.mutex);
  // A job that was replaced no longer matches by serial, so its late result cannot end the newer
  // one.
  if (!queue.current || queue.current->serial != serial) return;
  AutoDownloadJob job = std::move(*queue.current);
  queue.current.reset();
  if (!job.joined) return;
  // Reached only if a request joined. A cancelled download is passed on to it but not recorded as
  // a failure.
  if (!result && result.error().kind != SyncDownloadError::Kind::Cancelled) {
    record(job.item_id, result.error().message());
  }
  (void)job.joined->send(std::move(result));
}

Task<TaskEnd> auto_download_task(std::shared_ptr<EngineRun> run) {
  for (;;) {
    if (!co_await wait_wake_or_stop(*run)) co_return TaskEnd();
    auto read_limit = [st = run->store] { return store::read_download_limit(*st); };
    // Read again on each round, so a changed setting applies from the next item on. No limit means
    // automatic downloads are off.
    ZV_CO_ASSIGN_OR_RETURN(const auto limit, co_await run->run_blocking(read_limit));
    auto ticket = next_auto_download(run->auto_downloads, limit.has_value(), limit.value_or(0));
    if (ticket) {
      ZV_CO_ASSIGN_OR_RETURN(auto result, co_await download_remote_media(run, ticket->item_id, ticket->cancel, true));
      // Read before the result is moved away below.
      const bool failed = !result;
      const RecordDownloadFailure record = [&run](const std::string& id, std::string text) {
        run->record_download_failure(id, std::move(text));
      };
      end_auto_download_job(run->auto_downloads, record, ticket->serial, std::move(result));
      if (failed) {
        auto tell = [st = run->store] { st->announce_media_state_changed(); };
        ZV_CO_TRY(co_await run->run_blocking(tell));
      }
      continue;
    }
    const auto woke = co_await select_stop_wake_timer(run->stop, *run->auto_downloads.wake, std::chrono::hours(1));
    if (woke == WakeRace::Stop) co_return TaskEnd();
  }
}

}  // namespace zorvane::cloud
