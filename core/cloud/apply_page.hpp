#pragma once
// The catch-up's store step: one pulled page, its items opened, applied whole by the store in one
// write transaction (store::apply_cloud_page), together with the page's key-value marks and the new
// last_seq; the store tells its receivers after the commit. Runs on the blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/cloud/apply.hpp"
#include "core/cloud/session.hpp"
#include "core/store/store.hpp"
#include "base/cancel.hpp"
#include "crypto/keys.hpp"
#include "proto/sync_op.hpp"

namespace zorvane::cloud {

using CatchUpMode = store::CloudPageMode;

// Everything the step needs of the engine run; borrowed for the step.
struct CatchUpContext {
  store::Store& store;
  const crypto::ItemKeys& keys;
  const CloudSession& session;  // its device id is this device's id on the account
  const base::CancelToken& stop;
  AutoDownloadQueue* downloads = nullptr;  // none: no automatic downloads queued
};

using CatchUpOutcome = store::CloudPageOutcome;

// Applies the operations above the stored last_seq in ascending seq (a stable sort: of equal seq the
// first listed wins), writes "sync_catching_up" from `more`, "sync_history" by mode (HistoryLast also
// raises last_seq to `head`), enforces the item limit, stores last_seq and commits; files of removed
// items are deleted after the commit, then the page's notices go out (store::apply_cloud_page). A
// stopped run or a changed session fails with "sync session changed", no sync state row with "not
// logged in to sync"; every failure rolls the page back and tells nobody.
[[nodiscard]] store::StoreResult<CatchUpOutcome> catch_up_step(const CatchUpContext& ctx,
                                                               std::vector<proto::ServerOpWire> ops, std::int64_t head,
                                                               CatchUpMode mode, bool more);

}  // namespace zorvane::cloud
