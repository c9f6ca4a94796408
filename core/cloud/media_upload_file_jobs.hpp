#pragma once
// File jobs of the media upload (packing a set, reading one block of it) run on threads of their
// own, so that a slow or hung file system holds neither the run-time nor the blocking pool. At
// most 8 run at once in the process: a job takes a permit before its thread starts and the thread
// gives it back when its work is done, before it hands over its answer, also after the task
// waiting for it gave up on it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "core/cloud/engine.hpp"
#include "core/cloud/media_upload.hpp"
#include "core/store/media/file_sets.hpp"
#include "base/cancel.hpp"
#include "base/mutex.hpp"
#include "base/signal.hpp"
#include "base/thread.hpp"

namespace zorvane::cloud {

inline constexpr int kFileJobPermits = 8;

// One of the process's file job permits, given back when it is destroyed.
class FileJobPermit {
 public:
  // A permit when one is free; never waits.
  [[nodiscard]] static std::optional<FileJobPermit> try_take() noexcept;
  // How many are free now.
  [[nodiscard]] static int free_count() noexcept;

  FileJobPermit(FileJobPermit&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  FileJobPermit& operator=(FileJobPermit&&) = delete;
  ~FileJobPermit();

 private:
  FileJobPermit() noexcept = default;
  bool held_ = true;
};

namespace detail {

template <class T>
struct FileJobState {
  base::Signal wake;  // each file-system step, and the answer
  std::atomic<bool> abandoned{false};
  base::Mutex mu;
  std::optional<T> answer GUARDED_BY(mu);
};

}  // namespace detail

// Runs `work(watch)` on a new "zorvane-file-reader" thread and waits for its answer while the job
// makes progress: each progress notice starts `quiet_limit` afresh. Every I/O error the job meets
// goes to `on_error`, on the job's thread. The stop (Cancelled), or a
// stretch of `quiet_limit` without progress (FileJobFailed), abandons the job: its next progress
// call answers false and it ends on its own. No free permit: NoFileReader at once.
template <class T, class F>
Task<std::variant<T, MediaUploadError>> run_file_job(base::CancelToken stop, Duration quiet_limit, F work,
                                                     std::function<void(const std::error_code&)> on_error) {
  using Out = std::variant<T, MediaUploadError>;
  const auto failure = [](MediaUploadError::Kind kind, std::string text = {}) {
    MediaUploadError out;
    out.kind = kind;
    out.text = std::move(text);
    return Out{std::move(out)};
  };
  auto permit = FileJobPermit::try_take();
  if (!permit) co_return failure(MediaUploadError::Kind::NoFileReader);
  auto state = std::make_shared<detail::FileJobState<T>>();
  const store::FileReadWatch watch{[state] {
                                     state->wake.notify();
                                     return !state->abandoned.load();
                                   },
                                   std::move(on_error)};
  auto body = [state, watch, work, held = std::move(*permit)]() mutable {
    T answer = work(watch);
    // The permit goes back before the answer is handed over: the upload starts its next job as
    // soon as it has the answer, and that job must find this permit free.
    { const FileJobPermit done = std::move(held); }
    {
      base::MutexLock lock(state->mu);
      state->answer.emplace(std::move(answer));
    }
    state->wake.notify();
  };
  auto thread = base::start_named_thread("zorvane-file-reader", std::move(body));
  if (!thread) co_return failure(MediaUploadError::Kind::FileJobFailed, thread.error());
  base::let_thread_go(*thread);
  for (;;) {
    {
      base::MutexLock lock(state->mu);
      if (state->answer) co_return Out{std::move(*state->answer)};
    }
    const WakeRace woke = co_await select_stop_wake_timer(stop, state->wake, quiet_limit);
    if (woke == WakeRace::Wake) continue;
    {
      base::MutexLock lock(state->mu);
      if (state->answer && woke == WakeRace::Timer) co_return Out{std::move(*state->answer)};
    }
    state->abandoned = true;
    if (woke == WakeRace::Stop) co_return failure(MediaUploadError::Kind::Cancelled);
    co_return failure(MediaUploadError::Kind::FileJobFailed, "file job made no progress");
  }
}

}  // namespace zorvane::cloud
