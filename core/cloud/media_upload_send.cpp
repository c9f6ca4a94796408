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

// Records `error` on the row; the outcome the pass ends with.
Task<OrCancelled<std::optional<StepOutcome>>> UploadPass::end_failed(MediaUploadError error) {
  ZV_CO_ASSIGN_OR_RETURN(auto outcome, co_await record_upload_failure(std::move(error)));
  co_return std::optional<StepOutcome>(std::move(outcome));
}

// The walk over a file set's files as they are on disk.
Task<OrCancelled<std::optional<StepOutcome>>> UploadPass::open_file_walk(UploadSource& source) {
  const crypto::OpenedMedia& media = *source.media;
  if (!media.manifest.files || job_.checks.size() != media.plan.chunks || media.manifest.sha256.size() != 32) {
    auto failure = store_failure(invalid_image_error());
    co_return co_await end_failed(std::move(failure));
  }
  auto store = run_->store;
  const std::string item_id = job_.item_id;
  auto list = [store, item_id] { return store->item_files_on_disk(item_id); };
  ZV_CO_ASSIGN_OR_RETURN(auto paths, co_await run_->run_blocking(list));
  if (!paths) {
    auto failure = store_failure(std::move(paths.error()));
    co_return co_await end_failed(std::move(failure));
  }
  source.walk = std::make_shared<FileWalk>(std::move(*paths), *media.manifest.files);
  co_return std::nullopt;
}

// The image file, which must be the one the manifest describes.
Task<OrCancelled<std::optional<StepOutcome>>> UploadPass::read_image(UploadSource& source) {
  const crypto::OpenedMedia& media = *source.media;
  auto store = run_->store;
  const std::string item_id = job_.item_id;
  auto read = [store, item_id] { return store->read_item_blob(item_id); };
  ZV_CO_ASSIGN_OR_RETURN(auto file, co_await run_->run_blocking(read));
  if (!file) {
    auto failure = store_failure(std::move(file.error()));
    co_return co_await end_failed(std::move(failure));
  }
  const auto sha = *file ? base::sha256({base::Bytes(**file)}) : base::Digest{};
  if (!*file || (*file)->size() != media.plan.len ||
      !std::equal(sha.begin(), sha.end(), media.manifest.sha256.begin(), media.manifest.sha256.end())) {
    auto failure = store_failure(invalid_image_error());
    co_return co_await end_failed(std::move(failure));
  }
  source.image = std::make_shared<const std::vector<std::uint8_t>>(std::move(**file));
  co_return std::nullopt;
}

// The manifest opened and checked against the plan, and what the blocks are cut from.
Task<OrCancelled<UploadPass::UploadSource>> UploadPass::open_source() {
  UploadSource source;
  auto opened = crypto::open_media_manifest(*run_->keys, *job_.plan);
  if (!opened || opened->manifest.chunks.size() != opened->plan.chunks ||
      opened->manifest.key.bytes.size() != 32) {
    auto failure = store_failure(invalid_image_error());
    ZV_CO_ASSIGN_OR_RETURN(source.end, co_await end_failed(std::move(failure)));
    co_return source;
  }
  source.media = std::make_shared<const crypto::OpenedMedia>(std::move(*opened));

  // An image is read whole; a file set one chunk at a time by a walk kept across the chunks.
  if (job_.is_file_set) {
    ZV_CO_ASSIGN_OR_RETURN(source.end, co_await open_file_walk(source));
  } else if (planned_image_) {
    source.image = std::move(planned_image_);  // planned from these very bytes a moment ago
  } else {
    ZV_CO_ASSIGN_OR_RETURN(source.end, co_await read_image(source));
  }
  if (source.end) co_return source;
  if (job_.is_file_set) {
    std::array<std::uint8_t, 32> whole{};
    std::copy(source.media->manifest.sha256.begin(), source.media->manifest.sha256.end(), whole.begin());
    source.content = whole;
  }
  co_return source;
}

// Whether the next block may start: the transfer gate, then a stop or pause that came meanwhile
// ends the pass before another block starts.
Task<OrCancelled<std::optional<UploadPass::BlockEnd>>> UploadPass::block_may_start() {
  using Ended = std::optional<BlockEnd>;
  ZV_CO_ASSIGN_OR_RETURN(const Allowed allowed, co_await transfer_allowed());
  if (auto* o = std::get_if<StepOutcome>(&allowed)) co_return Ended(BlockEnd::end(*o));
  if (!base::remaining_alternative<bool, StepOutcome>(allowed)) co_return Ended(BlockEnd::end(StepOutcome::done()));
  if (run_->stop.is_cancelled()) co_return Ended(BlockEnd::fail(simple_failure(MediaUploadError::Kind::Cancelled)));
  if (run_->is_paused()) co_return Ended(BlockEnd::end(StepOutcome::done()));
  co_return Ended();
}

// Blocks go out several at a time: while `window` PUTs are on their way, as many blocks behind
// them are read, checked by HEAD and sealed, ready to go the moment a PUT ends. blocks_done
// follows the leading blocks known to be stored, in order. Cancelled only before the first block;
// later how the loop ended is left in `w`.
Task<OrCancelled<void>> UploadPass::send_blocks(const UploadSource& source, bool with_flag, BlockWindow& w) {
  const crypto::MediaPlan plan = source.media->plan;
  const crypto::ItemKind kind = job_.is_file_set ? crypto::ItemKind::File : crypto::ItemKind::Image;
  // Block i's checks and its read run while the blocks before it are settled.
  std::optional<Prepared> next;
  if (plan.chunks > 0) {
    ZV_CO_ASSIGN_OR_RETURN(auto first, co_await prepare_block(source.walk, plan, source.content, 0));
    next.emplace(std::move(first));
  }
  for (std::uint32_t i = 0; i < plan.chunks && !w.ended; ++i) {
    Prepared ready = std::move(*next);
    next.reset();
    if (ready.end) {
      w.ended = std::move(ready.end);
      break;
    }
    Wiped share{std::move(ready.share.bytes)};
    auto gate = co_await block_may_start();
    if (!gate) {
      w.cancelled = gate.error();
      break;
    }
    if (*gate) {
      w.ended = std::move(*gate);
      break;
    }
    auto flight = send_block(run_, source.media, source.image, std::move(share), job_.item_id, kind, i, w.puts,
                             w.flights);
    PendingBlock block{i, base::Flight<OrCancelled<BlockSent>>::start(run_->executor, w.flights, std::move(flight))};
    w.pending.push_back(std::move(block));
    co_await settle_window(source, with_flag, i, w, next);
    if (w.cancelled) break;
  }
  co_return OrCancelled<void>{};
}

// Settles what has come back, waiting for the oldest block only when the PUTs and the blocks made
// ready behind them fill both windows; meanwhile block i + 1, when there is one, is checked and
// read into `next`.
Task<void> UploadPass::settle_window(const UploadSource& source, bool with_flag, std::uint32_t i, BlockWindow& w,
                                     std::optional<Prepared>& next) {
  const crypto::MediaPlan plan = source.media->plan;
  if (i + 1 < plan.chunks) {
    auto both = co_await both_unless_cancelled(settle(w.pending, 2 * w.window, with_flag),
                                               prepare_block(source.walk, plan, source.content, i + 1));
    if (!both) {
      w.cancelled = both.error();
      co_return;
    }
    auto& [settled, read] = *both;
    w.ended = std::move(settled);
    next.emplace(std::move(read));
  } else {
    auto settled = co_await settle(w.pending, 2 * w.window, with_flag);
    if (!settled) {
      w.cancelled = settled.error();
      co_return;
    }
    w.ended = std::move(*settled);
  }
}

// The blocks still on their way settled one by one, unless the loop has ended; then whatever is
// still on its way is dropped where it stands, and this ends once it is gone.
Task<void> UploadPass::drain_blocks(bool with_flag, BlockWindow& w) {
  while (!w.ended && !w.cancelled && !w.pending.empty()) {
    auto settled = co_await settle(w.pending, 1, with_flag);
    if (!settled) {
      w.cancelled = settled.error();
      break;
    }
    w.ended = std::move(*settled);
  }
  w.flights.cancel();
  for (auto& p : w.pending) {
    if (p.flight) (void)co_await p.flight->wait();
  }
  w.pending.clear();
}

// Every block is stored: the item's add is queued for its post, then posted.
Task<OrCancelled<StepOutcome>> UploadPass::queue_and_post() {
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

Task<OrCancelled<StepOutcome>> UploadPass::upload() {
  ZV_CO_ASSIGN_OR_RETURN(auto source, co_await open_source());
  if (source.end) co_return std::move(*source.end);
  ZV_CO_ASSIGN_OR_RETURN(const bool with_flag, co_await flag_races());

  const std::size_t window = std::max<std::size_t>(1, hooks_->blocks_in_flight.load());
  BlockWindow w{{}, window, std::make_shared<PutPlaces>(window), run_->stop.child(), std::nullopt, std::nullopt};
  ZV_CO_TRY(co_await send_blocks(source, with_flag, w));
  co_await drain_blocks(with_flag, w);
  if (w.cancelled) co_return tl::unexpected(*w.cancelled);
  if (w.ended) {
    if (w.ended->outcome) co_return *w.ended->outcome;
    if (w.ended->failure) co_return co_await record_upload_failure(std::move(*w.ended->failure));
    co_return co_await park(kFailureLocal);
  }
  co_return co_await queue_and_post();
}

}  // namespace zorvane::cloud::media_upload_pass
