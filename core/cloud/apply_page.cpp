/*
 * Turns one pulled page into a single store call: operations are sorted by seq, opened with the
 * item keys and passed on together.
 */
#include "core/cloud/apply_page.hpp"

#include <algorithm>

namespace zorvane::cloud {

store::StoreResult<CatchUpOutcome> catch_up_step(const CatchUpContext& ctx, std::vector<proto::ServerOpWire> ops,
                                                 std::int64_t head, CatchUpMode mode, bool more) {
  std::stable_sort(ops.begin(), ops.end(),
                   [](const proto::ServerOpWire& a, const proto::ServerOpWire& b) { return a.seq < b.seq; });
  // The page keeps a pointer into this optional, so it must live until apply_cloud_page returns.
  // Without a download queue it stays empty and the pointer is null.
  std::optional<store::DownloadCandidateSink> sink;
  if (ctx.downloads != nullptr) sink = download_sink(*ctx.downloads);
  store::CloudPage page{.session = ctx.session,
                        .stop = ctx.stop,
                        .downloads = sink ? &*sink : nullptr,
                        .ops = {},
                        .head = head,
                        .mode = mode,
                        .more = more};
  page.ops.reserve(ops.size());
  for (auto& op : ops) page.ops.push_back(open_cloud_op(ctx.keys, ctx.session.device_id, std::move(op)));
  return store::apply_cloud_page(ctx.store, page);
}

}  // namespace zorvane::cloud
