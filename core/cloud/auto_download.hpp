#pragma once
// The automatic-download queue's operations (the queue itself is in apply.hpp, where catch-up
// fills it) and the automatic-download task of an engine run: one item at a time, in arrival
// order, up to the user's autoDownloadMb. A user's request for the item being fetched joins that
// job instead of fetching it twice; only one request may join.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/cloud/apply.hpp"
#include "core/cloud/engine.hpp"

namespace zorvane::cloud {

// A candidate the task is to download now, with its job's token and serial.
struct AutoDownloadTicket {
  std::string item_id;
  std::int64_t size = 0;
  base::CancelToken cancel;
  std::uint64_t serial = 0;
};

// Off: drops every pending candidate. On: drops candidates over `limit` from the front and makes
// the first within it the current job (replacing an unfinished one, whose joined request then
// sees its channel closed).
[[nodiscard]] std::optional<AutoDownloadTicket> next_auto_download(AutoDownloadQueue& queue, bool enabled,
                                                                   std::int64_t limit);

// What a user's request for `item_id` meets in the queue.
struct JoinedDownload {
  base::CancelToken cancel;
  base::OneShotReceiver<DownloadResult> result;
};
struct DownloadItself {};  // the queued candidates of the item were removed
using MatchingRequest = std::variant<DownloadItself, JoinedDownload, SyncDownloadError>;
[[nodiscard]] MatchingRequest finish_matching_request(AutoDownloadQueue& queue, const std::string& item_id);

// Removes the item's pending candidates and cancels the current job when it is that item's.
void cancel_auto_download(AutoDownloadQueue& queue, const std::string& item_id);

// Records a user request's failure text as the item's last failure in the download registry;
// called inside the queue's mutex, so it takes only the registry's lock.
using RecordDownloadFailure = std::function<void(const std::string& item_id, std::string text)>;

// Ends the job `serial` when it is still the current one: a joined request gets the result (and a
// failure other than "download cancelled" is recorded under the item); the slot is emptied. A job
// that was already replaced leaves the slot alone.
void end_auto_download_job(AutoDownloadQueue& queue, const RecordDownloadFailure& record, std::uint64_t serial,
                           DownloadResult result);

// The task body (third of a run's tasks): waits while the server has the device paused, reads the
// limit, downloads the next candidate, and otherwise sleeps until catch-up queues more or the run
// stops. Failures never end it; they refresh the UI's row.
Task<TaskEnd> auto_download_task(std::shared_ptr<EngineRun> run);

}  // namespace zorvane::cloud
