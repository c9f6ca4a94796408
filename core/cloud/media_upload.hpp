#pragma once
// The media upload: the engine task that works the media_upload queue one row at a time, and one
// pass over a row (clean-up, re-planning, planning, the blocks with a HEAD before every PUT, the
// add operation queued and posted, the repair after a lost block). Failures of the media itself
// are written to the row; failures of the pass's own bookkeeping come back as the outcome and the
// loop backs off. Every row write checks first that the engine's session is still current.
//
// Transfers race the run's stop token first, then the device's pause flag, then the request; a
// request that lost is abandoned where it stands (a PUT mid-body).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/cloud/engine.hpp"
#include "core/cloud/media_upload_rows.hpp"
#include "core/store/media/cloud_records.hpp"
#include "core/sync/api_error.hpp"
#include "core/sync/server_records.hpp"

namespace zorvane::cloud {

// Shared by the loop and its passes; tests set the stop point and read the counters.
struct MediaUploadHooks {
  // A checkpoint number (0 to 6), -1 off. The pass that reaches it takes the board offline and
  // stops the run; the point then reads -1 (it fires once).
  std::atomic<std::int64_t> stop_point{-1};
  std::atomic<std::uint64_t> uploads_finished{0};
  std::atomic<std::uint64_t> uploads_failed{0};
  std::atomic<std::uint64_t> blocks_sent{0};  // PUTs that succeeded
  std::atomic<std::uint64_t> passes_ended{0};  // passes over a row that returned, however they ended
  // How many block PUTs one upload keeps going at once (at least 1).
  std::atomic<std::size_t> blocks_in_flight{4};
  // The longest stretch a file job may go without progress before its pass gives up on it.
  std::atomic<Duration> file_job_quiet_limit{std::chrono::seconds(30)};
};

// The server's media limits as the loop caches them: unknown, or known (info absent: the server
// does not carry media).
struct MediaLimitsSlot {
  bool known = false;
  std::optional<sync::MediaServerInfo> info;
};

// Why one pass failed, as the row's failure policy sees it.
struct MediaUploadError {
  enum class Kind : std::uint8_t { NoFileReader, FileRejected, Api, Store, Engine, Cancelled, FileJobFailed, Text };
  Kind kind = Kind::Text;
  std::optional<sync::FileSyncRejection> rejection;
  std::optional<ApiError> api;
  std::optional<store::StoreError> store;
  std::optional<StepOutcome> outcome;
  std::string text;
};

// The short reason of a failure: "本机原图不可用" for a missing or unusable local copy, "quota"
// for QuotaExceeded or CloudSpaceFull, "服务器拒绝媒体同步" for a refusal by status; otherwise none.
[[nodiscard]] std::optional<std::string_view> media_failure_reason(const MediaUploadError& error);

// One pass over one row.
Task<OrCancelled<StepOutcome>> upload_item_media(std::shared_ptr<EngineRun> run,
                                                 std::shared_ptr<MediaUploadHooks> hooks, MediaLimitsSlot& limits,
                                                 MediaUploadJob job);

// The engine task: picks the next due row, runs a pass, waits (the earliest retry time, at most
// the idle interval, or the store's media wake-up), backs off after failures, ends with the run.
Task<TaskEnd> media_upload_loop(std::shared_ptr<EngineRun> run, std::shared_ptr<MediaUploadHooks> hooks);
// The loop as an engine task body, with hooks of its own when none are given.
[[nodiscard]] RunTask media_upload_task(std::shared_ptr<MediaUploadHooks> hooks = nullptr);

}  // namespace zorvane::cloud
