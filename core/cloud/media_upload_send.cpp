// One upload pass: its blocks sent a window at a time, then the item queued for its post.
// Coroutine frames here are freed by the delete that matches their aligned allocation (a false
// positive of -Wmismatched-new-delete when GCC inlines them).
#include "base/expected_macros.hpp"
#include "core/cloud/media_upload_pass.hpp"
#include "base/overloaded.hpp"

#include <tuple>

namespace zorvane::cloud::media_upload_pass {

namespace {

// `task`, firing `dropped` when it ends Cancelled.
template <class T>
Task<OrCancelled<T>> telling_cancelled(Task<OrCancelled<T>> task, base::CancelToken dropped) {
  auto r = co_await std::move(task);
  if (!r) dropped.cancel();
  co_return r;
}

// Both results, as `a && b` gives them. When either ends Cancelled the other is cancelled where
// it stands and the pair is Cancelled, as a failure inside `a && b` ends both.
template <class A, class B>
Task<OrCancelled<std::tuple<A, B>>> both_unless_cancelled(Task<OrCancelled<A>> a, Task<OrCancelled<B>> b) {
  using namespace asio::experimental::awaitable_operators;
  const base::CancelToken dropped;
  auto r = co_await base::until_cancelled(dropped, (telling_cancelled(std::move(a), dropped) &&
                                                    telling_cancelled(std::move(b), dropped)));
  if (!r || !std::get<0>(*r) || !std::get<1>(*r)) co_return tl::unexpected(base::BlockingError::Cancelled);
  co_return std::tuple<A, B>(std::move(*std::get<0>(*r)), std::move(*std::get<1>(*r)));
}

}  // namespace

Task<OrCancelled<StepOutcome>> UploadPass::upload() {
  auto opened = crypto::open_media_manifest(*run_->keys, *job_.plan);
  if (!opened || opened->manifest.chunks.size() != opened->plan.chunks ||
      opened->manifest.key.bytes.size() != 32) {
    {
      auto failure = store_failure(invalid_image_error());
      co_return co_await record_upload_failure(std::move(failure));
    }
  }
  const auto media = std::make_shared<const crypto::OpenedMedia>(std::move(*opened));
  const crypto::MediaPlan plan = media->plan;
  const crypto::ItemKind kind = job_.is_file_set ? crypto::ItemKind::File : crypto::ItemKind::Image;
  auto store = run_->store;
  const std::string item_id = job_.item_id;

  // An image is read whole; a file set one chunk at a time by a walk kept across the chunks.
  std::shared_ptr<const std::vector<std::uint8_t>> image;
  std::shared_ptr<FileWalk> walk;
  if (job_.is_file_set) {
    if (!media->manifest.files || job_.checks.size() != plan.chunks || media->manifest.sha256.size() != 32) {
      auto failure = store_failure(invalid_image_error());
      co_return co_await record_upload_failure(std::move(failure));
    }
    auto list = [store, item_id] { return store->item_files_on_disk(item_id); };
    ZV_CO_ASSIGN_OR_RETURN(auto paths, co_await run_->run_blocking(list));
    if (!paths) {
      auto failure = store_failure(std::move(paths.error()));
      co_return co_await record_upload_failure(std::move(failure));
    }
    walk = std::make_shared<FileWalk>(std::move(*paths), *media->manifest.files);
  } else if (planned_image_) {
    image = std::move(planned_image_);  // planned from these very bytes a moment ago
  } else {
    auto read = [store, item_id] { return store->read_item_blob(item_id); };
    ZV_CO_ASSIGN_OR_RETURN(auto file, co_await run_->run_blocking(read));
    if (!file) {
      auto failure = store_failure(std::move(file.error()));
      co_return co_await record_upload_failure(std::move(failure));
    }
    const auto sha = *file ? base::sha256({base::Bytes(**file)}) : base::Digest{};
    if (!*file || (*file)->size() != plan.len ||
        !std::equal(sha.begin(), sha.end(), media->manifest.sha256.begin(), media->manifest.sha256.end())) {
      auto failure = store_failure(invalid_image_error());
      co_return co_await record_upload_failure(std::move(failure));
    }
    image = std::make_shared<const std::vector<std::uint8_t>>(std::move(**file));
  }
  std::optional<std::array<std::uint8_t, 32>> content;
  if (job_.is_file_set) {
    std::array<std::uint8_t, 32> whole{};
    std::copy(media->manifest.sha256.begin(), media->manifest.sha256.end(), whole.begin());
    content = whole;
  }
  ZV_CO_ASSIGN_OR_RETURN(const bool with_flag, co_await flag_races());

  // Blocks go out several at a time: while `window` PUTs are on their way, as many blocks behind
  // them are read, checked by HEAD and sealed, ready to go the moment a PUT ends. blocks_done
  // follows the leading blocks known to be stored, in order.
  std::deque<PendingBlock> pending;
  const std::size_t window = std::max<std::size_t>(1, hooks_->blocks_in_flight.load());
  const auto puts = std::make_shared<PutPlaces>(window);
  const base::CancelToken flights = run_->stop.child();
  std::optional<BlockEnd> ended;
  // Set when a blocking job of the loop never ran: the pass ends Cancelled, its flights dropped.
  std::optional<base::BlockingError> cancelled;
  // Block i's checks and its read run while the blocks before it are settled.
  std::optional<Prepared> next;
  if (plan.chunks > 0) {
    ZV_CO_ASSIGN_OR_RETURN(auto first, co_await prepare_block(walk, plan, content, 0));
    next.emplace(std::move(first));
  }
  for (std::uint32_t i = 0; i < plan.chunks && !ended; ++i) {
    Prepared ready = std::move(*next);
    next.reset();
    if (ready.end) {
      ended = std::move(ready.end);
      break;
    }
    Wiped share{std::move(ready.share.bytes)};
    auto allowed_ran = co_await transfer_allowed();
    if (!allowed_ran) {
      cancelled = allowed_ran.error();
      break;
    }
    const Allowed& allowed = *allowed_ran;
    if (auto* o = std::get_if<StepOutcome>(&allowed)) {
      ended = BlockEnd::end(*o);
      break;
    }
    if (!base::remaining_alternative<bool, StepOutcome>(allowed)) {
      ended = BlockEnd::end(StepOutcome::done());
      break;
    }
    // A stop or pause that came meanwhile ends the pass before another block starts.
    if (run_->stop.is_cancelled()) {
      ended = BlockEnd::fail(simple_failure(MediaUploadError::Kind::Cancelled));
      break;
    }
    if (run_->is_paused()) {
      ended = BlockEnd::end(StepOutcome::done());
      break;
    }
    auto flight = send_block(run_, media, image, std::move(share), job_.item_id, kind, i, puts, flights);
    PendingBlock block{i, base::Flight<OrCancelled<BlockSent>>::start(run_->executor, flights, std::move(flight))};
    pending.push_back(std::move(block));
    // Settle what has come back, waiting for the oldest block only when the PUTs and the blocks
    // made ready behind them fill both windows; meanwhile the next block is checked and read.
    if (i + 1 < plan.chunks) {
      auto both = co_await both_unless_cancelled(settle(pending, 2 * window, with_flag),
                                                 prepare_block(walk, plan, content, i + 1));
      if (!both) {
        cancelled = both.error();
        break;
      }
      auto& [settled, read] = *both;
      ended = std::move(settled);
      next.emplace(std::move(read));
    } else {
      auto settled = co_await settle(pending, 2 * window, with_flag);
      if (!settled) {
        cancelled = settled.error();
        break;
      }
      ended = std::move(*settled);
    }
  }
  while (!ended && !cancelled && !pending.empty()) {
    auto settled = co_await settle(pending, 1, with_flag);
    if (!settled) {
      cancelled = settled.error();
      break;
    }
    ended = std::move(*settled);
  }
  // Whatever is still on its way is dropped where it stands; the pass ends once it is gone.
  flights.cancel();
  for (auto& p : pending) {
    if (p.flight) (void)co_await p.flight->wait();
  }
  pending.clear();
  if (cancelled) co_return tl::unexpected(*cancelled);
  if (ended) {
    if (ended->outcome) co_return *ended->outcome;
    if (ended->failure) co_return co_await record_upload_failure(std::move(*ended->failure));
    co_return co_await park(kFailureLocal);
  }

  if (stop_if_cancelled(3)) co_return StepOutcome::stop();
  auto op = build_wire_item(job_, run_->session_info.device_id);
  if (!op) co_return co_await run_->record_failure(std::move(op.error()));
  auto body = store::write_op_wire(*op);
  if (!body) {
    auto error = StoreError::serialization(body.error());
    co_return co_await run_->record_failure(std::move(error));
  }
  const MediaUploadJob* job = &job_;
  auto enqueue = [job, text = std::move(*body)](QueueContext& c) {
    return enqueue_media_add(c, *job, text, base::now_ms());
  };
  ZV_CO_ASSIGN_OR_RETURN(auto queued, co_await queue<bool>(enqueue));
  if (queued.end) co_return *queued.end;
  if (!queued.value) co_return co_await park(kFailureLocal);
  job_.state = "ready";
  if (stop_if_cancelled(4)) co_return StepOutcome::stop();
  co_return co_await post();
}

}  // namespace zorvane::cloud::media_upload_pass
