/*
 * Picks candidates out of wire records, asks about each one and collects the item ids reported
 * present. check_restorable_media starts a few workers that share one CheckRun: they take indexes
 * from `next`, store answers in `results` and signal `arrived`, while the starting coroutine reads
 * the answers in candidate order. An error it reads cancels `dropped`, which ends the workers.
 */
#include "core/cloud/media_restore.hpp"

#include <memory>
#include <optional>

#include "base/async.hpp"
#include "base/expected_macros.hpp"
#include "core/sync/server_url.hpp"
#include "base/cancel.hpp"
#include "proto/ids.hpp"

namespace zorvane::cloud {

namespace asio = base::asio;

std::vector<RestoreCandidate> restore_candidates(const std::vector<json::Value>& wires) {
  std::vector<RestoreCandidate> out;
  for (const auto& wire : wires) {
    const json::Value* id = wire.find("id");
    const json::Value* blobs = wire.find("blob_ids");
    if (id == nullptr || id->as_string() == nullptr || blobs == nullptr || blobs->as_array() == nullptr) continue;
    const auto& list = *blobs->as_array();
    // Only the first entry is looked at: ["b1", 7] gives b1, while [7] is skipped.
    if (list.empty() || list.front().as_string() == nullptr) continue;
    out.push_back({*id->as_string(), *list.front().as_string()});
  }
  return out;
}

HeadCheck head_blob_check(const sync::ApiClient& client, std::string token) {
  // The task refers to this closure and to `c` without copying them, so both must live until it
  // ends. CheckRun holds both for the workers.
  return [client, token = std::move(token)](const RestoreCandidate& c) -> base::Task<tl::expected<bool, ApiError>> {
    if (!proto::is_valid_id(c.blob_id)) co_return false;
    const sync::Instant started = sync::now_instant();
    auto outcome = co_await sync::send_request(client, client.request(sync::Verb::head, sync::blob_path(c.blob_id), token));
    // 404 is an answer here, so it is taken out before the general judging, where it would count
    // as a refusal. A transport failure goes on to that judging.
    if (outcome && outcome->status() == 404) co_return false;
    ZV_CO_ASSIGN_OR_RETURN(auto judged, co_await sync::send_api_request(client, started, std::move(outcome)));
    const auto length = judged.header("content-length");
    co_return length.has_value() && sync::parse_content_length(*length).has_value();
  };
}

namespace {

struct CheckRun {
  std::vector<RestoreCandidate> candidates;
  HeadCheck check;
  std::vector<std::optional<tl::expected<bool, ApiError>>> results;
  std::size_t next = 0;
  base::CancelToken dropped;
  std::unique_ptr<base::AsyncNotify> arrived;
};

// Takes candidates in order until none is left or the check was dropped.
base::Task<void> check_worker(std::shared_ptr<CheckRun> run) {
  while (!run->dropped.is_cancelled() && run->next < run->candidates.size()) {
    // Nothing suspends between the test and this increment, so no two workers take the same index.
    const std::size_t i = run->next++;
    auto one = run->check(run->candidates[i]);
    auto r = co_await base::until_cancelled(run->dropped, std::move(one));
    // No value means the check was dropped; the slot stays empty.
    if (!r) co_return;
    run->results[i] = std::move(*r);
    run->arrived->notify();
  }
}

}  // namespace

base::Task<tl::expected<std::set<std::string>, ApiError>> check_restorable_media(std::vector<RestoreCandidate> candidates,
                                                                                HeadCheck check) {
  std::set<std::string> restorable;
  if (candidates.empty()) co_return restorable;
  // The workers run on this coroutine's strand, so the shared record needs no lock.
  auto ex = co_await asio::this_coro::executor;
  auto run = std::make_shared<CheckRun>();
  run->candidates = std::move(candidates);
  run->check = std::move(check);
  run->results.resize(run->candidates.size());
  run->arrived = std::make_unique<base::AsyncNotify>(ex);
  const std::size_t workers = std::min(kRestoreChecksInFlight, run->candidates.size());
  // Each worker shares ownership of the record, which therefore outlives an early return from
  // here.
  for (std::size_t w = 0; w < workers; ++w) base::spawn(ex, check_worker(run), asio::detached);
  for (std::size_t i = 0; i < run->candidates.size(); ++i) {
    while (!run->results[i]) co_await run->arrived->wait();
    // Slot i is awaited even when later ones are filled, so a quick error at index 3 is reported
    // only if 0 to 2 brought none.
    auto& r = *run->results[i];
    if (!r) {
      run->dropped.cancel();
      co_return tl::unexpected(std::move(r.error()));
    }
    if (*r) restorable.insert(run->candidates[i].item_id);
  }
  co_return restorable;
}

}  // namespace zorvane::cloud
