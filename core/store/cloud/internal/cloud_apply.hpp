#pragma once
// The cloud apply operations of the cloud bookkeeping over a connection, transaction or statement,
// for the store's own files; the records and the `Store&` functions are in
// core/store/cloud/cloud_apply.hpp.

#include "core/store/cloud/cloud_apply.hpp"
#include "core/store/sql_fwd.hpp"

namespace zorvane::store {

// Applies one pulled operation inside the caller's transaction on `conn` (the writer). The caller
// hands a page's operations in ascending seq, only those above the stored last_seq. Removed local
// items are appended to `removed`; their files go after the commit.
[[nodiscard]] StoreResult<void> apply_cloud_op(sql::Connection& conn, const CloudApplier& applier,
                                               const OpenedCloudOp& opened, CloudApplyCounters& counters,
                                               std::vector<RemovedMedia>& removed);

// Records one remote image without its bytes: an items row with its thumbnail, and a media_remote
// row keeping the whole SyncItem for the download. Known ids (an alias, or deleted on the server)
// and existing rows count `present`; an image that did not open (`opened` none) counts `skipped`;
// a match of a local image's pixels merges into it (`merged`). Only statement and JSON-writer
// errors fail it. `restore` skips re-queueing pins of a merged duplicate.
[[nodiscard]] StoreResult<void> insert_remote_image(sql::Connection& conn, Store& store, const proto::SyncItem& item,
                                                    const std::optional<OpenedRemoteImage>& opened,
                                                    RemoteApplyCounts& counts, bool restore);

// Commits the page. With candidates and a sink, the sink's mutex is held across the commit and the
// candidates are handed to it only when the commit succeeded.
[[nodiscard]] StoreResult<void> commit_cloud_page(sql::Transaction& tx, const DownloadCandidateSink* sink,
                                                  std::vector<AutoDownloadCandidate> candidates);

}  // namespace zorvane::store
