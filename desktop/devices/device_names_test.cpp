/*
 * Tests the name map directly (merging, the file, the retry times) and then the whole backfill on
 * a memory shell, with a listing that answers at once. The retry test passes its times in as
 * values, so waits of up to an hour are checked without sleeping. The backfill tests count the
 * listings and record the panel's events, which shows both whether a lookup was made and whether
 * the rows were told to reload.
 */
#include "desktop/devices/device_names.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "desktop/app/seams.hpp"
#include "desktop/shell/memory/memory_backend.hpp"
#include "desktop/shell/test_support.hpp"

namespace zorvane::desktop {
namespace {

using Clock = DeviceNames::Clock;
using std::chrono::seconds;

// The defaults give a row of another device without a name, the kind a refresh looks up.
ipc::HistoryRowDto row(std::string device_id, bool local = false, std::optional<std::string> name = std::nullopt) {
  ipc::HistoryRowDto r;
  r.device_id = std::move(device_id);
  r.is_local = local;
  r.device_name = std::move(name);
  return r;
}

// A missing file reads as an empty string, so it shows up as a failed comparison in the test.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DeviceNames, MergeTakesNamedEntriesAndKeepsTheFile) {
  testing::TempDir dir;
  auto names = DeviceNames::load(dir.path());
  struct Case {
    const char* name;
    std::vector<ListedDevice> entries;
    bool changed;
  };
  // The cases share one map and depend on their order: the second changes nothing because the
  // first stored the same entry, and the third differs from it in the platform alone.
  const Case cases[] = {
      {"a new device", {{"01HAAAAAAAAAAAAAAAAAAAAAAA", "Laptop", "linux"}}, true},
      {"the same name and platform", {{"01HAAAAAAAAAAAAAAAAAAAAAAA", "Laptop", "linux"}}, false},
      {"a new platform", {{"01HAAAAAAAAAAAAAAAAAAAAAAA", "Laptop", "windows"}}, true},
      {"no id or no name", {{"", "Nameless", "linux"}, {"01HBBBBBBBBBBBBBBBBBBBBBBB", "", "linux"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(names->merge(c.entries), c.changed) << c.name;
  // The whole file is compared, so this also shows that the entries without an id or a name left
  // nothing in it.
  EXPECT_EQ(read(dir.path() / "device-sources.json"),
            R"({"01HAAAAAAAAAAAAAAAAAAAAAAA":{"name":"Laptop","platform":"windows"}})");
  EXPECT_FALSE(names->name_of("01HBBBBBBBBBBBBBBBBBBBBBBB"));
  // The next start reads the file back; a broken file is an empty map.
  EXPECT_EQ(DeviceNames::load(dir.path())->name_of("01HAAAAAAAAAAAAAAAAAAAAAAA"), (sync::Known{"Laptop", "windows"}));
  // Cut-off JSON: load must still answer with a usable map, in which the name saved before is
  // gone.
  std::ofstream(dir.path() / "device-sources.json") << "{broken";
  EXPECT_FALSE(DeviceNames::load(dir.path())->name_of("01HAAAAAAAAAAAAAAAAAAAAAAA"));
}

TEST(DeviceNames, ARefreshCollectsOnlyUnknownDevicesOfOtherRowsAndRetriesLater) {
  DeviceNames names;
  (void)names.merge({{"01HKNOWNKNOWNKNOWNKNOWNKNO", "Known", "linux"}});
  // The rows below hold both sides of the LAN id rule: 64 times "a" is skipped, while 63 times "a"
  // and an "A" is looked up.
  const std::string lan(64, 'a');
  const auto t0 = Clock::now();
  const std::vector<ipc::HistoryRowDto> rows{
      row("01HLOCALLOCALLOCALLOCALLOC", true),  row("01HNAMEDNAMEDNAMEDNAMEDNAM", false, "Named"),
      row(lan),                                 row(std::string(63, 'a') + "A"),
      row("01HKNOWNKNOWNKNOWNKNOWNKNO"),        row("01HUNKNOWNUNKNOWNUNKNOWNUN"),
      row("01HUNKNOWNUNKNOWNUNKNOWNUN")};
  // Seven rows give two ids: the local, named, LAN and known ones drop out, and the repeated id is
  // taken once. The order is that of the rows.
  const std::vector<std::string> want{std::string(63, 'a') + "A", "01HUNKNOWNUNKNOWNUNKNOWNUN"};
  EXPECT_EQ(names.begin_refresh(rows, t0), want);
  EXPECT_TRUE(names.refresh_running());
  EXPECT_TRUE(names.begin_refresh(rows, t0).empty()) << "one refresh at a time";

  // Each failed round doubles the wait, up to an hour.
  const std::vector<std::pair<int, int>> waits{{1, 5}, {2, 10}, {3, 20}, {4, 40}, {11, 3600}, {12, 3600}};
  int round = 0;
  auto now = t0;
  for (auto [n, wait] : waits) {
    // `round` holds the failures so far, so this loop adds only the missing ones: from 4 to 11 it
    // runs seven times. They may all happen at the same `now`, since remember does not ask whether
    // a retry was due.
    for (; round < n; ++round) {
      names.remember(want, now);
      EXPECT_FALSE(names.refresh_running());
    }
    // After 4 failures the last delay was computed from 3 earlier ones, 5 s × 8 = 40 s; after 11
    // it is the full hour.
    EXPECT_EQ(names.next_try(want[1]), now + seconds(wait)) << "after " << n << " failures";
    // The flag is clear at this point, so the empty answer one second early comes from the wait
    // and not from a running refresh.
    EXPECT_TRUE(names.begin_refresh(rows, now + seconds(wait) - seconds(1)).empty()) << "still waiting";
    // This starts a refresh again; the next remember ends it.
    EXPECT_EQ(names.begin_refresh(rows, now + seconds(wait)), want) << "due";
  }
  // A name learnt ends its retries.
  (void)names.merge({{want[1], "Desk", "linux"}});
  // Both ids are passed, but only one is in the map by now: that one loses its retry record and
  // the other keeps waiting.
  names.remember(want, now);
  EXPECT_FALSE(names.next_try(want[1]));
  EXPECT_TRUE(names.next_try(want[0]));
}

// A memory shell with a panel window that records its events, and a fake device listing.
class Backfill : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = std::make_unique<shell::MemoryBackend>();
    backend->probe()->main_thread = std::this_thread::get_id();  // windows are made from here
    auto built = shell::Builder(std::move(backend))
                     .build(shell::AppContext{"test.names", "T", "1", {shell::WindowConfig{"panel", "panel.html", "T", 1, 1}}});
    ASSERT_TRUE(built);
    app_ = *built;
    auto panel = app_->window("panel");
    ASSERT_TRUE(panel);
    panel->add_page_listener([this](std::string_view event, std::string_view payload) {
      events_.push_back(std::string(event) + " " + std::string(payload));
    });
    names_ = init_device_names(dir_.path());
    ASSERT_TRUE(names_);
  }
  // The answer is asked for on each listing and `done` is called before list_devices_flow returns,
  // so a test can check the outcome right after spawn_rows_backfill.
  void listing(std::function<tl::expected<std::vector<ListedDevice>, std::string>()> answer) {
    listing_ = std::make_shared<DeviceListing>(DeviceListing{[this, answer](DeviceListing::Done done) {
      ++listings_;
      done(answer());
    }});
  }

  testing::TempDir dir_;
  shell::AppHandle app_;
  std::shared_ptr<DeviceNames> names_;
  // Null until a test calls listing(), which stands for cloud sync not having started.
  std::shared_ptr<DeviceListing> listing_;
  std::vector<std::string> events_;
  int listings_ = 0;
};

TEST_F(Backfill, WithoutCloudSyncTheListingFailsAndTheFlagIsCleared) {
  spawn_rows_backfill(app_, names_, listing_, {row("01HUNKNOWNUNKNOWNUNKNOWNUN")});
  EXPECT_FALSE(names_->refresh_running());
  // A retry time exists only if remember ran, so the failure went through the normal end of a
  // refresh.
  EXPECT_TRUE(names_->next_try("01HUNKNOWNUNKNOWNUNKNOWNUN"));
  EXPECT_TRUE(events_.empty());
}

TEST_F(Backfill, ANameLearntReloadsTheRowsOnceAndAnUnchangedOneDoesNot) {
  const std::vector<ListedDevice> devices{{"01HUNKNOWNUNKNOWNUNKNOWNUN", "Desk", "linux"}};
  listing([&] { return devices; });
  // A local row gives no ids, so the backfill returns before it reaches the listing.
  spawn_rows_backfill(app_, names_, listing_, {row("01HLOCALLOCALLOCALLOCALLOC", true)});
  EXPECT_EQ(listings_, 0) << "nothing to look up";
  spawn_rows_backfill(app_, names_, listing_, {row("01HUNKNOWNUNKNOWNUNKNOWNUN")});
  EXPECT_EQ(events_, std::vector<std::string>{R"(items_changed {"topId":null})"});
  EXPECT_EQ(names_->name_of("01HUNKNOWNUNKNOWNUNKNOWNUN"), (sync::Known{"Desk", "linux"}));
  // A listing that changes no name (the rows' device is still unknown) sends nothing.
  spawn_rows_backfill(app_, names_, listing_, {row("01HOTHEROTHEROTHEROTHEROTH")});
  // The second listing did run, so the single event means that merge found nothing new and not
  // that the refresh was skipped.
  EXPECT_EQ(listings_, 2);
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_FALSE(names_->refresh_running());
}

}  // namespace
}  // namespace zorvane::desktop
