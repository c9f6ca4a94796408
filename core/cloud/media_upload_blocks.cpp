// One upload pass: a block checked by HEAD, sealed and sent, a file set's share read for it, and
// the stored blocks' progress written as their PUTs end.
// Coroutine frames here are freed by the delete that matches their aligned allocation (a false
// positive of -Wmismatched-new-delete when GCC inlines them).
#include "base/expected_macros.hpp"
#include "core/cloud/media_upload_pass.hpp"
#include "base/overloaded.hpp"

namespace zorvane::cloud::media_upload_pass {

Task<OrCancelled<std::variant<std::optional<std::uint64_t>, MediaUploadError>>> UploadPass::head_block(
    std::shared_ptr<EngineRun> run_, std::string id) {
  using Out = std::variant<std::optional<std::uint64_t>, MediaUploadError>;
  auto token = run_->session();
  auto r = co_await base::until_cancelled(run_->stop, sync::head_blob(run_->api, token->text, id));
  if (!r) co_return Out{simple_failure(MediaUploadError::Kind::Cancelled)};
  if (*r) co_return Out{**r};
  const ApiError& e = r->error();
  if (e.kind == ApiError::Kind::Api && e.status == 404) co_return Out{std::optional<std::uint64_t>{}};
  if (e.kind == ApiError::Kind::Api && e.status == 403) {
    auto usage = co_await base::until_cancelled(run_->stop, sync::fetch_usage(run_->api, token->text));
    if (!usage) co_return Out{simple_failure(MediaUploadError::Kind::Cancelled)};
    if (!*usage) {
      ZV_CO_ASSIGN_OR_RETURN(auto outcome, co_await classify_http_failure(*run_, usage->error()));
      co_return Out{engine_failure(std::move(outcome))};
    }
    co_return Out{simple_failure(MediaUploadError::Kind::Text, std::string(kHeadRefused))};
  }
  co_return Out{api_failure(e)};
}

Task<OrCancelled<UploadPass::BlockSent>> UploadPass::send_block(std::shared_ptr<EngineRun> run,
                                                   std::shared_ptr<const crypto::OpenedMedia> media,
                                                   std::shared_ptr<const std::vector<std::uint8_t>> image, Wiped read,
                                                   std::string item_id, crypto::ItemKind kind, std::uint32_t i,
                                                   std::shared_ptr<PutPlaces> puts, base::CancelToken flights) {
  const TurnGuard turn{puts, i};
  const proto::MediaChunk& chunk = media->manifest.chunks[i];
  ZV_CO_ASSIGN_OR_RETURN(auto head, co_await head_block(run, chunk.id));
  if (auto* failure = std::get_if<MediaUploadError>(&head)) co_return BlockSent{false, std::move(*failure), {}};
  const auto stored_len = base::remaining_alternative<std::optional<std::uint64_t>, MediaUploadError>(head);
  if (stored_len && *stored_len == chunk.ct_len) co_return BlockSent{};
  // Sealing a block takes milliseconds: it runs on the blocking pool, not on an I/O thread. The
  // job owns all it reads: a stop may drop this flight, and its frame, while the job still runs.
  auto plain = std::make_shared<Wiped>(std::move(read));
  auto seal = [media, item_id, kind, i, image, plain]() -> std::optional<std::string> {
    const crypto::MediaPlan& plan = media->plan;
    base::Bytes share(plain->bytes);
    if (image) {
      const std::uint64_t offset = std::min<std::uint64_t>(std::uint64_t{i} * plan.chunk_size, plan.len);
      share = base::Bytes(image->data() + offset, plan.chunk_real_len(i));
    }
    auto sealed = crypto::seal_media_chunk(plan, media->media_key, item_id, kind, i, share);
    if (!sealed) return std::nullopt;
    const auto bytes = sealed->bytes();
    return std::string(bytes.begin(), bytes.end());
  };
  ZV_CO_ASSIGN_OR_RETURN(auto body, co_await run->run_blocking(seal));
  { Wiped gone(std::move(plain->bytes)); }  // the plaintext goes before the PUT
  if (!body) co_return BlockSent{false, store_failure(invalid_image_error()), {}};
  base::AsyncSemaphore::Permit on_the_wire = co_await puts->take(i);
  // The place may have been let go by the block whose result ended the pass: that end cancelled
  // the flights before the place came free, so this block stays off the wire.
  if (flights.is_cancelled()) co_return BlockSent{false, simple_failure(MediaUploadError::Kind::Cancelled), {}};
  auto token = run->session();
  auto put = co_await sync::put_blob(run->api, token->text, chunk.id, std::move(*body));
  if (!put) co_return BlockSent{false, api_failure(std::move(put.error())), {}};
  co_return BlockSent{true, std::nullopt, std::move(on_the_wire)};
}

Task<OrCancelled<UploadPass::Prepared>> UploadPass::prepare_block(std::shared_ptr<FileWalk> walk, crypto::MediaPlan plan,
                                                    std::optional<std::array<std::uint8_t, 32>> content,
                                                    std::uint32_t i) {
  Prepared out;
  if (run_->stop.is_cancelled()) {
    out.end = BlockEnd::fail(simple_failure(MediaUploadError::Kind::Cancelled));
    co_return std::move(out);
  }
  ZV_CO_ASSIGN_OR_RETURN(auto exists, co_await item_exists());
  if (exists.end) {
    out.end = BlockEnd::end(*exists.end);
    co_return std::move(out);
  }
  if (!exists.value) {
    out.end = BlockEnd::gone();
    co_return std::move(out);
  }
  if (!walk) co_return out;
  // Every chunk is read, stored on the server or not: the walk checks the set as it goes.
  const std::uint64_t len = plan.chunk_real_len(i);
  const std::array<std::uint8_t, 32> check = job_.checks[i];
  const auto last = i + 1 == plan.chunks ? content : std::nullopt;
  using Chunk = tl::expected<std::vector<std::uint8_t>, sync::FileSyncRejection>;
  auto read = [walk, len, check, last](const store::FileReadWatch& watch) {
    return walk->read_chunk(len, check, last, watch);
  };
  auto job = co_await run_file_job<Chunk>(run_->stop, hooks_->file_job_quiet_limit.load(), read, file_error_sink());
  if (auto* failure = std::get_if<MediaUploadError>(&job)) {
    out.end = BlockEnd::fail(std::move(*failure));
    co_return std::move(out);
  }
  auto& got = base::remaining_alternative<Chunk, MediaUploadError>(job);
  if (!got) {
    MediaUploadError failure;
    failure.kind = MediaUploadError::Kind::FileRejected;
    failure.rejection = std::move(got.error());
    out.end = BlockEnd::fail(std::move(failure));
    co_return std::move(out);
  }
  out.share.bytes = std::move(*got);
  co_return std::move(out);
}

Task<OrCancelled<std::optional<UploadPass::BlockEnd>>> UploadPass::settle(std::deque<PendingBlock>& pending, std::size_t room,
                                                             bool with_flag) {
  for (;;) {
    if (pending.empty()) co_return std::nullopt;
    PendingBlock& front = pending.front();
    if (front.flight) {
      const std::size_t flying = static_cast<std::size_t>(
          std::count_if(pending.begin(), pending.end(), [](const PendingBlock& p) { return p.flight.has_value(); }));
      if (!front.flight->ended() && flying < room) co_return std::nullopt;
      auto [end, answer] = co_await race(front.flight->wait(), with_flag);
      switch (end) {
        case RaceEnd::Stopped: co_return BlockEnd::fail(simple_failure(MediaUploadError::Kind::Cancelled));
        case RaceEnd::Closed: co_return BlockEnd::end(StepOutcome::stop());
        case RaceEnd::Paused:
        case RaceEnd::Flag: co_return BlockEnd::end(StepOutcome::done());
        case RaceEnd::Answer: break;
      }
      front.flight.reset();
      // A flight that was cancelled, or whose blocking step never ran, sent nothing.
      if (!*answer || !**answer) co_return BlockEnd::fail(simple_failure(MediaUploadError::Kind::Cancelled));
      BlockSent& sent = ***answer;
      if (sent.failure) co_return BlockEnd::fail(std::move(*sent.failure));
      if (sent.sent) {
        hooks_->blocks_sent.fetch_add(1);
        if (stop_if_cancelled(2)) co_return BlockEnd::end(StepOutcome::stop());
      }
    }
    const RowValue done_blocks = std::int64_t{front.index} + 1;
    pending.pop_front();
    ZV_CO_ASSIGN_OR_RETURN(auto progress, co_await update_row(kStmtBlocks, done_blocks));
    if (progress.kind != StepOutcome::Kind::Done) co_return BlockEnd::end(progress);
  }
}

}  // namespace zorvane::cloud::media_upload_pass
