#include "desktop/ipc/settings_dto.hpp"

#include <gtest/gtest.h>

namespace zorvane::desktop::ipc {
namespace {

TEST(SettingsDto, KeysInOrderWithTheSwitches) {
  store::Settings s;
  s.hotkey = " Alt+Backquote ";
  s.max_age_days = 30;  // not in the pages' form
  s.onboarding.permission_snoozed_until[store::PermissionId::Notifications] = 99;
  s.onboarding.permissions_seen.insert(store::PermissionId::Pasteboard);
  s.onboarding.last_seen_os_version = "12";
  const std::string head =
      R"({"hotkey":"Ctrl+`","maxItems":10000,"blacklist":[],"launchAtLogin":false,"collapseAfterPaste":true,)"
      R"("collapseOnBlur":true,"paused":false,"recordImages":true,"recordFiles":true,"syncImages":true,)"
      R"("syncFiles":false,"syncFilesMaxMb":25,"syncFileFilter":"exclude","syncFileExclude":["exe","msi","dmg",)"
      R"("pkg","iso","app"],"syncFileInclude":[],"autoDownloadMb":null,"updateChannel":null,"autoCheckUpdates":true,)"
      R"("onboardingStatus":null,"onboardingVersion":0,"permissionSnoozedUntil":{"notifications":99},)"
      R"("permissionsSeen":["pasteboard"],)";
  EXPECT_EQ(json::to_json(build_ui_settings(s, {})).value(),
            head + R"("autoClipboard":true,"deleteScope":"everywhere","recordUnknownSource":false})");
  EXPECT_EQ(json::to_json(build_ui_settings(s, {false, true, true})).value(),
            head + R"("autoClipboard":false,"deleteScope":"this_device","recordUnknownSource":true})");
}

}  // namespace
}  // namespace zorvane::desktop::ipc
