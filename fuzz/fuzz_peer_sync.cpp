// Drives a store with what a LAN peer may send: the input is read as an operation batch (applied
// when the session's check takes it) and as a reconcile message (answered with the ops the peer
// lacks, then acknowledged). Nothing may crash, an accepted batch must keep every stream's gaps
// disjoint and apart, and an answer must stay within its count limit.
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected_macros.hpp"
#include "core/store/fs_checks.hpp"
#include "core/store/lan/peer_apply.hpp"
#include "core/store/journal/peer_log.hpp"
#include "core/store/lan/peer_reconcile.hpp"
#include "core/store/store.hpp"
#include "core/store/testing/raw_db.hpp"
#include "core/store/journal/internal/peer_log.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"

namespace zj = zorvane::json;
namespace zs = zorvane::store;

namespace {

// Seeds use this id for the device under test and "b…b" for a peer.
const std::string kSelf(64, 'a');

[[noreturn]] void die(const char* what, std::string_view text) {
  std::fprintf(stderr, "fuzz_peer_sync: %s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

std::filesystem::path& data_dir() {
  static std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zorvane-fuzz-peer-sync-" + std::to_string(::getpid()));
  return dir;
}

void remove_data_dir() {
  std::error_code ec;
  std::filesystem::remove_all(data_dir(), ec);
}

// A store with a few items of its own in its log, so that reconcile answers have ops to select.
std::shared_ptr<zs::Store> fresh_store() {
  remove_data_dir();
  auto s = zs::open_store(data_dir(), zs::LocalDevice{"01HZZZZZZZZZZZZZZZZZZZZZZZ", "Fuzz", "linux"},
                          [](const std::filesystem::path& p) { return zs::dir_probe(p); });
  if (!s) die("store does not open", s.error().message());
  std::shared_ptr<zs::Store> store = std::move(*s);
  store->image_rehash_running().store(true);
  auto r = zorvane::store::StoreAccess::write(*store, [&](zs::sql::Transaction& tx) -> zs::StoreResult<void> {
    auto& c = tx.conn();
    ZV_TRY(c.execute("UPDATE peer_self SET device = ?1 WHERE id = 1", kSelf));
    for (int i = 0; i < 4; ++i) {
      const std::string id = "01J000000000000000000000A" + std::to_string(i);
      const std::string text = "local text " + std::to_string(i);
      const auto hash = store->content_hash(1, zorvane::base::text_bytes(text));
      ZV_TRY(c.execute(
          "INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, hash, device_id, "
          "preview) VALUES (?1, ?2, ?2, 1, 1, ?3, ?3, ?4, 'D', ?5)",
          id, std::int64_t{1000 + i}, static_cast<std::int64_t>(text.size()), zs::sql::Blob(hash), text));
      ZV_TRY(c.execute("INSERT INTO item_bodies (item_rowid, text) VALUES (?1, ?2)", c.last_insert_rowid(), text));
      ZV_TRY(zs::append_local_op(c, zs::OpFields{id, id, {}, 1000 + i, zs::PeerOpKind::Add}));
    }
    return {};
  });
  if (!r) die("store does not seed", r.error().message());
  return store;
}

// Opened once and renewed now and then, so that the log does not grow without end.
zs::Store& store() {
  static std::shared_ptr<zs::Store> s;
  static int uses = 0;
  if (!s || ++uses % 500 == 0) {
    s.reset();
    s = fresh_store();
    static const bool registered = [] { return std::atexit(remove_data_dir) == 0; }();
    (void)registered;  // the registration is the work; the flag only makes it run once
  }
  return *s;
}

void check_gaps(zs::Store& st) {
  auto conn = zorvane::store::StoreAccess::read(st);
  auto rows = zs::load_all_progress(*conn);
  if (!rows) die("progress does not read", rows.error().message());
  for (const auto& row : *rows) {
    auto gaps = zs::list_gaps(*conn, row.origin, row.epoch);
    if (!gaps) die("gaps do not read", gaps.error().message());
    for (std::size_t i = 0; i < gaps->size(); ++i) {
      const auto& g = (*gaps)[i];
      if (g.lo < 1 || g.lo > g.hi) die("a gap is malformed", row.origin);
      if (i > 0 && (*gaps)[i - 1].hi + 1 >= g.lo) die("gaps overlap or touch", row.origin);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  zs::Store& st = store();
  if (auto batch = zj::from_json<zs::OpBatch>(input); batch && !zs::check_op_batch(*batch, zs::kMaxSessionBatchOps)) {
    auto applied = zs::apply_peer_batch(zs::PeerApplyContext{st, true, nullptr}, *batch);
    if (applied) {
      check_gaps(st);
      std::vector<zs::StreamState> acks;
      // Run for crashes and sanitizer reports only; the result has nothing to check against.
      (void)zs::ack_streams_for_batch(st, acks, *batch);
    }
  }
  if (auto msg = zj::from_json<zs::ReconcileMsg>(input)) {
    constexpr std::size_t kMax = 16;
    auto answer = zs::reconcile_peer_streams(zs::PeerReconcileContext{st, nullptr}, *msg, kMax);
    if (answer) {
      if (answer->ops.size() > kMax) die("answer above its count limit", input);
      const zs::OpBatch out{answer->ops, answer->more};
      if (auto bad = zs::check_op_batch(out, kMax)) die("an answer fails the batch check", *bad);
    }
    (void)zs::build_stream_states(st);  // crashes only, as above
  }
  return 0;
}
