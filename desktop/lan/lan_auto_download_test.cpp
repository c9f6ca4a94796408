#include "desktop/lan/lan_auto_download.hpp"

#include <gtest/gtest.h>

#include "core/store/test_support.hpp"
#include "desktop/common/file_write.hpp"
#include "desktop/app/seams.hpp"
#include "desktop/shell/test_support.hpp"

namespace zorvane::desktop {
namespace {

using testing::ProcessLog;

// The first LAN event without a choice: 25 MB and the marker; a second one changes nothing; a
// value the user chose stays; a failed marker write leaves the default to be retried.
TEST(LanAutoDownloadDefault, AppliesOnceAndKeepsAChosenValue) {
  store::testing::TempDir tmp;
  struct Case {
    std::optional<std::uint32_t> before;
    bool marker;
    std::optional<std::uint32_t> after;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, 25, {"INFO sync: LAN mode, auto-download set to 25 MB"}},
      {100, false, 100, {}},
      {std::nullopt, true, std::nullopt, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto dir = tmp.path() / std::to_string(n++);
    std::filesystem::create_directories(dir);
    auto store = store::testing::open_test_store(dir);
    if (c.before) {
      store::SettingsPatch patch;
      patch.auto_download_mb = c.before;
      ASSERT_TRUE(store->update_settings(patch));
    }
    if (c.marker) {
      ASSERT_TRUE(set_marker_file(dir / "auto-download-chosen", true));
    }
    const auto mark = ProcessLog::mark();
    AutoDownloadMarker marker(dir);
    marker.apply_lan_default(*store);
    marker.apply_lan_default(*store);
    EXPECT_EQ(store->read_settings()->auto_download_mb, c.after);
    EXPECT_TRUE(std::filesystem::exists(dir / "auto-download-chosen"));
    EXPECT_EQ(ProcessLog::messages_since(mark), c.lines);
  }

  const auto dir = tmp.path() / "failing";
  std::filesystem::create_directories(dir);
  auto store = store::testing::open_test_store(dir);
  fail_marker_write_after(1);
  const auto mark = ProcessLog::mark();
  AutoDownloadMarker marker(dir);
  marker.apply_lan_default(*store);
  EXPECT_FALSE(std::filesystem::exists(dir / "auto-download-chosen"));
  // The value is set, so the next event only records the choice.
  marker.apply_lan_default(*store);
  EXPECT_TRUE(std::filesystem::exists(dir / "auto-download-chosen"));
  const auto lines = ProcessLog::messages_since(mark);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INFO sync: LAN mode, auto-download set to 25 MB");
  EXPECT_TRUE(lines[1].starts_with("WARN sync: could not remember the auto-download choice: ")) << lines[1];
}

TEST(JoinNotification, DeviceNamesAreEscapedForMarkup) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Anna's Pad", "Anna's Pad"},
      {"<b>Boss</b> & co", "&lt;b&gt;Boss&lt;/b&gt; &amp; co"},
      {"<a href=\"x\">", "&lt;a href=\"x\"&gt;"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_notice_markup(in), out) << in;
}

}  // namespace
}  // namespace zorvane::desktop
