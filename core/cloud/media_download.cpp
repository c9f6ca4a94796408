#include "core/cloud/media_download.hpp"

#include "base/expected_macros.hpp"
#include "core/cloud/media_download_parts.hpp"
#include "core/store/cloud/cloud_media_jobs.hpp"
#include "base/log.hpp"

namespace zorvane::cloud {

namespace media_download_parts {

// What the preparation read on one connection.
using Prepared = store::DownloadSource;

store::StoreResult<Prepared> prepare(store::Store& st, const CloudSession& session, const std::string& item_id,
                                     bool automatic) {
  return store::read_download_source(st, session, item_id, automatic);
}

Task<OrCancelled<BlockAnswer>> get_block(EngineRun& run, const std::string& item_id, const std::string& remote_id,
                            const proto::MediaChunk& chunk, const std::string& token) {
  const Instant started = sync::now_instant();
  auto outcome = co_await sync::send_request(run.api, run.api.request(sync::Verb::get, sync::blob_path(chunk.id), token));
  if (outcome && outcome->status() == 200) {
    const std::size_t cap =
        chunk.ct_len >= static_cast<std::uint64_t>(SIZE_MAX) ? SIZE_MAX : static_cast<std::size_t>(chunk.ct_len) + 1;
    auto body = co_await sync::read_api_body(*outcome, cap);
    if (!body) co_return BlockAnswer{tl::unexpected(SyncDownloadError(SyncError(std::move(body.error()))))};
    // Longer than the sealed length (also over the cap, unread) or shorter: the block does not
    // check out. The download reports the integrity failure; the log says which it was.
    if (!*body || (*body)->size() != chunk.ct_len) {
      const bool longer = !*body || (*body)->size() > chunk.ct_len;
      base::log_warn("sync: block " + chunk.id + " of item " + item_id + ": " +
                     (longer ? "unexpected media block length" : "truncated media block"));
      co_return BlockAnswer{tl::unexpected(SyncDownloadError(Kind::IntegrityFailed))};
    }
    auto clear = [st = run.store, s = run.session_info, item_id, remote_id] {
      return clear_remote_media_expired(*st, s, item_id, remote_id);
    };
    ZV_CO_ASSIGN_OR_RETURN(auto cleared, co_await run.run_blocking(clear));
    if (!cleared) co_return BlockAnswer{tl::unexpected(storage(cleared.error()))};
    co_return BlockAnswer{std::move(**body)};
  }
  if (outcome && outcome->status() == 404) {
    auto body = co_await sync::read_api_body(*outcome, 4096);
    const bool server_said = body && *body && sync::parse_error_body_code(**body).has_value();
    if (!server_said) {
      co_return BlockAnswer{tl::unexpected(
          SyncDownloadError(SyncError(ApiError::network("a block request got a 404 not from the server"))))};
    }
    auto mark = [st = run.store, s = run.session_info, item_id, remote_id] {
      return mark_remote_media_expired(*st, s, item_id, remote_id);
    };
    ZV_CO_ASSIGN_OR_RETURN(auto marked, co_await run.run_blocking(mark));
    if (!marked) co_return BlockAnswer{tl::unexpected(storage(marked.error()))};
    co_return BlockAnswer{tl::unexpected(SyncDownloadError(Kind::OriginalUnavailable))};
  }
  auto judged = co_await sync::send_api_request(run.api, started, std::move(outcome));
  ApiError error = judged ? ApiError::network("unexpected answer to a block request") : std::move(judged.error());
  if (error.kind == ApiError::Kind::Api && error.status == 401) {
    co_return BlockAnswer{tl::unexpected(SyncDownloadError(SyncError(std::move(error)))), true};
  }
  if (error.kind == ApiError::Kind::Api && error.code == ApiErrorCode::DevicePaused) {
    ZV_CO_TRY(co_await run.mark_device_paused(error.started));
  }
  co_return BlockAnswer{tl::unexpected(SyncDownloadError(SyncError(std::move(error))))};
}

Task<OrCancelled<SealedResult>> fetch_block_inner(std::shared_ptr<EngineRun> run, std::string item_id,
                                                  std::string remote_id, proto::MediaChunk chunk,
                                                  base::CancelToken either) {
  auto token = run->session();
  ZV_CO_ASSIGN_OR_RETURN(auto answer, co_await get_block(*run, item_id, remote_id, chunk, token->text));
  if (!answer.unauthorized) co_return std::move(answer.result);
  auto race = co_await select_request_or_stop(either, *run, token);
  if (race.kind == RequestRace::Kind::Stopped) co_return SealedResult(tl::unexpected(SyncDownloadError(Kind::Cancelled)));
  if (race.kind != RequestRace::Kind::Renewed) co_return std::move(answer.result);
  ZV_CO_ASSIGN_OR_RETURN(auto again, co_await get_block(*run, item_id, remote_id, chunk, race.token->text));
  co_return std::move(again.result);
}

// fetch_media_block with the sealed bytes as they were read.
Task<OrCancelled<SealedResult>> fetch_sealed_block(std::shared_ptr<EngineRun> run, std::string item_id,
                                                   std::string remote_id, proto::MediaChunk chunk,
                                                   base::CancelToken cancel) {
  auto current = [st = run->store, session = run->session_info, item_id, remote_id] {
    return remote_media_current(*st, session, item_id, remote_id);
  };
  ZV_CO_ASSIGN_OR_RETURN(auto current_read, co_await run->run_blocking(current));
  ZV_CO_ASSIGN_OR_RETURN(auto is_current, std::move(current_read), storage(error));
  if (!is_current) co_return tl::unexpected(SyncDownloadError(Kind::OriginalUnavailable));
  if (!proto::is_valid_id(chunk.id)) co_return tl::unexpected(SyncDownloadError(Kind::IntegrityFailed));
  // Either the run's stop or the download's own cancellation ends the request where it stands.
  const base::CancelToken either = run->stop.child();
  auto link = cancel.on_cancel([either] { either.cancel(); });
  auto fetched = co_await base::until_cancelled(either, fetch_block_inner(run, item_id, remote_id, chunk, either));
  // A request whose blocking step never ran (the run-time is shutting down) counts as lost to the
  // race: it ends once `either` fires, as cancelled.
  if (fetched && !*fetched) {
    co_await base::wait_cancelled(either);
    fetched.reset();
  }
  if (!fetched) co_return SealedResult(tl::unexpected(SyncDownloadError(Kind::Cancelled)));
  co_return std::move(**fetched);
}

// Waits for a joined automatic download's outcome: the outcome itself, or Cancelled once its token
// fired and the job has ended.
Task<DownloadResult> wait_joined(JoinedDownload joined) {
  for (;;) {
    auto got = joined.result.try_take();
    if (got) co_return std::move(*got);
    if (got.error() == base::OneShotError::Closed) co_return tl::unexpected(SyncDownloadError(Kind::Cancelled));
    if (joined.cancel.is_cancelled()) {
      // The job still ends by itself; its result is not this request's.
      for (;;) {
        auto late = joined.result.try_take();
        if (late || late.error() == base::OneShotError::Closed) break;
        co_await base::sleep_for(std::chrono::milliseconds(10));
      }
      co_return tl::unexpected(SyncDownloadError(Kind::Cancelled));
    }
    co_await base::sleep_for(std::chrono::milliseconds(10));
  }
}

// One block fetched and, as soon as it is there, opened on the blocking pool: blocks that arrive
// together are opened side by side. The plaintext is then taken in order. Its arrival is told on
// `arrivals` as well, freeing its request's slot.
Task<OrCancelled<PlainResult>> fetch_and_open(std::shared_ptr<EngineRun> run, std::string item_id, std::string remote_id,
                                 proto::MediaChunk chunk, std::uint32_t index, std::shared_ptr<const BlockKey> key,
                                 base::CancelToken cancel, std::shared_ptr<std::atomic<bool>> arrived,
                                 std::shared_ptr<base::Signal> arrivals) {
  ZV_CO_ASSIGN_OR_RETURN(auto sealed, co_await fetch_sealed_block(run, std::move(item_id), std::move(remote_id),
                                                                  std::move(chunk), std::move(cancel)));
  arrived->store(true);
  arrivals->notify();
  if (!sealed) co_return PlainResult(tl::unexpected(std::move(sealed.error())));
  auto open = [key, index, bytes = std::move(*sealed)]() -> PlainResult {
    auto plain = crypto::open_media_chunk(key->plan, key->key, key->item_id, key->kind, index,
                                          base::Bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!plain) return tl::unexpected(SyncDownloadError(Kind::IntegrityFailed));
    return std::move(*plain);
  };
  co_return co_await run->run_blocking(open);
}

Task<OrCancelled<Kept>> kept_on_pool(std::shared_ptr<EngineRun> run, std::function<Kept()> job) {
  co_return co_await run->run_blocking(job);
}

Task<OrCancelled<DownloadResult>> download_inner(std::shared_ptr<EngineRun> run, std::string item_id, base::CancelToken cancel,
                                    bool automatic, std::optional<TransferGuard>& guard) {
  if (run->is_paused()) {
    co_return tl::unexpected(SyncDownloadError(SyncError(ApiError::api(403, ApiErrorCode::DevicePaused))));
  }
  auto read = [st = run->store, session = run->session_info, item_id, automatic] {
    return prepare(*st, session, item_id, automatic);
  };
  ZV_CO_ASSIGN_OR_RETURN(auto prepared_read, co_await run->run_blocking(read));
  ZV_CO_ASSIGN_OR_RETURN(auto prepared, std::move(prepared_read), storage(error));
  switch (prepared.state) {
    case Prepared::State::NotCurrent: co_return tl::unexpected(SyncDownloadError(SyncError(SyncError::Kind::NotLoggedIn)));
    case Prepared::State::NoItem:
    case Prepared::State::NoRemote: co_return tl::unexpected(SyncDownloadError(Kind::OriginalUnavailable));
    case Prepared::State::HasBlob: co_return DownloadResult{};
    case Prepared::State::Ready: break;
  }

  if (!automatic) {
    auto met = finish_matching_request(run->auto_downloads, item_id);
    if (auto* e = std::get_if<SyncDownloadError>(&met)) co_return tl::unexpected(std::move(*e));
    if (auto* joined = std::get_if<JoinedDownload>(&met)) co_return co_await wait_joined(std::move(*joined));
  }

  if (!run->begin_download_entry(item_id)) co_return tl::unexpected(SyncDownloadError(Kind::InProgress));
  guard.emplace(run, item_id);

  if (automatic) {
    auto tell = [st = run->store] { st->announce_media_state_changed(); };
    ZV_CO_TRY(co_await run->run_blocking(tell));
  } else {
    auto recheck = [st = run->store, item_id]() -> store::StoreResult<bool> {
      ZV_ASSIGN_OR_RETURN(auto has, store::read_item_blob_present(*st, item_id));
      return has.value_or(false);
    };
    ZV_CO_ASSIGN_OR_RETURN(auto blob_read, co_await run->run_blocking(recheck));
    ZV_CO_ASSIGN_OR_RETURN(auto has_blob, std::move(blob_read), storage(error));
    if (has_blob) co_return DownloadResult{};
  }

  auto item = proto::SyncItem::from_json(prepared.wire);
  if (!item) co_return tl::unexpected(storage(store::StoreError::serialization("media sync item")));
  auto opened = crypto::open_media_manifest(*run->keys, *item);
  if (!opened) co_return tl::unexpected(SyncDownloadError(Kind::IntegrityFailed));
  if (item->kind == proto::ItemKind::File) {
    co_return co_await download_files(run, item_id, prepared.remote_id, *item, *opened, cancel, *guard);
  }
  co_return co_await download_image(run, item_id, prepared.remote_id, *item, *opened, cancel, *guard);
}

}  // namespace media_download_parts

using namespace media_download_parts;

bool is_safe_received_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.size() >= 2 && path[1] == ':') return false;  // a drive prefix
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      if (c == '\0' || c == '\\') return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Task<OrCancelled<BlockResult>> fetch_media_block(std::shared_ptr<EngineRun> run, std::string item_id,
                                                 std::string remote_id, proto::MediaChunk chunk,
                                                 base::CancelToken cancel) {
  ZV_CO_ASSIGN_OR_RETURN(auto fetched, co_await fetch_sealed_block(std::move(run), std::move(item_id), std::move(remote_id),
                                                                   std::move(chunk), std::move(cancel)));
  ZV_CO_ASSIGN_OR_RETURN(auto sealed, std::move(fetched));
  co_return BlockResult(std::vector<std::uint8_t>(sealed.begin(), sealed.end()));
}

Task<OrCancelled<DownloadResult>> download_remote_media(std::shared_ptr<EngineRun> run, std::string item_id,
                                                        base::CancelToken cancel, bool automatic) {
  std::optional<TransferGuard> guard;
  ZV_CO_ASSIGN_OR_RETURN(auto result, co_await download_inner(run, item_id, cancel, automatic, guard));
  if (!result && !automatic && guard && result.error().kind != Kind::Cancelled) guard->set_reason(result.error().message());
  guard.reset();
  co_return result;
}

}  // namespace zorvane::cloud
