// Two stores on two database files, driven against each other by passing the LAN records as JSON,
// as two devices' sessions would.
#include <gtest/gtest.h>

#include "base/expected_macros.hpp"
#include "core/store/internal/connections.hpp"
#include "core/store/history/capture.hpp"
#include "core/store/media/hash_keys.hpp"
#include "core/store/lan/peer_apply.hpp"
#include "core/store/lan/peer_reconcile.hpp"
#include "core/store/lan/peer_sync_gate.hpp"
#include "core/store/journal/internal/peer_tables.hpp"
#include "core/store/history/rich.hpp"
#include "core/store/sync_test_support.hpp"
#include "core/store/journal/internal/peer_log.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"

namespace zorvane::store {
namespace {

namespace zj = zorvane::json;
using testing::device_hex;
using testing::in_tx;
using testing::int_value;
using testing::item_id;
using testing::text_value;

// One simulated device: a store on its own database file plus the device id its ops are logged
// under. dir is declared ahead of store, so on destruction store lets go of its reference before
// dir is destroyed.
struct Device {
  explicit Device(char c) : id(device_hex(c)) {
    store = testing::open_test_store(dir.path());
    testing::set_peer_device(*store, id);
    store->image_rehash_running().store(true);  // no image worker in these tests
  }
  testing::TempDir dir;
  std::shared_ptr<Store> store;
  std::string id;

  // Read from the store on each call, so the value changes as soon as a reconcile renews the
  // epoch. A test that compares before and after has to save it first.
  [[nodiscard]] std::int64_t epoch() const { return testing::peer_self_of(*store).epoch; }

  // Returns the new item's id, which tests use to look the item up in either store. Tests that
  // capture several texts pass a later time for each one after the first.
  std::string capture(const std::string& text, std::int64_t at = 1'700'000'000'000) {
    return testing::capture_text(*store, text, at);
  }

  // n shareable text items with their Adds, in one transaction (faster than n captures).
  void add_items(int n, int first = 0) {
    // Writes the rows directly instead of going through capture, so items, item_bodies and the op
    // log must be kept in step here by hand. The index i shifts the ULID time, last_used_at and
    // the op's ts alike, so each item has a time of its own, and the same id serves as op id and
    // item id.
    in_tx(*store, [&](sql::Connection& c) -> StoreResult<void> {
      for (int i = first; i < first + n; ++i) {
        const std::string id = base::new_ulid(1'700'000'000'000 + i);
        const std::string text = "item number " + std::to_string(i);
        const auto hash = store->content_hash(1, base::text_bytes(text));
        ZV_TRY(c.execute(
            "INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, hash, device_id, "
            "preview) VALUES (?1, ?2, ?2, 1, 1, ?3, ?3, ?4, 'D', ?5)",
            id, 1'700'000'000'000 + i, static_cast<std::int64_t>(text.size()), sql::Blob(hash), text));
        // last_insert_rowid() still means the items row here, because it is evaluated before this
        // insert runs. Another insert placed between the two statements would tie the text to the
        // wrong row.
        ZV_TRY(c.execute("INSERT INTO item_bodies (item_rowid, text) VALUES (?1, ?2)", c.last_insert_rowid(), text));
        ZV_TRY(append_local_op(c, OpFields{id, id, {}, 1'700'000'000'000 + i, PeerOpKind::Add}));
      }
      return {};
    });
  }

  // A query that yields no value gives -1, so it can't pass for an empty table in a test that
  // expects 0.
  [[nodiscard]] std::int64_t items() const { return int_value(*store, "SELECT COUNT(*) FROM items").value_or(-1); }
};

template <class T>
T through_json(const T& v) {
  auto text = zj::to_json(v);
  EXPECT_TRUE(text.has_value());
  auto back = zj::from_json<T>(*text);
  EXPECT_TRUE(back.has_value()) << back.error().message;
  return *back;
}

ReconcileMsg states_of(Device& d) {
  auto states = build_stream_states(*d.store);
  EXPECT_TRUE(states.has_value());
  return through_json(ReconcileMsg{*states});
}

// `to` sends its stream states; `from` answers with the ops `to` lacks; `to` applies them.
struct Round {
  ReconcileResult sent;
  ApplyCounts counts;
};
// Ops flow from `from` to `to`: sync_round(a, b) brings b what a has. Both stores may change,
// since the reconcile can mark a stream forked or change want_list in `from`, while the apply
// writes to `to`. If either step fails, the expectation is recorded and the counts stay at their
// defaults.
Round sync_round(Device& from, Device& to) {
  Round r;
  auto answer = reconcile_peer_streams(PeerReconcileContext{*from.store}, states_of(to), kMaxSessionBatchOps);
  EXPECT_TRUE(answer.has_value()) << answer.error().message();
  if (!answer) return r;
  r.sent = *answer;
  const OpBatch batch = through_json(OpBatch{answer->ops, answer->more});
  // The size and field checks run on the decoded batch, as a receiver would see it; nullopt means
  // no complaint.
  EXPECT_EQ(check_op_batch(batch, kMaxSessionBatchOps), std::nullopt);
  auto applied = apply_peer_batch(PeerApplyContext{*to.store}, batch);
  EXPECT_TRUE(applied.has_value()) << applied.error().message();
  if (applied) r.counts = *applied;
  return r;
}

// Applies hand-made ops without a reconcile before them, so a test can choose origins, seqs and
// missing content freely. A failed apply is recorded and gives default counts.
ApplyCounts apply(Device& d, const std::vector<PeerOp>& ops) {
  auto r = apply_peer_batch(PeerApplyContext{*d.store}, through_json(OpBatch{ops, false}));
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : ApplyCounts{};
}

// Builds an Add whose op id, item id and ts all follow from n: n = 4 gives item_id(4) twice and ts
// 1004. Without text the op has no content, which the receiver records as a gap. A negative epoch
// wraps to its unsigned form, so -5 becomes 2^64 - 5.
PeerOp add(const std::string& origin, std::int64_t epoch, std::uint64_t seq, int n, std::optional<std::string> text) {
  PeerOp op;
  op.origin = origin;
  op.epoch = static_cast<std::uint64_t>(epoch);
  op.seq = seq;
  op.op_id = item_id(n);
  op.kind = PeerOpKind::Add;
  op.item_id = item_id(n);
  op.ts = 1000 + n;
  if (text) op.content = AddContent{*text, "app", std::nullopt, std::nullopt, std::nullopt};
  return op;
}

// Turns an Add into another kind of op on the same item, keeping origin, epoch, seq and item_id.
// op_n is separate from the item's number so that the new op does not share the Add's op id. For a
// Delete the caller still has to fill in ids.
PeerOp with_kind(PeerOp op, PeerOpKind kind, int op_n, std::int64_t ts) {
  op.kind = kind;
  op.op_id = item_id(op_n);
  op.ts = ts;
  op.content.reset();
  return op;
}

// An empty result means either that the store has no progress for the stream or that loading
// failed; only the second also fails the test. Tests dereference the result where an earlier step
// has created the stream.
std::optional<StreamProgress> progress(Device& d, const std::string& origin, std::int64_t epoch) {
  auto w = StoreAccess::writer(*d.store);
  auto p = load_progress(*w, origin, epoch);
  EXPECT_TRUE(p.has_value());
  return p ? *p : std::nullopt;
}

std::vector<PeerGap> gaps(Device& d, const std::string& origin, std::int64_t epoch) {
  auto w = StoreAccess::writer(*d.store);
  return list_gaps(*w, origin, epoch).value();
}

// A third device, neither a nor b, so both stores treat its ops as foreign ones and not as their
// own stream.
const std::string kPeer = device_hex('c');

TEST(PeerSync, TwoDevicesConverge) {
  Device a('a'), b('b');
  const std::string first = a.capture("first text");
  a.capture("second text", 1'700'000'000'100);
  a.capture("third text", 1'700'000'000'200);
  const Round r = sync_round(a, b);
  EXPECT_EQ(r.counts.applied, 3u);
  EXPECT_EQ(b.items(), 3);
  EXPECT_EQ(int_value(*b.store, "SELECT origin FROM items WHERE id = '" + first + "'"), 1);
  EXPECT_EQ(text_value(*b.store, "SELECT device_id FROM items WHERE id = '" + first + "'"), a.id);
  EXPECT_EQ(text_value(*b.store, "SELECT text FROM item_bodies b JOIN items i ON i.rowid = b.item_rowid WHERE i.id = '" +
                                     first + "'"),
            "first text");
  // Compares the whole progress record, so b must agree with a on the digest as well as on the
  // number of ops received.
  EXPECT_EQ(progress(b, a.id, a.epoch()), progress(a, a.id, a.epoch()));
  // And back: A takes nothing from B's copy of its own stream, and has nothing more to send.
  const Round back = sync_round(b, a);
  EXPECT_EQ(back.counts.applied, 0u);
  const Round again = sync_round(a, b);
  EXPECT_TRUE(again.sent.ops.empty());
  EXPECT_FALSE(again.sent.more);
}

TEST(PeerSync, OutOfOrderOpsWaitForTheirTurn) {
  Device b('b');
  const std::int64_t e = 42;
  // Seq 3 is missing, so op 4 is skipped and not stored for later: recv stops at 2, and the sender
  // has to send 4 again once 3 can go with it.
  auto first = apply(b, {add(kPeer, e, 1, 1, "one"), add(kPeer, e, 2, 2, "two"), add(kPeer, e, 4, 4, "four")});
  EXPECT_EQ(first.applied, 2u);
  EXPECT_EQ(first.skipped, 1u);
  EXPECT_EQ(progress(b, kPeer, e)->recv, 2);
  auto later = apply(b, {add(kPeer, e, 3, 3, "three"), add(kPeer, e, 4, 4, "four")});
  EXPECT_EQ(later.applied, 2u);
  EXPECT_EQ(progress(b, kPeer, e)->recv, 4);
  EXPECT_EQ(b.items(), 4);
  // The same batch again changes nothing.
  const auto before = progress(b, kPeer, e);
  auto repeat = apply(b, {add(kPeer, e, 3, 3, "three"), add(kPeer, e, 4, 4, "four")});
  // Both ops lie at or below recv 4, so they count as skipped and neither is applied a second
  // time.
  EXPECT_EQ(repeat, (ApplyCounts{0, 2, 0, 0, 0}));
  EXPECT_EQ(progress(b, kPeer, e), before);
  EXPECT_EQ(b.items(), 4);
}

TEST(PeerSync, AddWithoutContentLeavesAGapThatContentFills) {
  Device a('a'), b('b');
  a.capture("hello there");
  auto round = reconcile_peer_streams(PeerReconcileContext{*a.store}, states_of(b), kMaxSessionBatchOps);
  ASSERT_TRUE(round.has_value());
  ASSERT_EQ(round->ops.size(), 1u);
  // Removing both content and rich leaves only the fact that the item was added. The op still
  // counts as applied, so the stream can move on, and the gap 1..1 remembers that the item's text
  // is owed.
  PeerOp bare = round->ops[0];
  bare.content.reset();
  bare.rich.reset();
  auto counts = apply(b, {bare});
  EXPECT_EQ(counts.applied, 1u);
  EXPECT_EQ(counts.gaps, 1u);
  EXPECT_EQ(b.items(), 0);
  EXPECT_EQ(gaps(b, a.id, a.epoch()), (std::vector<PeerGap>{{1, 1}}));
  const ReconcileMsg states = states_of(b);
  ASSERT_EQ(states.streams.size(), 1u);
  EXPECT_EQ(states.streams[0].gaps, (std::vector<WireGap>{{1, 1}}));

  // The next round re-sends the gap's Add with its content.
  const Round r = sync_round(a, b);
  ASSERT_EQ(r.sent.ops.size(), 1u);
  ASSERT_TRUE(r.sent.ops[0].content.has_value());
  // Seq 1 is already in b's log, so its second arrival counts as filled; it creates the item and
  // closes the gap.
  EXPECT_EQ(r.counts.filled, 1u);
  EXPECT_EQ(b.items(), 1);
  EXPECT_TRUE(gaps(b, a.id, a.epoch()).empty());
  // Nothing more to ask for.
  EXPECT_TRUE(sync_round(a, b).sent.ops.empty());
}

TEST(PeerSync, DivergingDigestsMarkTheStreamForked) {
  Device a('a'), b('b');
  a.capture("one");
  a.capture("two", 1'700'000'000'001);
  sync_round(a, b);
  // Another peer holds A's stream at seq 2 with another history.
  ReconcileMsg other = states_of(b);
  ASSERT_EQ(other.streams.size(), 1u);
  // One flipped bit is enough: the peer now reports the same stream at the same length, 2, with a
  // digest that differs from b's.
  other.streams[0].digest[0] ^= 1;
  auto r = reconcile_peer_streams(PeerReconcileContext{*b.store}, through_json(other), kMaxSessionBatchOps);
  ASSERT_TRUE(r.has_value());
  // The answer that discovers the fork reports more, so another round is expected. want_list stays
  // off at first because the peer has not yet reported the stream as forked itself.
  EXPECT_TRUE(r->more);
  auto p = progress(b, a.id, a.epoch());
  EXPECT_TRUE(p->forked);
  EXPECT_FALSE(p->want_list);
  // Once the peer reports the stream forked too, want_list follows the digest comparison.
  other.streams[0].forked = true;
  ASSERT_TRUE(reconcile_peer_streams(PeerReconcileContext{*b.store}, other, kMaxSessionBatchOps).has_value());
  EXPECT_TRUE(progress(b, a.id, a.epoch())->want_list);
  // While want_list is set, b's own state names the op ids it holds, here the two captured by a,
  // so that the peer can work out which ones b lacks.
  const ReconcileMsg listed = states_of(b);
  ASSERT_TRUE(listed.streams[0].op_ids.has_value());
  EXPECT_EQ(listed.streams[0].op_ids->size(), 2u);
  // With the fork still reported but the digests equal again, the list is no longer needed and the
  // request is dropped.
  other.streams[0].digest = progress(b, a.id, a.epoch())->digest;
  ASSERT_TRUE(reconcile_peer_streams(PeerReconcileContext{*b.store}, other, kMaxSessionBatchOps).has_value());
  EXPECT_FALSE(progress(b, a.id, a.epoch())->want_list);
}

TEST(PeerSync, ForkedStreamsExchangeOnlyTheOpsThePeerLacks) {
  Device a('a'), b('b');
  const std::int64_t e = 11;
  // Both stores get the same history for seqs 1 and 2, and only a gets op 3, so the exchange below
  // has exactly one op to move.
  apply(a, {add(kPeer, e, 1, 1, "one"), add(kPeer, e, 2, 2, "two"), add(kPeer, e, 3, 3, "three")});
  apply(b, {add(kPeer, e, 1, 1, "one"), add(kPeer, e, 2, 2, "two")});
  // Both hold the stream as forked; B asks for the list (want_list), so its state names its ops.
  for (Device* d : {&a, &b}) in_tx(*d->store, [&](sql::Connection& c) { return mark_stream_forked(c, kPeer, e); });
  // Sets the flag by hand, since no reconcile has run on b that could have set it. The update
  // needs no WHERE because this is the only stream b has.
  testing::exec(*b.store, "UPDATE peer_progress SET want_list = 1");
  const ReconcileMsg states = states_of(b);
  ASSERT_EQ(states.streams.size(), 1u);
  ASSERT_TRUE(states.streams[0].op_ids.has_value());
  EXPECT_EQ(*states.streams[0].op_ids, (std::vector<std::string>{item_id(1), item_id(2)}));

  const Round r = sync_round(a, b);
  ASSERT_EQ(r.sent.ops.size(), 1u);
  // The op ids in b's state cover items 1 and 2, so a picks op 3 by id. It carries the forked
  // mark, which tells b to take it as part of a forked stream.
  EXPECT_EQ(r.sent.ops[0].op_id, item_id(3));
  EXPECT_TRUE(r.sent.ops[0].forked);
  EXPECT_EQ(r.counts.applied, 1u);
  EXPECT_EQ(b.items(), 3);
  // The same set of ops gives the same order-independent digest on both sides.
  EXPECT_EQ(progress(b, kPeer, e)->digest, progress(a, kPeer, e)->digest);
  EXPECT_EQ(progress(b, kPeer, e)->recv, 3);
  // Agreeing digests clear the request for the list, and nothing more is sent.
  const Round again = sync_round(a, b);
  EXPECT_TRUE(again.sent.ops.empty());
  // The rounds above reconcile on a and only apply on b. Clearing want_list takes a reconcile on b
  // itself, with a's states as input, because that is where b compares the digests.
  ASSERT_TRUE(reconcile_peer_streams(PeerReconcileContext{*b.store}, states_of(a), kMaxSessionBatchOps).has_value());
  EXPECT_FALSE(progress(b, kPeer, e)->want_list);
}

TEST(PeerSync, AMissingStreamComesInBatchesOfAtMost2000) {
  Device a('a'), b('b');
  a.add_items(2500);
  // The first answer is cut at 2000 ops and says more. b then reports recv 2000, so the second
  // round starts at seq 2001 and sends the remaining 500; no cursor is kept between the rounds
  // apart from b's stored progress.
  const Round first = sync_round(a, b);
  EXPECT_EQ(first.sent.ops.size(), 2000u);
  EXPECT_TRUE(first.sent.more);
  EXPECT_EQ(first.counts.applied, 2000u);
  EXPECT_EQ(progress(b, a.id, a.epoch())->recv, 2000);
  const Round second = sync_round(a, b);
  EXPECT_EQ(second.sent.ops.size(), 500u);
  EXPECT_FALSE(second.sent.more);
  EXPECT_EQ(b.items(), 2500);
  EXPECT_EQ(progress(b, a.id, a.epoch()), progress(a, a.id, a.epoch()));
}

// A peer claims 5 ops of a stream that its own device knows only 1 op of. With epoch_at set to the
// present the epoch is kept and the stream is marked forked; otherwise the device moves to a new
// epoch.
TEST(PeerSync, OwnStreamReportedAheadIsRenewedOrForked) {
  for (const bool recent : {false, true}) {
    Device a('a');
    a.capture("mine");
    const std::int64_t e = a.epoch();
    if (recent) testing::exec(*a.store, "UPDATE peer_self SET epoch_at = " + std::to_string(base::now_ms()));
    // The epoch matches a's current one and the claimed recv of 5 lies beyond a's single op, which
    // is the condition under test.
    ReconcileMsg peer{{StreamState{a.id, static_cast<std::uint64_t>(e), 5, {}, false, std::nullopt, {}}}};
    auto r = reconcile_peer_streams(PeerReconcileContext{*a.store}, peer, kMaxSessionBatchOps);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->more);
    if (recent) {
      EXPECT_EQ(a.epoch(), e);
      EXPECT_TRUE(progress(a, a.id, e)->forked);
    } else {
      // The captured item is logged again under the new epoch, so the new stream starts with recv
      // 1 and not empty.
      EXPECT_NE(a.epoch(), e);
      EXPECT_EQ(progress(a, a.id, a.epoch())->recv, 1);
    }
  }
}

TEST(PeerSync, BatchChecks) {
  Device b('b');
  OpBatch big;
  // 2001 ops is one over the limit. Seqs start at i + 1 because seq 0 would be refused for its
  // range, and the test is about the size alone.
  for (int i = 0; i < 2001; ++i) big.ops.push_back(add(kPeer, 1, static_cast<std::uint64_t>(i + 1), i, "t"));
  EXPECT_EQ(check_op_batch(big, kMaxSessionBatchOps), "batch of 2001 ops");
  // Passing no limit drops only the size check; the origin and seq checks still run, as the last
  // check_op_batch call of this test shows.
  EXPECT_EQ(check_op_batch(big, std::nullopt), std::nullopt);

  struct Case {
    const char* name;
    PeerOp op;
    std::string error;
  };
  PeerOp upper = add(std::string(64, 'A'), 1, 1, 1, "x");
  PeerOp seq0 = add(kPeer, 1, 0, 1, "x");
  // This is the largest signed 64-bit value, and it is refused itself, so the highest seq accepted
  // lies below it.
  PeerOp seq_max = add(kPeer, 1, 9'223'372'036'854'775'807u, 1, "x");
  PeerOp bad_item = add(kPeer, 1, 1, 1, "x");
  bad_item.item_id = "../../etc/passwd";
  PeerOp bad_delete = with_kind(add(kPeer, 1, 1, 1, std::nullopt), PeerOpKind::Delete, 2, 5);
  // The first id is valid and the second is not, so the check has to look at the whole list and
  // not just its head.
  bad_delete.ids = {item_id(1), "blobs/x"};
  const std::vector<Case> cases = {
      {"upper-case origin", upper, "origin " + std::string(64, 'A') + " is not a device id"},
      {"seq 0", seq0, "seq 0 out of range"},
      {"seq above the range", seq_max, "seq 9223372036854775807 out of range"},
      {"item id", bad_item, "item id ../../etc/passwd is not valid"},
      {"deleted id", bad_delete, "item id blobs/x is not valid"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(check_op_batch(OpBatch{{tc.op}, false}, kMaxSessionBatchOps), tc.error) << tc.name;
    // apply_peer_batch makes the same checks itself, so a caller that skips check_op_batch still
    // gets the same error, with a prefix, and nothing reaches the op log.
    auto r = apply_peer_batch(PeerApplyContext{*b.store}, OpBatch{{tc.op}, false});
    ASSERT_FALSE(r.has_value()) << tc.name;
    EXPECT_EQ(r.error().message(), "invalid argument: " + tc.error);
  }
  // All origins are checked before any seq.
  EXPECT_EQ(check_op_batch(OpBatch{{seq0, upper}, false}, std::nullopt), cases[0].error);
  EXPECT_EQ(int_value(*b.store, "SELECT COUNT(*) FROM peer_op"), 0);
}

TEST(PeerSync, OwnOpsEchoedBackAreNotLoggedAgain) {
  Device a('a');
  a.capture("mine");
  // An empty message means that the peer holds no streams at all, so the answer contains all of
  // a's own log, here one op.
  auto r = reconcile_peer_streams(PeerReconcileContext{*a.store}, ReconcileMsg{}, kMaxSessionBatchOps);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->ops.size(), 1u);
  PeerOp echo = r->ops[0];
  echo.op_id = item_id(77);  // even an op this device never logged
  // Seq 2 is the next one in a's stream, so neither the seq nor the unknown op id is a reason to
  // skip this op. What rules it out is that its origin is a itself.
  echo.seq = 2;
  auto counts = apply(a, {r->ops[0], echo});
  EXPECT_EQ(counts.applied, 0u);
  EXPECT_EQ(counts.skipped, 2u);
  EXPECT_EQ(int_value(*a.store, "SELECT COUNT(*) FROM peer_op"), 1);
}

TEST(PeerSync, SameTextBecomesAnAlias) {
  Device a('a'), b('b');
  const PeerHashKey group{1, 2, 3};
  ASSERT_TRUE(store_peer_hash_key(*a.store, group).has_value());
  ASSERT_TRUE(store_peer_hash_key(*b.store, group).has_value());
  const std::string mine = b.capture("shared words", 1000);
  const std::string theirs = a.capture("shared words", 5000);
  sync_round(a, b);
  EXPECT_EQ(b.items(), 1);
  // b keeps its own item and id, and a's id becomes an alias of it. The item takes the later of
  // the two times, 5000 over 1000, so it counts as used when a last used it.
  EXPECT_EQ(text_value(*b.store, "SELECT item_id FROM item_alias WHERE alias_id = '" + theirs + "'"), mine);
  EXPECT_EQ(int_value(*b.store, "SELECT last_used_at FROM items"), 5000);
  EXPECT_TRUE(gaps(b, a.id, a.epoch()).empty());
  // The alias's Add is content the item already has: the next round has nothing to re-send.
  EXPECT_TRUE(sync_round(a, b).sent.ops.empty());

  // Relayed without rich forms and newer than the item: still no gap, so it is not asked for again.
  PeerOp relayed = add(kPeer, 4, 1, 9, "shared words");
  // Replaces the 1009 that add() derived from n = 9, so that the op is newer than the item's 5000.
  relayed.ts = 9000;
  const auto counts = apply(b, {relayed});
  EXPECT_EQ(counts.gaps, 0u);
  EXPECT_TRUE(gaps(b, kPeer, 4).empty());
  EXPECT_EQ(b.items(), 1);
}

TEST(PeerSync, PinsAreLastWriterWins) {
  Device b('b');
  const std::int64_t e = 3;
  // A pin for an id not yet known is kept and takes effect when the item arrives.
  const PeerOp early_pin = with_kind(add(kPeer, e, 1, 1, std::nullopt), PeerOpKind::Pin, 50, 2000);
  apply(b, {early_pin});
  EXPECT_EQ(int_value(*b.store, "SELECT COUNT(*) FROM peer_pin"), 1);
  // The pin has used seq 1, so the Add must have seq 2; each later op in this test likewise takes
  // the next seq, as it would otherwise be skipped. The stored pin's ts, 2000, becomes the new
  // item's pinned_at.
  apply(b, {add(kPeer, e, 2, 1, "pinned later")});
  EXPECT_EQ(int_value(*b.store, "SELECT pinned_at FROM items"), 2000);
  // An older unpin loses; a newer one wins.
  apply(b, {with_kind(add(kPeer, e, 3, 1, std::nullopt), PeerOpKind::Unpin, 40, 1999)});
  EXPECT_EQ(int_value(*b.store, "SELECT pinned_at FROM items"), 2000);
  // This unpin has the same ts as the pin, 2000, so ts alone does not decide. It still takes
  // effect; its op id is number 60 against the pin's 50.
  apply(b, {with_kind(add(kPeer, e, 4, 1, std::nullopt), PeerOpKind::Unpin, 60, 2000)});
  EXPECT_EQ(int_value(*b.store, "SELECT pinned_at FROM items"), std::nullopt);
}

TEST(PeerSync, DeleteKeepsAnItemWhileAnAliasRemains) {
  Device b('b');
  const std::int64_t e = 3;
  apply(b, {add(kPeer, e, 1, 1, "kept for now")});
  // Item 1 now answers to two ids, its own and item_id(2). Deleting one id must not remove content
  // that is still reachable through the other.
  testing::exec(*b.store, "INSERT INTO item_alias (alias_id, item_id) VALUES ('" + item_id(2) + "', '" + item_id(1) + "')");
  PeerOp del = with_kind(add(kPeer, e, 2, 1, std::nullopt), PeerOpKind::Delete, 90, 3000);
  del.ids = {item_id(1)};
  apply(b, {del});
  EXPECT_EQ(b.items(), 1);
  PeerOp del_alias = with_kind(add(kPeer, e, 3, 1, std::nullopt), PeerOpKind::Delete, 91, 3001);
  del_alias.ids = {item_id(2)};
  // This removes the last id that led to the item, so only now does the row go.
  apply(b, {del_alias});
  EXPECT_EQ(b.items(), 0);
  // A later Add for a tombed id creates nothing; neither does one for a hidden id.
  apply(b, {add(kPeer, e, 4, 1, "back again")});
  testing::exec(*b.store, "INSERT INTO peer_hidden (item_id) VALUES ('" + item_id(5) + "')");
  apply(b, {add(kPeer, e, 5, 5, "hidden")});
  EXPECT_EQ(b.items(), 0);
}

TEST(PeerSync, RichFormsRideOnTheLastOpOfTheirItem) {
  Device a('a'), b('b');
  ClipCapture c;
  c.captured_at = 1000;
  const std::string text = "styled";
  c.text.assign(text.begin(), text.end());
  c.html = "<b>styled</b>";
  auto first = a.store->ingest_clip(c, 0, true);
  ASSERT_TRUE(first.has_value());
  c.captured_at = 2000;
  c.html = "<i>styled</i>";
  ASSERT_TRUE(a.store->ingest_clip(c, 0, true).has_value());  // the same text again: a Format op
  // The item has two ops, an Add and a Format, but only its current rich form is sent, on the
  // later op. The earlier bold form never travels, and b gets the html once, after the item
  // exists.
  const Round r = sync_round(a, b);
  ASSERT_EQ(r.sent.ops.size(), 2u);
  EXPECT_FALSE(r.sent.ops[0].rich.has_value());
  ASSERT_TRUE(r.sent.ops[1].rich.has_value());
  EXPECT_EQ(r.sent.ops[1].rich->html, "<i>styled</i>");
  EXPECT_EQ(text_value(*b.store, "SELECT html FROM item_rich"), "<i>styled</i>");
  // The same forms again change nothing.
  auto repeat = apply(b, r.sent.ops);
  EXPECT_EQ(repeat.rich, 0u);
}

TEST(PeerSync, GapsAreRefilledOnceEach) {
  Device a('a'), b('b');
  a.add_items(8);
  sync_round(a, b);
  // B lost the content of 5..7 (say, a tombstone since undone); it reports the gap.
  testing::exec(*b.store, "INSERT INTO peer_gap (origin, epoch, lo, hi) VALUES ('" + a.id + "', " +
                              std::to_string(a.epoch()) + ", 5, 7)");
  ReconcileMsg states = states_of(b);
  ASSERT_EQ(states.streams[0].gaps, (std::vector<WireGap>{{5, 7}}));
  states.streams[0].recv = 6;  // behind as well: 7 and 8 are selected in the main phase
  const std::int64_t epoch = a.epoch();
  // The digest has to be a's own at seq 6. With the digest of all 8 ops next to recv 6, the state
  // would look like a different history and a would see a fork. The lambda also ends the life of
  // the writer handle before the reconcile uses the same store.
  states.streams[0].digest = [&] {
    auto w = StoreAccess::writer(*a.store);
    return *op_digest_at(*w, a.id, epoch, 6).value();
  }();
  auto r = reconcile_peer_streams(PeerReconcileContext{*a.store}, states, kMaxSessionBatchOps);
  ASSERT_TRUE(r.has_value());
  std::vector<std::uint64_t> seqs;
  for (const auto& op : r->ops) {
    seqs.push_back(op.seq);
    EXPECT_TRUE(op.content.has_value());
  }
  // The main phase sends 7 and 8, everything after recv 6. The gap phase then adds 5 and 6 and
  // leaves out 7, which is in the gap too but already in the answer.
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{7, 8, 5, 6}));
}

TEST(PeerSync, PausedGateRollsTheBatchBack) {
  Device b('b');
  PeerSyncGate gate;
  gate.set_paused(true);
  auto r = apply_peer_batch(PeerApplyContext{*b.store, false, &gate}, OpBatch{{add(kPeer, 1, 1, 1, "x")}, false});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid argument: peer sync is paused");
  EXPECT_EQ(b.items(), 0);
  EXPECT_EQ(int_value(*b.store, "SELECT COUNT(*) FROM peer_op"), 0);
}

// A database failure at any step of a batch leaves nothing of it behind, so the same batch can be
// sent again; likewise a reconcile's forks and epoch changes.
TEST(PeerSync, AFailedBatchOrReconcileLeavesNothingBehind) {
  Device a('a'), b('b');
  const std::int64_t e = 5;
  PeerOp del = with_kind(add(kPeer, e, 4, 1, std::nullopt), PeerOpKind::Delete, 94, 4000);
  del.ids = {item_id(1)};
  // Covers five different paths in one batch: a plain Add, an Add that leaves a gap, a pin for an
  // item not yet known, a delete of the item from seq 1, and one more Add.
  const OpBatch batch = through_json(OpBatch{{add(kPeer, e, 1, 1, "one"), add(kPeer, e, 2, 2, std::nullopt),
                                              with_kind(add(kPeer, e, 3, 3, std::nullopt), PeerOpKind::Pin, 93, 3000),
                                              del, add(kPeer, e, 5, 5, "five")},
                                             false});
  // Joins the row counts of the seven tables a batch can touch into one string, so that a single
  // comparison shows whether anything was left behind.
  const auto snapshot = [](Device& d) {
    return text_value(*d.store,
                      "SELECT (SELECT COUNT(*) FROM items) || '/' || (SELECT COUNT(*) FROM peer_op) || '/' || "
                      "(SELECT COUNT(*) FROM peer_progress) || '/' || (SELECT COUNT(*) FROM peer_gap) || '/' || "
                      "(SELECT COUNT(*) FROM peer_pin) || '/' || (SELECT COUNT(*) FROM peer_tomb) || '/' || "
                      "(SELECT COUNT(*) FROM item_alias)");
  };
  const auto empty = snapshot(b);
  bool done = false;
  // Makes the first database operation fail, then the second, and so on, until n exceeds the
  // number the batch needs and it succeeds. Each failed pass must restore the empty state, or the
  // next one would start from leftovers. The bound of 500 only stops a loop that never succeeds.
  for (std::uint64_t n = 1; n < 500 && !done; ++n) {
    StoreAccess::writer(*b.store)->fail_nth_operation(n);
    auto r = apply_peer_batch(PeerApplyContext{*b.store}, batch);
    // Turned off before the checks, as their own queries run on this store too and should not meet
    // the injected failure.
    StoreAccess::writer(*b.store)->fail_nth_operation(0);
    EXPECT_FALSE(StoreAccess::writer(*b.store)->in_transaction()) << n;
    if (r) {
      done = true;
      // All five ops are applied, and the single gap comes from seq 2, the Add without text.
      EXPECT_EQ(*r, (ApplyCounts{5, 0, 0, 1, 0}));
    } else {
      EXPECT_EQ(snapshot(b), empty) << "failure at operation " << n;
    }
  }
  ASSERT_TRUE(done);
  // Only item 5 is left: item 1 was deleted by seq 4, item 2 has no content, and item 3 was merely
  // pinned.
  EXPECT_EQ(b.items(), 1);

  // A reconcile that would fork B's copy of the stream and renew A's own epoch.
  a.capture("mine");
  const std::int64_t own = a.epoch();
  ReconcileMsg peer{{StreamState{a.id, static_cast<std::uint64_t>(own), 9, {}, false, std::nullopt, {}},
                     StreamState{kPeer, static_cast<std::uint64_t>(e), 5, {}, false, std::nullopt, {}}}};
  // Gives a the five ops of kPeer's stream, so that the peer's claim of 5 with another digest is a
  // fork and not just a stream that a lacks.
  apply(a, batch.ops);
  done = false;
  for (std::uint64_t n = 1; n < 500 && !done; ++n) {
    StoreAccess::writer(*a.store)->fail_nth_operation(n);
    auto r = reconcile_peer_streams(PeerReconcileContext{*a.store}, peer, kMaxSessionBatchOps);
    StoreAccess::writer(*a.store)->fail_nth_operation(0);
    EXPECT_FALSE(StoreAccess::writer(*a.store)->in_transaction()) << n;
    if (r) {
      done = true;
    } else {
      // Both changes belong to one transaction: a failure after the fork was marked must undo that
      // mark as well as any new epoch.
      EXPECT_EQ(a.epoch(), own) << "failure at operation " << n;
      EXPECT_FALSE(progress(a, kPeer, e)->forked) << "failure at operation " << n;
    }
  }
  ASSERT_TRUE(done);
  EXPECT_NE(a.epoch(), own);
  EXPECT_TRUE(progress(a, kPeer, e)->forked);
}

TEST(PeerSync, AcknowledgementsFollowWhatIsHeldInOrder) {
  Device b('b');
  const std::int64_t e = 9;
  const OpBatch batch{{add(kPeer, e, 1, 1, "one"), add(kPeer, e, 2, 2, "two"), add(kPeer, e, 4, 4, "four")}, false};
  apply(b, batch.ops);
  std::vector<StreamState> acks;
  // Held only up to 2: the stream's highest op (4) is not acknowledged.
  ASSERT_TRUE(ack_streams_for_batch(*b.store, acks, batch).has_value());
  EXPECT_TRUE(acks.empty());
  const OpBatch held{{add(kPeer, e, 1, 1, "one"), add(kPeer, e, 2, 2, "two")}, false};
  ASSERT_TRUE(ack_streams_for_batch(*b.store, acks, held).has_value());
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].recv, 2u);
  EXPECT_EQ(acks[0].digest, progress(b, kPeer, e)->digest);
  // Another op id at the acknowledged seq, or forked ops, raise nothing.
  PeerOp other = add(kPeer, e, 2, 3, "other");
  ASSERT_TRUE(ack_streams_for_batch(*b.store, acks, OpBatch{{other}, false}).has_value());
  PeerOp forked = add(kPeer, e, 2, 2, "two");
  forked.forked = true;
  // A fresh list, because acks already has an entry for this stream and an acknowledgement merged
  // into it would not change its size.
  std::vector<StreamState> none;
  ASSERT_TRUE(ack_streams_for_batch(*b.store, none, OpBatch{{forked}, false}).has_value());
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(acks.size(), 1u);
}

TEST(PeerSync, StreamStatesSortEpochsAsUnsigned) {
  Device b('b');
  apply(b, {add(kPeer, -5, 1, 1, "high bit"), add(kPeer, 7, 1, 2, "low")});
  const ReconcileMsg states = states_of(b);
  ASSERT_EQ(states.streams.size(), 2u);
  // As signed numbers -5 would come before 7. As unsigned, -5 is 18446744073709551611 and comes
  // last, which is the order the message must have.
  EXPECT_EQ(states.streams[0].epoch, 7u);
  EXPECT_EQ(states.streams[1].epoch, static_cast<std::uint64_t>(-5));
  EXPECT_EQ(states.streams[0].op_ids, std::nullopt);
}

}  // namespace
}  // namespace zorvane::store
