// The item_rich row, its stamp and its exchange with LAN peers.
#include <gtest/gtest.h>

#include <limits>

#include "core/store/history/history_testing.hpp"
#include "core/store/internal/connections.hpp"
#include "core/store/history/rich.hpp"
#include "core/store/history/internal/rich.hpp"

namespace zorvane::store {
namespace {

constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

class RichStoreTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    id_ = testing::captured_id(*store_, "text with forms", 1000);
  }
  std::string id_;
};

std::vector<std::uint8_t> rtf_of(std::size_t n) {
  std::vector<std::uint8_t> b{'{', '\\', 'r', 't', 'f'};
  b.resize(n, 'r');
  return b;
}

TEST_F(RichStoreTest, StampsAndSending) {
  auto w = StoreAccess::writer(*store_);
  auto stamp = rich_stamp(w.conn(), id_);
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(*stamp, (RichStamp{1000, id_}));  // implicit: (created_at, own id)
  EXPECT_EQ(rich_stamp(w.conn(), "01J00000000000000000000000"), StoreResult<std::optional<RichStamp>>(std::nullopt));

  auto sent = rich_for_sync(w.conn(), id_);
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ(**sent, (WireRich{std::nullopt, std::nullopt, 1000, id_}));

  ASSERT_TRUE(upsert_item_rich(w.conn(), id_, CapturedRich{"<i>x</i>", std::vector<std::uint8_t>{'{', '\\', 'r', 't',
                                                                                                  'f', 0xff}},
                               2000, "OP1")
                  .has_value());
  sent = rich_for_sync(w.conn(), id_);
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ((*sent)->html, std::optional<std::string>("<i>x</i>"));
  EXPECT_EQ((*sent)->rtf, std::optional<std::string>("e1xydGb_"));
  EXPECT_EQ((*sent)->ts, 2000);

  // A row with an empty op is never sent.
  ASSERT_TRUE(upsert_item_rich(w.conn(), id_, std::nullopt, 3000, "").has_value());
  sent = rich_for_sync(w.conn(), id_);
  ASSERT_TRUE(sent.has_value());
  EXPECT_FALSE(*sent);
}

TEST_F(RichStoreTest, PeerChangesApplyOnlyWhenNewer) {
  auto w = StoreAccess::writer(*store_);
  const WireRich older{"<b>old</b>", std::nullopt, 999, "ZZZ"};
  EXPECT_EQ(apply_rich_if_newer(w.conn(), id_, older), StoreResult<bool>(false));
  const WireRich same{"<b>same</b>", std::nullopt, 1000, id_};
  EXPECT_EQ(apply_rich_if_newer(w.conn(), id_, same), StoreResult<bool>(false));
  const WireRich greater_op{"<b>new</b>", "e1xydGYx", 1000, id_ + "X"};
  EXPECT_EQ(apply_rich_if_newer(w.conn(), id_, greater_op), StoreResult<bool>(true));
  auto row = read_item_rich(w.conn(), id_);
  ASSERT_TRUE(row && *row && (*row)->forms);
  EXPECT_EQ((*row)->forms->html, std::optional<std::string>("<b>new</b>"));
  EXPECT_EQ((*row)->forms->rtf, (std::vector<std::uint8_t>{'{', '\\', 'r', 't', 'f', '1'}));
  EXPECT_EQ(apply_rich_if_newer(w.conn(), id_, WireRich{std::nullopt, std::nullopt, 5000, ""}),
            StoreResult<bool>(false));

  // Malformed RTF is lost; the HTML and the stamp still apply.
  const WireRich bad_rtf{"<p>kept</p>", "e1xydGYx=", 6000, "OP"};
  EXPECT_EQ(apply_rich_if_newer(w.conn(), id_, bad_rtf), StoreResult<bool>(true));
  row = read_item_rich(w.conn(), id_);
  ASSERT_TRUE(row && *row && (*row)->forms);
  EXPECT_FALSE((*row)->forms->rtf);
  EXPECT_EQ((*row)->ts, 6000);
}

TEST_F(RichStoreTest, PeerAddedItems) {
  const std::string other = testing::captured_id(*store_, "second", 2000);
  auto w = StoreAccess::writer(*store_);
  // Without forms the lowest stamp is written, so that any later change wins.
  ASSERT_TRUE(set_peer_item_rich(w.conn(), id_, 1000, std::nullopt).has_value());
  auto row = read_item_rich(w.conn(), id_);
  ASSERT_TRUE(row && *row);
  EXPECT_FALSE((*row)->forms);
  EXPECT_EQ((*row)->ts, kMin);
  EXPECT_EQ((*row)->op, "");

  // The implicit stamp without forms writes nothing.
  ASSERT_TRUE(set_peer_item_rich(w.conn(), other, 2000, WireRich{std::nullopt, std::nullopt, 2000, other}).has_value());
  row = read_item_rich(w.conn(), other);
  ASSERT_TRUE(row.has_value());
  EXPECT_FALSE(*row);
}

TEST(RichWire, RtfRoundTripAtTheLimit) {
  const CapturedRich max{std::nullopt, rtf_of(kMaxRichRtfBytes)};
  const WireRich wire = rich_to_wire(max, 1, "op");
  ASSERT_TRUE(wire.rtf);
  EXPECT_EQ(wire.rtf->size(), kMaxWireRtfChars);
  EXPECT_EQ(rich_from_wire(wire), max);

  const WireRich over = rich_to_wire(CapturedRich{std::nullopt, rtf_of(kMaxRichRtfBytes + 1)}, 1, "op");
  EXPECT_EQ(rich_from_wire(over), std::nullopt);
  EXPECT_EQ(rich_from_wire(WireRich{std::nullopt, "e1xydGY", 1, "op"}), std::nullopt);  // not a multiple of 4
  EXPECT_EQ(rich_from_wire(WireRich{std::nullopt, "e1xydGY=", 1, "op"}),
            (CapturedRich{std::nullopt, std::vector<std::uint8_t>{'{', '\\', 'r', 't', 'f'}}));
}

}  // namespace
}  // namespace zorvane::store
