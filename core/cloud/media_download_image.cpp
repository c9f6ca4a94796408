// A media download's image: its blocks decoded and kept as they arrive (see media_download_parts.hpp).
#include "core/cloud/media_download_parts.hpp"

namespace zorvane::cloud::media_download_parts {

// Gets its result in two stages: receive_blocks drives `keep` over the blocks, then the length,
// SHA-256, pixel size and content hash are checked in that order. The staged file is handed to the
// store only after all of them hold.
Task<OrCancelled<DownloadResult>> download_image(std::shared_ptr<EngineRun> run, const std::string& item_id,
                                    const std::string& remote_id, const proto::SyncItem& item,
                                    const crypto::OpenedMedia& opened, const base::CancelToken& cancel,
                                    TransferGuard& guard) {
  const auto& m = opened.manifest;
  const std::uint64_t len = m.len;
  // Checked before any staging or request. A length equal to the maximum still passes, and the
  // test of `m.image` is what makes `*m.image` valid further down.
  if (len < 1 || len > kMaxDownloadImageBytes || !m.image) {
    co_return DownloadResult(tl::unexpected(SyncDownloadError(Kind::IntegrityFailed)));
  }

  // The file is written and its SHA-256 and pixel digest computed as the blocks arrive.
  auto staging = std::make_shared<std::optional<store::ImageStaging>>();
  auto open_staging = [st = run->store, staging]() -> tl::expected<void, SyncDownloadError> {
    auto made = store::prepare_image_staging(st->data_dir_path());
    if (!made) return tl::unexpected(SyncDownloadError(Kind::StoreFailed));
    staging->emplace(std::move(*made));
    return {};
  };
  ZV_CO_ASSIGN_OR_RETURN(auto opened_staging, co_await run->run_blocking(open_staging));
  if (!opened_staging) co_return DownloadResult(tl::unexpected(std::move(opened_staging.error())));
  auto discard = [staging] { staging->reset(); };
  // Waits for the staging to be dropped before answering, so the caller learns of the failure only
  // once that is done.
  auto fail = [&](SyncDownloadError e) -> Task<OrCancelled<DownloadResult>> {
    ZV_CO_TRY(co_await run->run_blocking(discard));
    co_return DownloadResult(tl::unexpected(std::move(e)));
  };

  // Each block is written and hashed on one blocking thread while the pixels are decoded on
  // another; the write of a block waits for the one before it.
  struct Sink {
    std::shared_ptr<std::optional<store::ImageStaging>> staging;
    // Has no lock: `keep` awaits the previous write before it starts another, so one job at a time
    // touches the hash and the staging.
    base::Sha256 hash;
  };
  auto sink = std::make_shared<Sink>(Sink{staging, {}});
  media::PngDigestStream pixels;
  // Bytes accepted so far, including a block whose write is still running.
  std::uint64_t taken = 0;
  std::optional<base::Flight<OrCancelled<Kept>>> writing;
  // Clears the lane once its write has ended, so a second call answers 0 and can't wait on the
  // same flight twice.
  auto written = [&writing]() -> Task<Kept> {
    if (!writing) co_return 0;
    auto got = co_await writing->wait();
    writing.reset();
    // A write that was cancelled, or never ran, keeps nothing.
    if (!got || !*got) co_return tl::unexpected(SyncDownloadError(Kind::Cancelled));
    co_return std::move(**got);
  };
  auto keep = [&](SecretBytes plain, BlockFetches&) -> Task<OrCancelled<Kept>> {
    // Comparing with what remains can't overflow, and `taken` never exceeds `len`. With len 100
    // and taken 90, a block of 16 is refused before any of it is written or decoded.
    if (plain.size() > len - taken) co_return Kept(tl::unexpected(SyncDownloadError(Kind::IntegrityFailed)));
    taken += plain.size();
    auto bytes = std::make_shared<const SecretBytes>(std::move(plain));
    // Keeps file and hash in block order. A failed write therefore surfaces one block later, or
    // after the loop for the last one.
    Kept before = co_await written();
    if (!before) co_return before;
    std::function<Kept()> write = [sink, bytes]() -> Kept {
      sink->hash.update(*bytes);
      if (!(*sink->staging)->write(*bytes)) return tl::unexpected(SyncDownloadError(Kind::StoreFailed));
      return bytes->size();
    };
    writing.emplace(
        base::Flight<OrCancelled<Kept>>::start(run->executor, base::CancelToken(), kept_on_pool(run, std::move(write))));
    // Borrows the local decoder by reference, which works because the call is awaited here. The
    // write job may outlast this call, so it shares ownership of what it uses.
    auto feed = [&pixels, bytes]() -> Kept {
      if (!pixels.feed(*bytes)) return tl::unexpected(SyncDownloadError(Kind::IntegrityFailed));
      return bytes->size();
    };
    co_return co_await run->run_blocking(feed);
  };
  auto received_ran = co_await receive_blocks(run, item_id, remote_id, opened, cancel, guard,
                                              std::make_shared<base::Signal>(), kImageBlocksInFlight, true, keep);
  Kept last = co_await written();  // nothing may still write when the staging goes
  if (!received_ran) co_return tl::unexpected(received_ran.error());
  Kept& received = *received_ran;
  if (!received) co_return co_await fail(std::move(received.error()));
  if (!last) co_return co_await fail(std::move(last.error()));
  // Counts decoded bytes, since `keep` answers with the size fed to the decoder. Too many were
  // refused earlier, so this catches too few. same_sha256 finishes the hash and is called just
  // once.
  if (*received != len || !same_sha256(sink->hash, m.sha256)) co_return co_await fail(Kind::IntegrityFailed);
  // receive_blocks reports progress before each block, so the last block's bytes are first shown
  // here.
  guard.progress(len, len);

  const crypto::ItemKeys& keys = *run->keys;
  auto check = [&pixels, &keys, &item, image = *m.image]() -> std::optional<media::PixelDigest> {
    auto digested = pixels.finish();
    if (!digested || digested->width != image.w || digested->height != image.h) return std::nullopt;
    if (!same_hash(keys.content_hash(proto::ItemKind::Image, digested->digest), item.hash)) return std::nullopt;
    return digested->digest;
  };
  ZV_CO_ASSIGN_OR_RETURN(auto digest, co_await run->run_blocking(check));
  if (!digest) co_return co_await fail(Kind::IntegrityFailed);
  // Last look at the cancel tokens: the store call below isn't given them.
  if (cancelled(*run, cancel)) co_return co_await fail(Kind::Cancelled);

  // Moves the file out and empties the optional, so the store call owns it whatever the outcome.
  // That is why the errors below return directly and not through `fail`.
  auto store_image = [st = run->store, session = run->session_info, staging, &digest, item_id, remote_id] {
    auto available = original_available(generation_of(*st), session, item_id, remote_id);
    store::ImageStaging file = std::move(**staging);
    staging->reset();
    return store::cache_staged_image(*st, item_id, std::move(file), *digest, available);
  };
  ZV_CO_ASSIGN_OR_RETURN(auto stored, co_await run->run_blocking(store_image));
  if (!stored) {
    if (stored.error().kind == store::StoreErrorKind::NotFound) {
      co_return DownloadResult(tl::unexpected(SyncDownloadError(Kind::OriginalUnavailable)));
    }
    co_return DownloadResult(tl::unexpected(storage(stored.error())));
  }
  co_return DownloadResult{};
}

}  // namespace zorvane::cloud::media_download_parts
