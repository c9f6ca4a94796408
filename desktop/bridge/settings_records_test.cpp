/*
 * Pins the exact JSON text of the settings records: the order of keys, their spelling, the enum
 * texts, and which empty fields become null and which are left out. Each check passes a record
 * through js and compares the whole string, so even two swapped fields fail. The tests share no
 * state.
 */
#include "desktop/bridge/settings_records.hpp"

#include <gtest/gtest.h>

#include "desktop/state/state.hpp"
#include "desktop/windows/window_requests.hpp"

namespace zorvane::desktop::ipc {
namespace {

template <class T>
std::string js(const T& v) {
  // A failed conversion holds no value, so value() throws and the test fails instead of comparing
  // a wrong text.
  return json::to_json(v).value();
}

// In the first row the absent detail and the false staleHint leave no key, while the equally false
// isNew is still written. The second row sets both, which also fixes their places around isNew.
TEST(SettingsRecords, PermissionRowsOmitDetailAndFalseHint) {
  EXPECT_EQ(js(PermissionRowDto{"pasteboard", PermissionState::Granted, true, std::nullopt, false, false}),
            R"({"id":"pasteboard","state":"granted","required":true,"isNew":false})");
  EXPECT_EQ(js(PermissionRowDto{"localNetwork", PermissionState::RestartRequired, false,
                                PermissionRestriction::HostUnreachable, true, true}),
            R"({"id":"localNetwork","state":"restartRequired","required":false,"detail":"hostUnreachable","isNew":true,"staleHint":true})");
}

TEST(SettingsRecords, UpdateStatusByState) {
  const UpdateStatusDto::Common c{UpdateChannel::Beta, "0.1.28", std::nullopt};
  // The common fields follow the state's own ones in every state, so one tail ends each expected
  // text. It also shows that a missing check time is written as null, not left out.
  const std::string tail = R"("channel":"beta","currentVersion":"0.1.28","lastCheckedAt":null})";
  struct Case {
    UpdateStatusDto s;
    std::string json;
  };
  // Absent notes are written as null, but an absent message leaves no key; the two ready rows,
  // each with just one of them set, show both rules.
  const Case cases[] = {
      {UpdateStatusDto::idle(c), R"({"state":"idle",)" + tail},
      {UpdateStatusDto::checking(c), R"({"state":"checking",)" + tail},
      {UpdateStatusDto::downloading("0.2.0", std::nullopt, c), R"({"state":"downloading","version":"0.2.0","notes":null,)" + tail},
      {UpdateStatusDto::ready("0.2.0", "fixes", std::nullopt, c), R"({"state":"ready","version":"0.2.0","notes":"fixes",)" + tail},
      {UpdateStatusDto::ready("0.2.0", std::nullopt, "on quit", c),
       R"({"state":"ready","version":"0.2.0","notes":null,"message":"on quit",)" + tail},
      {UpdateStatusDto::error("offline", c), R"({"state":"error","message":"offline",)" + tail},
      {UpdateStatusDto::unsupported(InstallKind::PortableWindows, c), R"({"state":"unsupported","reason":"portable_windows",)" + tail},
  };
  for (const auto& x : cases) EXPECT_EQ(js(x.s), x.json);
  // The table covers only the beta channel without a check time, so this adds the other channel
  // and a number.
  EXPECT_EQ(js(UpdateStatusDto::idle({UpdateChannel::Stable, "1", 5})),
            R"({"state":"idle","channel":"stable","currentVersion":"1","lastCheckedAt":5})");
}

TEST(SettingsRecords, SmallRecordsWriteNullsWhereAlwaysWritten) {
  EXPECT_EQ(js(HotkeyStatusDto{"Ctrl+Shift+V", true, std::nullopt}), R"({"hotkey":"Ctrl+Shift+V","registered":true,"error":null})");
  EXPECT_EQ(js(SystemShortcutStatusDto{false, false, std::nullopt, false, "zorvane --show"}),
            R"({"wayland":false,"available":false,"registered":null,"matchesHotkey":false,"command":"zorvane --show"})");
  EXPECT_EQ(js(ExportResultDto{"Zorvane 1.zip", 3}), R"({"fileName":"Zorvane 1.zip","items":3,"unreadable":0})");
  EXPECT_EQ(js(ExportResultDto{"Zorvane 1.zip", 3, 57}), R"({"fileName":"Zorvane 1.zip","items":3,"unreadable":57})");
  EXPECT_EQ(js(ExportProgressDto{1, 2}), R"({"done":1,"total":2})");
  // Null can stand at two depths: for the whole usage here, and for the quota alone inside a known
  // usage in the next check.
  EXPECT_EQ(js(MediaUsageDto{0, std::nullopt}), R"({"blockedImages":0,"usage":null})");
  EXPECT_EQ(js(MediaUsageDto{2, StorageUsageDto{10, std::nullopt}}),
            R"({"blockedImages":2,"usage":{"usedBytes":10,"quotaBytes":null}})");
  EXPECT_EQ(js(MediaLimitsDto{}), R"({"maxItemBytes":null})");
  EXPECT_EQ(js(MediaLimitsDto{67108864}), R"({"maxItemBytes":67108864})");
  // An empty optional at the top level gives the bare text null, not an empty object.
  EXPECT_EQ(js(std::optional<SettingsPageRequest>{}), "null");
  EXPECT_EQ(js(SettingsPageRequest{2, "sync"}), R"({"seq":2,"page":"sync"})");
  EXPECT_EQ(js(PanelSnapshot{4, true, false, true}), R"({"epoch":4,"visible":true,"hiding":false,"pinned":true})");
}

}  // namespace
}  // namespace zorvane::desktop::ipc
