/*
 * Checks the peer operation log from the bottom up: first the pure digest functions, then single
 * streams, then gaps, then this device's own stream. The stream tests append operations through a
 * write transaction, read back the progress row and the logged rows, and compare them with digests
 * worked out in the test. PeerLogTest names origin, epoch and seq itself, while LocalStreamTest
 * lets the log choose them from the peer_self row, so that row needs a device before anything is
 * appended. Most setup goes through the log's functions; raw SQL builds states those functions
 * would not produce.
 */
#include "core/store/journal/peer_log.hpp"
#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

#include "base/expected_macros.hpp"
#include "core/store/journal/internal/peer_tables.hpp"
#include "core/store/sync_test_support.hpp"
#include "core/store/journal/internal/peer_log.hpp"
#include "base/hash.hpp"

namespace zorvane::store {
namespace {

using testing::device_hex;
using testing::in_tx;
using testing::int_value;
using testing::item_id;

// The stream owner in the PeerLogTest cases. It differs from the device 'a' that LocalStreamTest
// gives to this store.
const std::string kOrigin = device_hex('b');

// The op id and the item id are the same string, so tests that need two operations on one item
// build OpFields themselves.
OpFields add_op(const std::string& id, std::int64_t ts = 100) { return OpFields{id, id, {}, ts, PeerOpKind::Add}; }

// Appends v lowest byte first whatever the byte order of the host: 0x0102 becomes 02 01 00 00.
void le32(std::vector<std::uint8_t>& m, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) m.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The digest message built byte by byte, independently of op_digest.
std::vector<std::uint8_t> digest_message(const OpFields& op) {
  // Both ids and each list entry carry a length prefix, so moving a character from one field to
  // the next changes the message. Without the prefixes "ab" + "c" and "a" + "bc" would run
  // together.
  std::vector<std::uint8_t> m;
  const std::string_view label("zorvane-peer-op");
  m.insert(m.end(), label.begin(), label.end());
  m.push_back(0);
  le32(m, static_cast<std::uint32_t>(op.op_id.size()));
  m.insert(m.end(), op.op_id.begin(), op.op_id.end());
  m.push_back(static_cast<std::uint8_t>(op.kind));
  le32(m, static_cast<std::uint32_t>(op.item_id.size()));
  m.insert(m.end(), op.item_id.begin(), op.item_id.end());
  // The cast to unsigned keeps the bits of a negative ts, so -1 is written as eight 0xff bytes and
  // the shifts below work on a plain bit pattern.
  const auto ts = static_cast<std::uint64_t>(op.ts);
  for (int i = 0; i < 8; ++i) m.push_back(static_cast<std::uint8_t>(ts >> (8 * i)));
  // The list count is written even when it is 0, so an operation without ids still ends in four
  // zero bytes.
  le32(m, static_cast<std::uint32_t>(op.ids.size()));
  for (const auto& id : op.ids) {
    le32(m, static_cast<std::uint32_t>(id.size()));
    m.insert(m.end(), id.begin(), id.end());
  }
  return m;
}

// Pins the message layout that peers must share for their digests to agree. The empty operation
// takes 15 label bytes, 1 zero byte, 4 for the op id length, 1 for the kind, 4 for the item id
// length, 8 for ts and 4 for the list count, which makes 37.
TEST(OpDigest, FollowsTheByteLayout) {
  const OpFields empty{"", "", {}, 0, PeerOpKind::Add};
  EXPECT_EQ(digest_message(empty).size(), 37u);
  const std::vector<OpFields> cases = {
      empty,
      OpFields{"01J00000000000000000000001", "01J00000000000000000000002", {}, -1, PeerOpKind::Pin},
      OpFields{"op", "item", {"a", "bcd", ""}, 0x0102030405060708, PeerOpKind::Delete},
  };
  // The cases cover a negative ts, a ts whose eight bytes all differ, so that a swapped byte
  // shows, and an id list with an empty entry, which must still add its own length.
  for (const auto& op : cases) {
    EXPECT_EQ(op_digest(op), base::sha256({digest_message(op)})) << op.op_id;
  }
}

// Chain mode depends on the order of the operations; XOR mode does not. XOR is also its own
// inverse, so folding the same digest in twice cancels it, and a forked stream must therefore
// count each operation exactly once.
TEST(OpDigest, ChainAndXorModes) {
  const OpDigest a = op_digest(add_op("A"));
  const OpDigest b = op_digest(add_op("B"));
  EXPECT_EQ(chain_digest(OpDigest{}, a), base::sha256({OpDigest{}, a}));
  EXPECT_EQ(xor_digest(xor_digest(OpDigest{}, a), b), xor_digest(xor_digest(OpDigest{}, b), a));
  EXPECT_EQ(xor_digest(a, a), OpDigest{});
}

// op_digest takes the fields as given, so stray ids on a Pin would change its digest unless they
// are dropped first.
TEST(OpDigest, NormalisedFieldsDropIdsUnlessDelete) {
  OpFields pin{"op", "item", {"x"}, 5, PeerOpKind::Pin};
  EXPECT_TRUE(normalized_op_fields(pin).ids.empty());
  OpFields del{"op", "item", {"x"}, 5, PeerOpKind::Delete};
  EXPECT_EQ(normalized_op_fields(del).ids, std::vector<std::string>{"x"});
}

TEST(NewRandomId, AvoidsTheGivenValue) {
  for (int i = 0; i < 100; ++i) EXPECT_NE(new_random_id(0), 0u);
}

class PeerLogTest : public testing::StoreTest {};

// Follows one chained stream from its first operation. append_op yields true when it adds a row
// and false when the op id is already in that stream, and the running digest starts from 32 zero
// bytes.
TEST_F(PeerLogTest, FirstOpChainsFromZeroDigest) {
  in_tx(*store_, [&](sql::Connection& c) -> StoreResult<void> {
    auto first = append_op(c, kOrigin, 7, 1, add_op("A"));
    EXPECT_TRUE(first && *first);
    const OpDigest expected = chain_digest(OpDigest{}, op_digest(add_op("A")));
    auto p = load_progress(c, kOrigin, 7);
    EXPECT_TRUE(p && *p);
    EXPECT_EQ((*p)->recv, 1);
    EXPECT_EQ((*p)->digest, expected);
    EXPECT_FALSE((*p)->forked);
    auto at = op_digest_at(c, kOrigin, 7, 1);
    EXPECT_TRUE(at && *at && **at == expected);

    // The same op id again changes nothing; in another epoch it is a new row.
    auto again = append_op(c, kOrigin, 7, 2, add_op("A", 999));
    // The repeat comes with seq 2 and another ts, yet recv stays 1: the op id alone decides within
    // a stream, and neither the new seq nor the new ts is taken over.
    EXPECT_TRUE(again && !*again);
    p = load_progress(c, kOrigin, 7);
    EXPECT_EQ((*p)->recv, 1);
    auto other = append_op(c, kOrigin, 8, 1, add_op("A"));
    EXPECT_TRUE(other && *other);

    // Two different ops at one seq are both kept and chained in the order of appending.
    EXPECT_TRUE(append_op(c, kOrigin, 7, 2, add_op("B")).value());
    EXPECT_TRUE(append_op(c, kOrigin, 7, 2, add_op("C")).value());
    p = load_progress(c, kOrigin, 7);
    // Both operations are at seq 2, so the digest is H(H(first, B), C). Appending C before B would
    // give another value, which is how two peers notice that their streams differ.
    EXPECT_EQ((*p)->digest, chain_digest(chain_digest(expected, op_digest(add_op("B"))), op_digest(add_op("C"))));
    EXPECT_EQ(query_ops(c, kOrigin, 7, OpQuery::at_seq(2))->size(), 2u);
    return {};
  });
}

// Appends the same three operations in two orders and expects one digest. Each order gets its own
// epoch, because the op ids would count as duplicates in a shared stream.
TEST_F(PeerLogTest, ForkedStreamIsOrderIndependent) {
  const std::vector<OpFields> ops = {add_op("A"), add_op("B"), OpFields{"C", "X", {"X"}, 3, PeerOpKind::Delete}};
  const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 0, 1}};
  std::vector<OpDigest> results;
  for (std::size_t o = 0; o < orders.size(); ++o) {
    const auto epoch = static_cast<std::int64_t>(o + 1);
    in_tx(*store_, [&](sql::Connection& c) -> StoreResult<void> {
      // Marking comes before any operation exists, so it has to create the progress row itself,
      // with recv 0 and a zero digest.
      ZV_TRY(mark_stream_forked(c, kOrigin, epoch));
      auto empty = load_progress(c, kOrigin, epoch);
      EXPECT_TRUE((*empty)->forked);
      EXPECT_EQ((*empty)->recv, 0);
      EXPECT_EQ((*empty)->digest, OpDigest{});
      for (int i : orders[o]) {
        // Operation i has seq 10 - i in both rounds, so the orders arrive as 10, 9, 8 and as 8,
        // 10, 9. recv ends at 10 either way, since it holds the highest seq and not the latest
        // one.
        auto r = append_op(c, kOrigin, epoch, 10 - i, ops[static_cast<std::size_t>(i)]);
        EXPECT_TRUE(r && *r);
      }
      auto p = load_progress(c, kOrigin, epoch);
      EXPECT_EQ((*p)->recv, 10);
      results.push_back((*p)->digest);
      // An operation appended to a forked stream has no chain value of its own; its row holds 32
      // zero bytes, and only the progress row carries the XOR.
      EXPECT_EQ(op_digest_at(c, kOrigin, epoch, 10).value(), std::optional<OpDigest>(OpDigest{}));
      return {};
    });
  }
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], results[1]);
}

TEST_F(PeerLogTest, IdsAreStoredOnlyForDeleteAndDigestAgreesWithRecomputation) {
  in_tx(*store_, [&](sql::Connection& c) -> StoreResult<void> {
    // A Pin that was given ids: the ids are neither stored nor digested, so recomputing the stream
    // from the table gives the digest made at append time.
    const OpFields pin{"P", "item", {"stray"}, 4, PeerOpKind::Pin};
    EXPECT_TRUE(append_op(c, kOrigin, 1, 1, pin).value());
    EXPECT_TRUE(append_op(c, kOrigin, 1, 2, OpFields{"D", "item", {}, 5, PeerOpKind::Delete}).value());
    auto rows = query_ops(c, kOrigin, 1, OpQuery::all());
    EXPECT_TRUE(rows->at(0).ids.empty());
    EXPECT_TRUE(rows->at(1).ids.empty());
    auto chained = load_progress(c, kOrigin, 1);
    OpDigest expect_chain = chain_digest(OpDigest{}, op_digest(OpFields{"P", "item", {}, 4, PeerOpKind::Pin}));
    expect_chain = chain_digest(expect_chain, op_digest(OpFields{"D", "item", {}, 5, PeerOpKind::Delete}));
    EXPECT_EQ((*chained)->digest, expect_chain);
    // Forking a stream that already has operations replaces the chained digest by the XOR over its
    // rows. This agrees with the digests of the appended fields only because the stray id was
    // dropped before both storing and hashing.
    ZV_TRY(mark_stream_forked(c, kOrigin, 1));
    auto forked = load_progress(c, kOrigin, 1);
    EXPECT_EQ((*forked)->digest, xor_digest(op_digest(OpFields{"P", "item", {}, 4, PeerOpKind::Pin}),
                                            op_digest(OpFields{"D", "item", {}, 5, PeerOpKind::Delete})));
    return {};
  });
  // A Delete with an empty list is stored as "[]", and the Pin stores NULL, so the column tells an
  // empty list from a kind that has none.
  EXPECT_EQ(testing::text_value(*store_, "SELECT ids FROM peer_op WHERE op_id = 'D'"), "[]");
  EXPECT_EQ(testing::text_value(*store_, "SELECT ids FROM peer_op WHERE op_id = 'P'"), std::nullopt);
}

// Writes digests of two bytes and one byte straight into the tables and expects each reader to
// return zeros instead of failing.
TEST_F(PeerLogTest, WrongLengthDigestReadsAsZero) {
  in_tx(*store_, [&](sql::Connection& c) -> StoreResult<void> {
    ZV_TRY(c.execute("INSERT INTO peer_progress (origin, epoch, recv, digest) VALUES (?1, 1, 3, x'0102')", kOrigin));
    ZV_TRY(c.execute(
        "INSERT INTO peer_op (origin, epoch, seq, op_id, kind, item_id, ts, ids, digest) "
        "VALUES (?1, 1, 3, 'A', 1, 'A', 0, NULL, x'01')",
        kOrigin));
    EXPECT_EQ((*load_progress(c, kOrigin, 1))->digest, OpDigest{});
    EXPECT_EQ(load_all_progress(c)->at(0).progress.digest, OpDigest{});
    EXPECT_EQ(op_digest_at(c, kOrigin, 1, 3).value(), std::optional<OpDigest>(OpDigest{}));
    // No operation is at seq 4, so there is no value, which differs from the zero digest of a
    // damaged row. Seq 0 stands for the start of a chain and gives zeros even for a stream that
    // has no rows.
    EXPECT_EQ(op_digest_at(c, kOrigin, 1, 4).value(), std::nullopt);
    EXPECT_EQ(op_digest_at(c, "nobody", 9, 0).value(), std::optional<OpDigest>(OpDigest{}));
    return {};
  });
}

TEST_F(PeerLogTest, QueryOpsConditions) {
  in_tx(*store_, [&](sql::Connection& c) -> StoreResult<void> {
    for (int s = 1; s <= 6; ++s) {
      // Seqs 1 and 3 are Add, 5 is Format, and 2, 4 and 6 are Pin, so the content selection over
      // 2..6 must return just 3 and 5.
      const PeerOpKind k = s % 2 == 0 ? PeerOpKind::Pin : (s == 5 ? PeerOpKind::Format : PeerOpKind::Add);
      EXPECT_TRUE(append_op(c, kOrigin, 1, s, OpFields{"op" + std::to_string(s), "i", {}, s, k}).value());
    }
    // A row with a kind code outside 1..5 shares seq 4 with a Pin. Queries leave it out and do not
    // fail, so at_seq(4) still returns one row.
    ZV_TRY(c.execute(
        "INSERT INTO peer_op (origin, epoch, seq, op_id, kind, item_id, ts, ids, digest) "
        "VALUES (?1, 1, 4, 'odd', 7, 'i', 0, NULL, zeroblob(32))",
        kOrigin));
    struct Case {
      OpQuery q;
      std::int64_t limit;
      std::vector<std::int64_t> seqs;
    };
    // A limit of -1 means no limit. after_up_to(2, 5) leaves out its lower bound and returns 3, 4,
    // 5, while content_in includes both of its bounds.
    const std::vector<Case> cases = {
        {OpQuery::all(), -1, {1, 2, 3, 4, 5, 6}},
        {OpQuery::all(), 2, {1, 2}},
        {OpQuery::at_seq(4), -1, {4}},
        {OpQuery::up_to(3), -1, {1, 2, 3}},
        {OpQuery::after_up_to(2, 5), -1, {3, 4, 5}},
        {OpQuery::content_in(2, 6), -1, {3, 5}},
    };
    for (const auto& tc : cases) {
      auto rows = query_ops(c, kOrigin, 1, tc.q, tc.limit);
      EXPECT_TRUE(rows.has_value());
      std::vector<std::int64_t> seqs;
      for (const auto& r : *rows) seqs.push_back(r.seq);
      EXPECT_EQ(seqs, tc.seqs) << static_cast<int>(tc.q.condition);
    }
    // Unreadable ids make the whole query fail with Serialization, unlike an unknown kind, which
    // costs only its own row.
    ZV_TRY(c.execute("UPDATE peer_op SET ids = 'not json' WHERE op_id = 'op1'"));
    auto bad = query_ops(c, kOrigin, 1, OpQuery::all());
    EXPECT_FALSE(bad.has_value());
    if (!bad) {
      EXPECT_EQ(bad.error().kind, StoreErrorKind::Serialization);
    }
    return {};
  });
}

// Replaces the whole gap table by start, records or fills one seq, and returns the ranges that are
// left. Clearing first keeps the cases independent although they share one transaction.
std::vector<PeerGap> gaps_after(sql::Connection& c, const std::vector<PeerGap>& start, bool record, std::int64_t seq) {
  EXPECT_TRUE(c.execute("DELETE FROM peer_gap").has_value());
  for (const auto& g : start) {
    EXPECT_TRUE(c.execute("INSERT INTO peer_gap (origin, epoch, lo, hi) VALUES (?1, 1, ?2, ?3)", kOrigin, g.lo, g.hi)
                    .has_value());
  }
  auto r = record ? record_gap(c, kOrigin, 1, seq) : fill_gap(c, kOrigin, 1, seq);
  EXPECT_TRUE(r.has_value());
  return list_gaps(c, kOrigin, 1).value();
}

// Ranges are closed and never touch: recording 5 between {1,4} and {6,9} must leave the single
// range {1,9}, and filling 5 in {3,7} must leave {3,4} and {6,7}. Recording a seq already covered,
// or filling one outside, changes nothing.
TEST_F(PeerLogTest, GapsMergeAndSplit) {
  struct Case {
    const char* name;
    std::vector<PeerGap> start;
    bool record;
    std::int64_t seq;
    std::vector<PeerGap> end;
  };
  const std::vector<Case> cases = {
      {"record merges both neighbours", {{1, 4}, {6, 9}}, true, 5, {{1, 9}}},
      {"record alone", {}, true, 5, {{5, 5}}},
      {"record inside a gap", {{3, 7}}, true, 5, {{3, 7}}},
      {"record extends down", {{6, 9}}, true, 5, {{5, 9}}},
      {"record extends up", {{1, 4}}, true, 5, {{1, 5}}},
      {"fill splits", {{3, 7}}, false, 5, {{3, 4}, {6, 7}}},
      {"fill low end", {{3, 7}}, false, 3, {{4, 7}}},
      {"fill high end", {{3, 7}}, false, 7, {{3, 6}}},
      {"fill single", {{5, 5}}, false, 5, {}},
      {"fill outside", {{3, 7}}, false, 9, {{3, 7}}},
  };
  in_tx(*store_, [&](sql::Connection& c) -> StoreResult<void> {
    for (const auto& tc : cases) EXPECT_EQ(gaps_after(c, tc.start, tc.record, tc.seq), tc.end) << tc.name;
    // The two values lie just outside the allowed range: 0 is below the first seq and 2^63 - 1 is
    // one above kMaxPeerSeq. Staying below the i64 maximum leaves room for hi + 1 when neighbours
    // are compared.
    for (const std::int64_t bad : {std::int64_t{0}, std::int64_t{9'223'372'036'854'775'807}}) {
      for (const bool record : {true, false}) {
        auto r = record ? record_gap(c, kOrigin, 1, bad) : fill_gap(c, kOrigin, 1, bad);
        EXPECT_FALSE(r.has_value());
        if (!r) {
          EXPECT_EQ(r.error().message(), "invalid argument: seq " + std::to_string(bad) + " out of range");
        }
      }
    }
    return {};
  });
}

TEST_F(PeerLogTest, ClearItemGapsAndAddInGap) {
  in_tx(*store_, [&](sql::Connection& c) -> StoreResult<void> {
    EXPECT_TRUE(append_op(c, kOrigin, 1, 1, OpFields{"a1", "X", {}, 1, PeerOpKind::Add}).value());
    EXPECT_TRUE(append_op(c, kOrigin, 1, 2, OpFields{"f1", "X", {}, 2, PeerOpKind::Format}).value());
    EXPECT_TRUE(append_op(c, kOrigin, 1, 3, OpFields{"a2", "Y", {}, 3, PeerOpKind::Add}).value());
    // The three seqs merge into one range 1..3. Clearing item X then takes out seqs 1 and 2, its
    // Add and its Format, and leaves {3,3} for item Y.
    for (std::int64_t s = 1; s <= 3; ++s) ZV_TRY(record_gap(c, kOrigin, 1, s));
    EXPECT_TRUE(add_op_in_gap(c, "a1").value());
    EXPECT_FALSE(add_op_in_gap(c, "f1").value());  // not an Add
    ZV_TRY(clear_item_gaps(c, "X"));
    EXPECT_EQ(list_gaps(c, kOrigin, 1).value(), (std::vector<PeerGap>{{3, 3}}));
    EXPECT_FALSE(add_op_in_gap(c, "a1").value());
    EXPECT_TRUE(add_op_in_gap(c, "a2").value());
    return {};
  });
}

// Fixture for the stream this device writes itself. The device is set once the base class has
// prepared store_.
class LocalStreamTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    testing::StoreTest::SetUp();
    testing::set_peer_device(*store_, device_hex('a'));
  }
  // Leaves the own stream forked with two operations at seqs 1 and 2. epoch_at is written last, so
  // the next append measures the age of the epoch from exactly the value given here.
  void fork_own_stream(std::int64_t epoch_at) {
    in_tx(*store_, [&](sql::Connection& c) -> StoreResult<void> {
      ZV_TRY(append_local_op(c, add_op(item_id(1)), 1));
      ZV_TRY(append_local_op(c, add_op(item_id(2)), 1));
      auto self = load_peer_self(c);
      ZV_TRY(mark_stream_forked(c, self->device, self->epoch));
      return c.execute("UPDATE peer_self SET epoch_at = ?1 WHERE id = 1", epoch_at);
    });
  }
};

// append_local_op takes no seq: it continues the current epoch's stream, and the first operation
// gets 1.
TEST_F(LocalStreamTest, OwnStreamCountsFromOne) {
  const auto self = testing::peer_self_of(*store_);
  EXPECT_NE(self.epoch, 0);
  in_tx(*store_, [&](sql::Connection& c) -> StoreResult<void> {
    ZV_TRY(append_local_op(c, add_op(item_id(1))));
    ZV_TRY(append_local_op(c, add_op(item_id(2))));
    return {};
  });
  EXPECT_EQ(testing::text_value(*store_, "SELECT group_concat(seq) FROM (SELECT seq FROM peer_op ORDER BY seq)"),
            "1,2");
}

// The age is now minus epoch_at and the limit is inclusive: 599,999 ms keeps the epoch and 600,000
// ms renews it. An epoch_at of 0 renews at once, while a stamp 5 ms ahead gives a negative age and
// keeps the epoch.
TEST_F(LocalStreamTest, ForkedOwnStreamMovesToANewEpochAfterTenMinutes) {
  struct Case {
    const char* name;
    std::int64_t epoch_at;
    std::int64_t now;
    bool new_epoch;
  };
  const std::int64_t t = 1'000'000'000;
  const std::vector<Case> cases = {
      {"never stamped", 0, t, true},
      {"599,999 ms", t, t + 599'999, false},
      {"600,000 ms", t, t + 600'000, true},
      {"in the future", t + 5, t, false},
  };
  for (const auto& tc : cases) {
    // Each case opens its own store, because a renewed epoch would otherwise carry over into the
    // next case.
    testing::TempDir dir;
    store_ = testing::open_test_store(dir.path());
    testing::set_peer_device(*store_, device_hex('a'));
    fork_own_stream(tc.epoch_at);
    const auto before = testing::peer_self_of(*store_);
    in_tx(*store_, [&](sql::Connection& c) { return append_local_op(c, add_op(item_id(3)), tc.now); });
    const auto after = testing::peer_self_of(*store_);
    EXPECT_EQ(after.epoch != before.epoch, tc.new_epoch) << tc.name;
    in_tx(*store_, [&](sql::Connection& c) -> StoreResult<void> {
      auto ops = query_ops(c, after.device, after.epoch, OpQuery::all());
      if (tc.new_epoch) {
        // The old ops are copied as 1..n in order and the new op follows at n + 1, chained.
        EXPECT_EQ(ops->size(), 3u);
        for (std::size_t i = 0; i < ops->size(); ++i) EXPECT_EQ(ops->at(i).seq, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(ops->at(2).item_id, item_id(3));
        EXPECT_EQ(after.epoch_at, tc.now);
        auto p = load_progress(c, after.device, after.epoch);
        // The copy is a normal chained stream again with recv 3, so later appends to it do not
        // renew the epoch for this fork.
        EXPECT_FALSE((*p)->forked);
        EXPECT_EQ((*p)->recv, 3);
        // The old stream stays as it was.
        EXPECT_EQ(query_ops(c, before.device, before.epoch, OpQuery::all())->size(), 2u);
      } else {
        // Without a renewal the new operation joins the forked stream at recv + 1, which is 3.
        EXPECT_EQ(ops->size(), 3u);
        EXPECT_EQ(ops->back().seq, 3);
      }
      return {};
    });
    // store_ is a member and outlives dir, so it is closed here, before the directory object of
    // this round is destroyed.
    store_.reset();
  }
}

// With nothing to copy, the new epoch starts empty. The append that follows lands in it at seq 1,
// which shows that start_new_epoch also made it the current epoch in peer_self.
TEST_F(LocalStreamTest, NewEpochOfAnEmptyStream) {
  in_tx(*store_, [&](sql::Connection& c) -> StoreResult<void> {
    auto self = load_peer_self(c);
    auto fresh = start_new_epoch(c, self->device, self->epoch, 77);
    EXPECT_TRUE(fresh.has_value());
    EXPECT_NE(*fresh, self->epoch);
    ZV_TRY(append_local_op(c, add_op(item_id(1))));
    auto ops = query_ops(c, self->device, *fresh, OpQuery::all());
    EXPECT_EQ(ops->size(), 1u);
    EXPECT_EQ(ops->at(0).seq, 1);
    return {};
  });
}

// Without the peer_self row there is no stream to write to, so the append must return the error
// and leave no operation behind.
TEST_F(LocalStreamTest, MissingPeerSelfRowFails) {
  testing::exec(*store_, "DELETE FROM peer_self");
  auto r = StoreAccess::write(*store_, [](sql::Transaction& tx) { return append_local_op(tx.conn(), add_op("A")); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "database error: Query returned no rows");
  EXPECT_EQ(int_value(*store_, "SELECT COUNT(*) FROM peer_op"), 0);
}

// Seeding returns the number of items, not of operations: two shareable items give 2, although the
// pinned one logs both an Add and a Pin. The local_only item is skipped, and a second run finds
// nothing left to log.
TEST_F(LocalStreamTest, SeedingLogsEveryShareableItemOnce) {
  {
    // The block ends the use of the writer before seed_peer_log opens a write transaction of its
    // own.
    auto w = StoreAccess::writer(*store_);
    testing::insert_fixture_item(*w, {item_id(1), "first", 300});
    testing::insert_fixture_item(*w, {item_id(2), "pinned", 100, 500});
    testing::insert_fixture_item(*w, {item_id(3), "local", 200});
    ASSERT_TRUE(w->execute("UPDATE items SET local_only = 1 WHERE id = ?1", item_id(3)).has_value());
  }
  auto seeded = seed_peer_log(*store_);
  ASSERT_TRUE(seeded.has_value());
  EXPECT_EQ(*seeded, 2u);
  auto again = seed_peer_log(*store_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0u);
  in_tx(*store_, [&](sql::Connection& c) -> StoreResult<void> {
    auto self = load_peer_self(c);
    auto ops = query_ops(c, self->device, self->epoch, OpQuery::all());
    EXPECT_EQ(ops->size(), 3u);
    // Oldest first; the pinned item's Add and Pin stand next to each other.
    EXPECT_EQ(ops->at(0).item_id, item_id(2));
    EXPECT_EQ(ops->at(0).op_id, item_id(2));
    EXPECT_EQ(ops->at(0).kind, PeerOpKind::Add);
    EXPECT_EQ(ops->at(0).ts, 100);
    EXPECT_EQ(ops->at(1).kind, PeerOpKind::Pin);
    EXPECT_EQ(ops->at(1).ts, 500);
    EXPECT_EQ(ops->at(2).item_id, item_id(1));
    return {};
  });
  EXPECT_EQ(int_value(*store_, "SELECT pinned FROM peer_pin"), 1);
}

// A new pin state must beat the one already known even when this device's clock is behind. With a
// known ts of 1000 and a clock of 50 the stamp is 1001; at the i64 maximum it stays there instead
// of overflowing.
TEST_F(LocalStreamTest, PinStampFollowsTheLatestKnownPin) {
  {
    auto w = StoreAccess::writer(*store_);
    testing::insert_fixture_item(*w, {item_id(1), "x", 10});
  }
  in_tx(*store_, [&](sql::Connection& c) -> StoreResult<void> {
    ZV_TRY(upsert_peer_pin(c, item_id(1), true, 1000, "Z"));
    auto stamp = log_peer_op_for_item(c, item_id(1), false, 50);
    EXPECT_EQ(stamp.value(), 1001);
    ZV_TRY(upsert_peer_pin(c, item_id(1), true, 9'223'372'036'854'775'807, "ZZ"));
    EXPECT_EQ(log_peer_op_for_item(c, item_id(1), true, 50).value(), 9'223'372'036'854'775'807);
    return {};
  });
}

// A pin through the store's own method: the operation goes to the first id without a tombstone,
// the item's own id when every id has one.
TEST_F(LocalStreamTest, APinIsLoggedForTheFirstIdWithoutATombstone) {
  struct Case {
    const char* name;
    bool alias;               // item 1 has the alias 9
    std::vector<int> tombed;  // which of them have a tombstone
    int target;
  };
  for (const auto& tc : {Case{"no tombstone", true, {}, 1}, Case{"the item tombed, its alias not", true, {1}, 9},
                         Case{"the item tombed, no alias", false, {1}, 1}, Case{"every id tombed", true, {1, 9}, 1}}) {
    SCOPED_TRACE(tc.name);
    // All cases share one store, so rows of the previous case must go first; otherwise the queries
    // below could read its pin or its tombstones.
    testing::exec(*store_, "DELETE FROM items; DELETE FROM item_alias; DELETE FROM peer_op; DELETE FROM peer_pin; "
                           "DELETE FROM peer_tomb;");
    {
      auto w = StoreAccess::writer(*store_);
      testing::insert_fixture_item(*w, {item_id(1), "pinned here", 10});
      if (tc.alias) {
        ASSERT_TRUE(w->execute("INSERT INTO item_alias (alias_id, item_id) VALUES (?1, ?2)", item_id(9), item_id(1))
                        .has_value());
      }
    }
    std::vector<std::string> tombed;
    for (const int n : tc.tombed) tombed.push_back(item_id(n));
    in_tx(*store_, [&](sql::Connection& c) { return add_peer_tomb(c, tombed); });
    ASSERT_TRUE(store_->pin_item_and_notify(item_id(1), true).has_value());
    // The logged operation and the peer_pin row must name the same id. With item 1 tombed and
    // alias 9 free, both say 9.
    EXPECT_EQ(testing::text_value(*store_, "SELECT item_id FROM peer_op WHERE kind = 3"), item_id(tc.target));
    EXPECT_EQ(testing::text_value(*store_, "SELECT item_id FROM peer_pin WHERE pinned = 1"), item_id(tc.target));
  }
}

// Deleting logs one operation that lists the item's own id first and then its alias, and it puts a
// tombstone on each of them, so a later operation under either id is recognised as deleted.
TEST_F(LocalStreamTest, DeleteLogsIdsAndTombsThem) {
  {
    auto w = StoreAccess::writer(*store_);
    testing::insert_fixture_item(*w, {item_id(1), "x", 10});
    ASSERT_TRUE(
        w->execute("INSERT INTO item_alias (alias_id, item_id) VALUES (?1, ?2)", item_id(9), item_id(1)).has_value());
  }
  in_tx(*store_, [&](sql::Connection& c) { return log_peer_op_for_aliases(c, item_id(1)); });
  EXPECT_EQ(testing::text_value(*store_, "SELECT ids FROM peer_op WHERE kind = 2"),
            "[\"" + item_id(1) + "\",\"" + item_id(9) + "\"]");
  EXPECT_EQ(int_value(*store_, "SELECT COUNT(*) FROM peer_tomb"), 2);
}

}  // namespace
}  // namespace zorvane::store
