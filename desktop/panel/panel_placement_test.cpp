/*
 * Checks the placement arithmetic with tables of literal rectangles, then the window and registry
 * paths on an in-memory shell. The later tests run window calls on the main thread through on_main
 * and move a manual clock forward, waiting for background threads to reach a known state before
 * each step. Results are read from the window's recorded operations, the registry's snapshot and,
 * after a flush, the store.
 */
#include "desktop/panel/panel_placement.hpp"

#include <gtest/gtest.h>

#include <future>

#include <cmath>
#include <limits>

#include "core/store/sync_state.hpp"
#include "core/store/testing/raw_db.hpp"
#include "core/store/internal/sync_state.hpp"
#include "desktop/panel/panel_test_support.hpp"

namespace zorvane::desktop {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::monitor;
using testing::PanelApp;
using testing::ProcessLog;

// Two adjoining monitors with different scales. The expectations below rest on work areas of 1920
// × 1040 and 2560 × 1380 that start at the monitors' top edge, so the reserved strip is at the
// bottom.
const std::vector<MonitorInfo> kTwo = {monitor("A", 1.0, {0, 0, 1920, 1080}, 40),
                                       monitor("B", 1.5, {1920, 0, 2560, 1440}, 60)};

TEST(PanelPlacement, MonitorAtPoint) {
  // A 200 px gap separates the two: x = 200 is 100 from both and tests the tie, while x = 250 is
  // 150 from L and 50 from R.
  const std::vector<MonitorInfo> apart = {monitor("L", 1, {0, 0, 100, 100}), monitor("R", 1, {300, 0, 100, 100})};
  struct Case {
    const char* name;
    std::vector<MonitorInfo> monitors;
    double x, y;
    std::optional<std::size_t> want;
  } cases[] = {
      {"inside the first", kTwo, 10, 10, 0},
      {"left and top edges are inside", kTwo, 1920, 0, 1},
      {"the right edge belongs to the next", kTwo, 1919.5, 1079.9, 0},
      {"bottom edge is outside: nearest", kTwo, 100, 1080, 0},
      {"only one monitor, far away", {monitor("M", 1, {0, 0, 10, 10})}, -500, 9000, 0},
      {"nearest by squared distance", apart, 250, 50, 1},
      {"a tie goes to the earlier", apart, 200, 50, 0},
      {"no monitors", {}, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(monitor_at_point(c.monitors, c.x, c.y), c.want) << c.name;
}

TEST(PanelPlacement, ComputePlacement) {
  const PanelAnchor mouse{PanelAnchor::Kind::Mouse, {}};
  const PanelAnchor center{PanelAnchor::Kind::Center, {}};
  // cx and cy are the pointer, which the caret cases leave at 0, 0 because the caret replaces it.
  // In the second mouse case below is 912, past the limit 1040 - 560 = 480, so the panel goes to
  // 900 - 12 - 560 = 328.
  struct Case {
    const char* name;
    double cx, cy;
    PanelAnchor anchor;
    double w, h;
    std::optional<Placement> want;
  } cases[] = {
      {"mouse: 12 logical px right of and below the pointer", 500, 300, mouse, 440, 560, Placement{0, 512, 312, 440, 560}},
      {"mouse near the bottom: above the pointer", 500, 900, mouse, 440, 560, Placement{0, 512, 900 - 12 - 560, 440, 560}},
      {"mouse near the right edge: clamped", 1800, 100, mouse, 440, 560, Placement{0, 1920 - 440, 112, 440, 560}},
      {"mouse on a 150% monitor: gaps and size scale", 2000, 100, mouse, 440, 560,
       Placement{1, 2018, 118, 660, 840}},
      {"caret: 8 logical px below the caret", 0, 0, PanelAnchor{PanelAnchor::Kind::Caret, {100, 200, 2, 20}}, 440, 560,
       Placement{0, 100, 228, 440, 560}},
      {"caret near the bottom: 8 logical px above its top", 0, 0,
       PanelAnchor{PanelAnchor::Kind::Caret, {100, 800, 2, 20}}, 440, 560, Placement{0, 100, 800 - 8 - 560, 440, 560}},
      {"center of the work area under the pointer", 2500, 700, center, 440, 560,
       Placement{1, 1920 + (2560 - 660) * 0.5, (1380 - 840) * 0.5, 660, 840}},
      {"larger than the work area: cut and at its corner", 10, 10, mouse, 4000, 4000, Placement{0, 0, 0, 1920, 1040}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_placement(kTwo, c.cx, c.cy, c.anchor, c.w, c.h), c.want) << c.name;
  }
  EXPECT_EQ(compute_placement({}, 0, 0, mouse, 440, 560), std::nullopt);
}

TEST(PanelPlacement, RoundingAndSizes) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  // -2.5 giving -3 tells halves away from zero from rounding to even, which would give -2. The
  // huge and infinite values must saturate before the cast.
  const std::pair<double, std::int32_t> rounding[] = {
      {0.5, 1}, {-0.5, -1}, {2.49, 2}, {-2.5, -3}, {std::nan(""), 0}, {1e20, kMax}, {-1e20, kMin},
      {std::numeric_limits<double>::infinity(), kMax}};
  for (auto [v, want] : rounding) EXPECT_EQ(round_to_pixel(v), want) << v;

  using S = store::WindowState;
  // Shows that a small side is raised by itself (200 × 700 becomes 360 × 700), while an invalid
  // side throws away the valid 700 as well.
  const std::pair<std::optional<S>, std::pair<double, double>> sizes[] = {
      {std::nullopt, {440, 560}},
      {S{}, {440, 560}},
      {S{store::WindowSize{500, 600}, {}}, {500, 600}},
      {S{store::WindowSize{200, 700}, {}}, {360, 700}},
      {S{store::WindowSize{std::nan(""), 700}, {}}, {440, 560}},
      {S{store::WindowSize{-1, 700}, {}}, {440, 560}},
  };
  for (const auto& [state, want] : sizes) EXPECT_EQ(logical_panel_size(state), want);
  EXPECT_EQ(position_key("DP-1", 1.5), "DP-1@1.50");
  EXPECT_EQ(position_key("eDP", 1.0), "eDP@1.00");
}

TEST(PanelPlacement, RecordPanelGeometry) {
  store::WindowState s;
  // On B at 150 %: logical size and the offset from B's work-area corner.
  EXPECT_TRUE(record_panel_geometry(s, kTwo, PanelRect{2070, 150, 750, 900}));
  // B starts at x = 1920 with scale 1.5: the size is 750 / 1.5 by 900 / 1.5, and the offset is
  // (2070 - 1920) / 1.5 by 150 / 1.5.
  EXPECT_EQ(s.size, (store::WindowSize{500, 600}));
  EXPECT_EQ(s.positions.at("B@1.50"), (store::WindowPoint{100, 100}));
  EXPECT_FALSE(record_panel_geometry(s, kTwo, PanelRect{2070, 150, 750, 900})) << "nothing changed";
  // 200 × 200 logical is remembered as 360 × 360.
  EXPECT_TRUE(record_panel_geometry(s, kTwo, PanelRect{10, 10, 200, 200}));
  EXPECT_EQ(s.size, (store::WindowSize{360, 360}));

  const auto before = s;
  // The first rectangle lies beyond B's right edge at 4480 and overlaps nothing; the other three
  // fail the size check before any monitor is looked at.
  const PanelRect refused[] = {{5000, 5000, 100, 100}, {0, 0, 0, 100}, {0, 0, std::nan(""), 100},
                               {0, 0, std::numeric_limits<double>::infinity(), 100}};
  for (const auto& r : refused) EXPECT_FALSE(record_panel_geometry(s, kTwo, r));
  EXPECT_FALSE(record_panel_geometry(s, {}, PanelRect{0, 0, 100, 100}));
  // Compares the whole state, so a refused call that had changed a size or position would be
  // noticed.
  EXPECT_EQ(s, before);

  // Equal overlap: the later monitor's key.
  store::WindowState tie;
  // The rectangle covers x from 1820 to 2020, which puts 100 × 400 px on each monitor.
  EXPECT_TRUE(record_panel_geometry(tie, kTwo, PanelRect{1820, 0, 200, 400}));
  EXPECT_EQ(tie.positions.count("B@1.50"), 1u);
  EXPECT_EQ(tie.positions.size(), 1u);

  // At most 16 keys: a 17th removes the first other key in byte order.
  store::WindowState full;
  // Fills the map to its limit with m10 to m25, whose two-digit numbers make byte order match
  // numeric order.
  for (int i = 0; i < 16; ++i) full.positions["m" + std::to_string(10 + i) + "@1.00"] = {1, 1};
  const std::vector<MonitorInfo> a0 = {monitor("a0", 1, {0, 0, 1000, 1000})};
  // Adds a0 as the 17th key. It sorts before m10, so the eviction has to step over it and remove
  // m10.
  EXPECT_TRUE(record_panel_geometry(full, a0, PanelRect{0, 0, 400, 400}));
  EXPECT_EQ(full.positions.size(), 16u);
  EXPECT_EQ(full.positions.count("a0@1.00"), 1u) << "this key is first in order but stays";
  EXPECT_EQ(full.positions.count("m10@1.00"), 0u);
}

// ---- on the in-memory shell ----

class PanelGeometryTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(PanelGeometryTest, ABoundsReadBackMoreThanOnePixelOffIsAppliedOnceMore) {
  PanelApp p(dir_.path());
  auto k = p.memory_window_->knobs();
  // A frame 2 px wider and 30 px higher than the client area, so a 440 × 560 client must be
  // requested as 442 × 590 and read back as 440 × 560.
  k.extra = {2, 30};
  k.adjust_first = shell::IntRect{0, 5, 0, 0};  // the first request lands 5 px lower
  p.memory_window_->set_knobs(k);
  auto got = p.on_main([&] { return set_panel_bounds(*p.window_, Placement{0, 10.5, 20.4, 440, 560}); });
  // 10.5 rounds to 11 and 20.4 to 20. The 5 px error of the first attempt is gone, so the result
  // comes from the second read-back.
  EXPECT_EQ(got, (PanelRect{11, 20, 440, 560}));
  int moves = 0;
  for (const auto& op : p.memory_window_->ops()) {
    if (op.rfind("move_resize", 0) == 0) {
      ++moves;
      EXPECT_EQ(op, "move_resize 11,20 442x590") << "frame extra added to the client size";
    }
  }
  // One request and one correction; a read-back within a pixel must not cause a third.
  EXPECT_EQ(moves, 2);
}

TEST_F(PanelGeometryTest, OwnPlacementsAreNotRecordedAndUserChangesAreAfterHalfASecondOfQuiet) {
  PanelApp p(dir_.path());
  const PanelAnchor mouse{PanelAnchor::Kind::Mouse, {}};
  // Leaves the rectangle it read back in the memo, which the next steps are compared with.
  p.on_main([&] { place_panel(*p.app_, *p.panel_, *p.window_, mouse); });
  EXPECT_EQ(p.memory_window_->ops().back(), "move_resize 512,412 440x560");

  // A 1 px move caused by our own placement: ignored.
  auto k = p.memory_window_->knobs();
  k.adjust = {1, 0, 0, 0};
  p.memory_window_->set_knobs(k);
  p.on_main([&] {
    // The window is moved and the event reported by hand, standing in for what the window system
    // would deliver.
    p.window_->move_resize({512, 412, 440, 560});
    note_panel_geometry_change(*p.app_, *p.panel_, *p.window_);
  });
  // An ignored event returns before the debounce is started, so the flag shows that nothing was
  // recorded.
  EXPECT_FALSE(p.panel_state_->geometry_debounce_running.load());

  // The user makes it 2 px wider and then larger: recorded 500 ms after the last change.
  k.adjust = {};
  p.memory_window_->set_knobs(k);
  // 442 is 2 px from the placed 440 and counts as the user's. The second change replaces the first
  // as the pending rectangle and shares its debounce thread.
  p.on_main([&] {
    p.window_->move_resize({512, 412, 442, 560});
    note_panel_geometry_change(*p.app_, *p.panel_, *p.window_);
    p.window_->move_resize({512, 412, 600, 700});
    note_panel_geometry_change(*p.app_, *p.panel_, *p.window_);
  });
  EXPECT_TRUE(p.panel_state_->geometry_debounce_running.load());
  auto registry = ensure_geometry_registry(*p.app_, *p.panel_);
  // The snapshot has no value until the worker has loaded the store, and the checks below
  // dereference it.
  ASSERT_TRUE(eventually([&] { return registry->snapshot().has_value(); }));
  for (int i = 0; i < 3; ++i) {
    // The clock may move only once the debounce is waiting. Advanced earlier, the thread would set
    // its next look from the later time and the count of steps would no longer hold.
    ASSERT_TRUE(eventually([&] { return p.clock_->waiters() >= 2; }));  // the debounce and the pending-delete timer
    p.clock_->advance(150ms);
  }
  // Three steps make 450 ms, still short of the 500 ms quiet; the fourth look, at 600 ms, is the
  // first to pass.
  EXPECT_EQ(registry->snapshot()->size, std::nullopt) << "not before 500 ms of quiet";
  ASSERT_TRUE(eventually([&] { return p.clock_->waiters() >= 2; }));  // the debounce and the pending-delete timer
  p.clock_->advance(150ms);
  ASSERT_TRUE(eventually([&] { return !p.panel_state_->geometry_debounce_running.load(); }));
  // Waited for separately, because the thread clears its flag before the flush it posts has run on
  // the main thread.
  ASSERT_TRUE(eventually([&] { return registry->snapshot()->size.has_value(); }));
  EXPECT_EQ(registry->snapshot()->size, (store::WindowSize{600, 700}));
  EXPECT_EQ(registry->snapshot()->positions.at("screen@1.00"), (store::WindowPoint{512, 412}));

  // Written by the worker; the next show places with the remembered size.
  ASSERT_TRUE(registry->flush(1s));
  // Read after the flush, as the in-memory copy is updated before the worker has written the
  // store.
  EXPECT_EQ(p.core_->load_window_state().value().size, (store::WindowSize{600, 700}));
  p.on_main([&] { place_panel(*p.app_, *p.panel_, *p.window_, mouse); });
  // The pointer is 12 px above and left of the first placement, at 500, 400. Above it y would be
  // 400 - 12 - 700 = -312, which the clamp raises to 0.
  EXPECT_EQ(p.memory_window_->ops().back(), "move_resize 512,0 600x700")
      << "does not fit below: above the pointer, clamped to the work area";
}

TEST_F(PanelGeometryTest, AStoredRecordTheReaderRefusesStartsEmptyAndIsReplacedOnTheNextChange) {
  // The store's own start-up work may hold it a moment after the last handle here is gone: the next
  // start waits until it is closed, as a real restart would.
  std::promise<void> closed;
  // Taken before the store opens, so the closing callback can fire at any moment without being
  // missed.
  auto was_closed = closed.get_future();
  {
    auto opened = store::start_store(dir_.path(), store::LocalDevice{"dev", "Test", "linux"},
                                     [](const std::filesystem::path& q) { return store::dir_probe(q); });
    ASSERT_TRUE(opened);
    (*opened)->set_on_closed([&closed] { closed.set_value(); });
    // Writes the entry directly, because a WindowState holds numbers and could not carry the text
    // width wanted here.
    auto w = zorvane::store::StoreAccess::writer(*(*opened));
    ASSERT_TRUE(store::kv_set(w.conn(), "window_state", std::string_view(R"({"size":{"w":"wide","h":500}})")));
  }
  // The limit turns a store that does not close into a failed test instead of a hang.
  ASSERT_EQ(was_closed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  {
    PanelApp p(dir_.path());
    auto registry = ensure_geometry_registry(*p.app_, *p.panel_);
    ASSERT_TRUE(eventually([&] { return registry->snapshot().has_value(); }));
    // An empty state, not an absent one: the load has finished, and the refused record counts as
    // nothing remembered.
    EXPECT_EQ(*registry->snapshot(), store::WindowState{});
    registry->insert_with_seq({monitor("screen", 1.0, {0, 0, 1920, 1080})}, PanelRect{0, 0, 400, 450});
    // Checked before the flush, so the value comes from insert_with_seq itself and not from a
    // finished save.
    EXPECT_EQ(registry->snapshot()->size, (store::WindowSize{400, 450})) << "in memory at once";
    ASSERT_TRUE(registry->flush(1s));
    // The good record has replaced the refused one, and the store's own reader accepts it.
    EXPECT_EQ(p.core_->load_window_state().value().size, (store::WindowSize{400, 450}));
  }
}

}  // namespace
}  // namespace zorvane::desktop
