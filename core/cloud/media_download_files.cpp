// A media download's file set: its blocks written to the staged files (see media_download_parts.hpp).
#include "core/cloud/media_download_parts.hpp"

#include "base/expected_macros.hpp"

namespace zorvane::cloud::media_download_parts {

Task<OrCancelled<DownloadResult>> download_files(std::shared_ptr<EngineRun> run, const std::string& item_id,
                                    const std::string& remote_id, const proto::SyncItem& item,
                                    const crypto::OpenedMedia& opened, const base::CancelToken& cancel,
                                    TransferGuard& guard) {
  const crypto::ItemKeys& keys = *run->keys;
  const auto& m = opened.manifest;
  const auto declared = crypto::payload_matches_hash(opened.preview, item.hash, keys);
  if (!declared || !m.files) co_return DownloadResult(tl::unexpected(SyncDownloadError(Kind::IntegrityFailed)));
  for (const auto& e : *m.files) {
    if (!is_safe_received_path(e.path)) co_return DownloadResult(tl::unexpected(SyncDownloadError(Kind::IntegrityFailed)));
  }
  const std::uint64_t len = m.len;
  auto staging = std::make_shared<std::optional<store::StagingFile>>();
  auto open_staging = [st = run->store, &m, &run, item_id, staging]() -> tl::expected<void, SyncDownloadError> {
    const fs::path target = st->data_dir_path() / "files" / item_id;
    const auto& free_space = run->config.free_space ? run->config.free_space : store::FreeSpaceQuery(default_free_space);
    ZV_ASSIGN_OR_RETURN(auto made, store::prepare_staging_folder(st->path_claims(), target, *m.files, m.len, st->dir_probe(), free_space),
        from_receive(error));
    staging->emplace(std::move(made));
    return {};
  };
  ZV_CO_ASSIGN_OR_RETURN(auto opened_staging, co_await run->run_blocking(open_staging));
  if (!opened_staging) co_return DownloadResult(tl::unexpected(std::move(opened_staging.error())));

  // From here every way out but publication removes the staged files on the blocking pool.
  auto discard = [staging] { staging->reset(); };
  auto fail = [&](SyncDownloadError e) -> Task<OrCancelled<DownloadResult>> {
    ZV_CO_TRY(co_await run->run_blocking(discard));
    co_return DownloadResult(tl::unexpected(std::move(e)));
  };

  // The plaintext's SHA-256, held to the manifest's, is then the content digest the file list is
  // checked with. It and the writes go in two lanes on the blocking pool, each block in each lane
  // after the block before it, while the next blocks are fetched and opened.
  struct Sink {
    std::shared_ptr<std::optional<store::StagingFile>> staging;
    base::Sha256 hash;
  };
  auto sink = std::make_shared<Sink>(Sink{staging, {}});
  const auto events = std::make_shared<base::Signal>();
  std::optional<base::Flight<OrCancelled<Kept>>> hashing;
  std::optional<base::Flight<OrCancelled<Kept>>> writing;
  // The lane's last block done: the bytes it kept, 0 when none was on its way; a block that was
  // cancelled, or never ran, keeps nothing.
  auto lane_done = [](std::optional<base::Flight<OrCancelled<Kept>>>& lane, BlockFetches* fetches) -> Task<Kept> {
    if (!lane) co_return 0;
    std::optional<OrCancelled<Kept>> got;
    if (fetches) {
      got = co_await fetches->wait_topping_up(*lane);
    } else {
      got = co_await lane->wait();
    }
    lane.reset();
    if (!got || !*got) co_return tl::unexpected(SyncDownloadError(Kind::Cancelled));
    co_return std::move(**got);
  };
  auto keep = [&](SecretBytes plain, BlockFetches& fetches) -> Task<OrCancelled<Kept>> {
    Kept hashed = co_await lane_done(hashing, &fetches);
    if (!hashed) co_return hashed;
    Kept wrote = co_await lane_done(writing, &fetches);
    if (!wrote) co_return wrote;
    // Both lanes share the plaintext; it goes (wiped by its allocator) when both are done with it.
    auto bytes = std::make_shared<const SecretBytes>(std::move(plain));
    std::function<Kept()> hash = [sink, bytes]() -> Kept {
      sink->hash.update(*bytes);
      return 0;
    };
    std::function<Kept()> write = [sink, bytes]() -> Kept {
      if (!(*sink->staging)->write(*bytes)) return tl::unexpected(SyncDownloadError(Kind::StoreFailed));
      return bytes->size();
    };
    hashing.emplace(
        base::Flight<OrCancelled<Kept>>::start(run->executor, base::CancelToken(), kept_on_pool(run, std::move(hash)), events));
    writing.emplace(
        base::Flight<OrCancelled<Kept>>::start(run->executor, base::CancelToken(), kept_on_pool(run, std::move(write)), events));
    co_return std::move(wrote);
  };
  auto received_ran = co_await receive_blocks(run, item_id, remote_id, opened, cancel, guard, events, kBlocksInFlight,
                                              false, keep);
  // Nothing may still hash or write when the staging goes.
  Kept hashed = co_await lane_done(hashing, nullptr);
  Kept wrote = co_await lane_done(writing, nullptr);
  if (!received_ran) co_return tl::unexpected(received_ran.error());
  Kept& received = *received_ran;
  if (!received) co_return co_await fail(std::move(received.error()));
  if (!hashed) co_return co_await fail(std::move(hashed.error()));
  if (!wrote) co_return co_await fail(std::move(wrote.error()));
  if (*received + *wrote != len || m.sha256.size() != 32 || !same_sha256(sink->hash, m.sha256)) {
    co_return co_await fail(Kind::IntegrityFailed);
  }
  const auto listed = crypto::hash_file_entries(*m.files, crypto::Bytes(m.sha256));
  if (!listed || *listed != *declared || !same_hash(keys.content_hash(proto::ItemKind::File, *listed), item.hash)) {
    co_return co_await fail(Kind::IntegrityFailed);
  }
  guard.progress(len, len);

  auto publish = [st = run->store, session = run->session_info, &run, item_id, remote_id, cancel, staging]() {
    const auto& mark = run->config.mark_downloaded ? run->config.mark_downloaded : store::MarkDownloaded(default_mark);
    auto available = original_available(generation_of(*st), session, item_id, remote_id);
    store::StagingFile files = std::move(**staging);
    staging->reset();
    return store::publish_received_files(*st, item_id, cancel, run->stop, std::move(files), mark, available);
  };
  ZV_CO_ASSIGN_OR_RETURN(auto published, co_await run->run_blocking(publish));
  if (!published) co_return DownloadResult(tl::unexpected(from_receive(published.error())));
  co_return DownloadResult{};
}

}  // namespace zorvane::cloud::media_download_parts
