// What every page event carries, key by key: the tables that the records' writers (the panel's
// events, paste_records, settings_dto, settings_records, sync_runtime, peer_records) must give,
// and that the pages read. `event_payload_shape` finds an event's table.
#pragma once

#include <array>
#include <string_view>

#include "desktop/bridge/payload_shape.hpp"

namespace zorvane::desktop::ipc::shapes {

// The element shape of the four string lists in kSettings. Single text keys call text() in place
// instead. Like the other shapes used by a table, it has to be defined above the table that uses
// it.
inline constexpr ValueShape kText = text();

// ---- the panel's cycle ----
inline constexpr std::array<std::string_view, 6> kShowSources{"hotkey", "tray", "launch", "paste", "favorites", "other"};
// No key here is marked with a Presence, unlike the optional ones further down, so a payload has
// all four. `source` is limited to the words of kShowSources; a new source has to be added there
// and its array count raised.
inline constexpr std::array<KeyShape, 4> kPanelShown{{{"seq", number()},
                                                       {"passive", boolean()},
                                                       {"source", one_of(kShowSources)},
                                                       {"epoch", number()}}};
// A list of its own although "hotkey" and "paste" are also in kShowSources: a word added for
// showing the panel is not thereby accepted as a reason for hiding it.
inline constexpr std::array<std::string_view, 5> kHideReasons{"escape", "blur", "hotkey", "paste", "close"};
inline constexpr std::array<KeyShape, 4> kPanelWillHide{{{"seq", number()},
                                                          {"reason", one_of(kHideReasons)},
                                                          {"delayMs", number()},
                                                          {"epoch", number()}}};
// Without `seq`, `epoch` is all a page has for relating a cancellation to the panel_will_hide
// before it.
inline constexpr std::array<KeyShape, 1> kPanelHideCancelled{{{"epoch", number()}}};
// Has no `reason`, unlike kPanelWillHide; of the hide's background it tells only `forPaste` and
// `transient`.
inline constexpr std::array<KeyShape, 4> kPanelHidden{{{"forPaste", boolean()},
                                                        {"seq", number()},
                                                        {"transient", boolean()},
                                                        {"epoch", number()}}};

// ---- the history and the paste ----
inline constexpr std::array<KeyShape, 3> kItemsChanged{{{"topId", or_null(text())},
                                                         {"insertedId", text(), Presence::Optional},
                                                         {"touchedId", text(), Presence::Optional}}};
inline constexpr std::array<std::string_view, 4> kPasteStatuses{"ok", "copied_only", "failed", "rejected"};
// All four words are also in kFailureKinds, so "file_missing" can reach a page as
// result.reject.code or as error.kind. Renaming one means changing both lists and both readers.
inline constexpr std::array<std::string_view, 4> kRejectCodes{"item_missing", "media_missing", "plain_unsupported",
                                                              "file_missing"};
inline constexpr std::array<std::string_view, 8> kFailureKinds{"item_missing", "payload_unreadable", "media_missing",
                                                               "file_missing", "plain_unsupported", "busy",
                                                               "cancelled", "internal"};
// A one-key object rather than a bare word, so a page reads reject.code, not reject.
inline constexpr std::array<KeyShape, 1> kRejectSummary{{{"code", one_of(kRejectCodes)}}};
// Only `status` is required: {"status":"ok"} fits, and so does
// {"status":"rejected","reject":{"code":"file_missing"}}. `epoch` is left out when there is none,
// whereas requestedEpoch in kPasteFinished is written as null.
inline constexpr std::array<KeyShape, 3> kPasteResultSummary{{{"status", one_of(kPasteStatuses)},
                                                               {"reject", object_of(kRejectSummary), Presence::Optional},
                                                               {"epoch", number(), Presence::Optional}}};
inline constexpr std::array<KeyShape, 1> kPasteErrorSummary{{{"kind", one_of(kFailureKinds)}}};
// Exactly one of `result` and `error` follows the two first keys.
inline constexpr std::array<KeyShape, 4> kPasteFinished{{{"itemId", text()},
                                                          {"requestedEpoch", or_null(number())},
                                                          {"result", object_of(kPasteResultSummary), Presence::Optional},
                                                          {"error", object_of(kPasteErrorSummary), Presence::Optional}}};

// ---- the settings ----
inline constexpr std::array<std::string_view, 2> kFileFilters{"exclude", "include"};
// Shared by two tables that differ on null: updateChannel in the settings may be null, while
// `channel` in the update status has to be one of these words.
inline constexpr std::array<std::string_view, 2> kChannels{"stable", "beta"};
inline constexpr std::array<std::string_view, 2> kOnboardingStatuses{"completed", "skipped"};
inline constexpr std::array<std::string_view, 2> kDeleteScopes{"everywhere", "this_device"};
// All 25 keys are required, so settings_changed carries the full settings and not just what
// changed. Absence of a choice is written as null, for autoDownloadMb, updateChannel and
// onboardingStatus alone. Both file lists are present whichever word syncFileFilter holds.
// permissionSnoozedUntil is an object whose keys are not fixed here.
inline constexpr std::array<KeyShape, 25> kSettings{{{"hotkey", text()},
                                                     {"maxItems", number()},
                                                     {"blacklist", array_of(kText)},
                                                     {"launchAtLogin", boolean()},
                                                     {"collapseAfterPaste", boolean()},
                                                     {"collapseOnBlur", boolean()},
                                                     {"paused", boolean()},
                                                     {"recordImages", boolean()},
                                                     {"recordFiles", boolean()},
                                                     {"syncImages", boolean()},
                                                     {"syncFiles", boolean()},
                                                     {"syncFilesMaxMb", number()},
                                                     {"syncFileFilter", one_of(kFileFilters)},
                                                     {"syncFileExclude", array_of(kText)},
                                                     {"syncFileInclude", array_of(kText)},
                                                     {"autoDownloadMb", or_null(number())},
                                                     {"updateChannel", or_null(one_of(kChannels))},
                                                     {"autoCheckUpdates", boolean()},
                                                     {"onboardingStatus", or_null(one_of(kOnboardingStatuses))},
                                                     {"onboardingVersion", number()},
                                                     {"permissionSnoozedUntil", any_object()},
                                                     {"permissionsSeen", array_of(kText)},
                                                     {"autoClipboard", boolean()},
                                                     {"deleteScope", one_of(kDeleteScopes)},
                                                     {"recordUnknownSource", boolean()}}};
// `page` is free text, not a fixed word list, so this table does not catch a misspelt page name.
inline constexpr std::array<KeyShape, 2> kSettingsPageRequest{{{"seq", number()}, {"page", text()}}};
// Used as a payload by itself: onboarding_phase_changed carries the bare string "summon" or
// "paste", or null, where the other events carry an object.
inline constexpr std::array<std::string_view, 2> kOnboardingPhases{"summon", "paste"};
// Two plain counts, for example {"done":3,"total":10}; a page has to work out the share itself.
inline constexpr std::array<KeyShape, 2> kExportProgress{{{"done", number()}, {"total", number()}}};

// ---- the updater: `state`, that state's keys, then the three common keys ----
inline constexpr std::array<std::string_view, 6> kUpdateStates{"idle",  "checking", "downloading",
                                                               "ready", "error",    "unsupported"};
// The words for `reason` in kUpdateStatus, a separate key from the free text in `message`.
inline constexpr std::array<std::string_view, 4> kInstallKinds{"development_build", "portable_windows",
                                                               "move_to_applications", "unsupported_platform"};
// One flat table covers all the states, so the keys of a single state are optional and four remain
// required: state, channel, currentVersion and lastCheckedAt. `notes` has three forms a page must
// tell apart: left out, null, or text.
inline constexpr std::array<KeyShape, 8> kUpdateStatus{{{"state", one_of(kUpdateStates)},
                                                        {"version", text(), Presence::Optional},
                                                        {"notes", or_null(text()), Presence::Optional},
                                                        {"message", text(), Presence::Optional},
                                                        {"reason", one_of(kInstallKinds), Presence::Optional},
                                                        {"channel", one_of(kChannels)},
                                                        {"currentVersion", text()},
                                                        {"lastCheckedAt", or_null(number())}}};

// ---- cloud sync ----
inline constexpr std::array<std::string_view, 5> kSyncStates{"idle", "syncing", "offline", "error", "revoked"};
// `issue` and `problem` are separate keys of kSyncStatus with no word in common, so a page needs a
// branch for each.
inline constexpr std::array<std::string_view, 3> kSyncIssues{"account_read", "engine_start", "keychain"};
// Close to the command error codes but not the same set: "rate_limited" is in both, while the
// server's failure is "server_error" here and "server" there.
inline constexpr std::array<std::string_view, 7> kSyncProblems{"forbidden",    "rate_limited",       "server_error",
                                                               "rejected",     "bad_response",       "credential_missing",
                                                               "other"};
// The shortest payload is {"state":"idle","pendingOps":0}. `paused` and `cloudFull` are present
// only as true, so a page takes a missing key as false and a writer must leave the key out instead
// of sending false.
inline constexpr std::array<KeyShape, 8> kSyncStatus{{{"state", one_of(kSyncStates)},
                                                      {"message", text(), Presence::Optional},
                                                      {"pendingOps", number()},
                                                      {"issue", one_of(kSyncIssues), Presence::Optional},
                                                      {"problem", one_of(kSyncProblems), Presence::Optional},
                                                      {"paused", boolean(), Presence::OnlyTrue},
                                                      {"cloudFull", boolean(), Presence::OnlyTrue},
                                                      {"lastSyncTransferred", number(), Presence::Optional}}};
// The same single key that PairingIdDto writes; the payload names the pairing and carries none of
// its status, so a page has to ask for that separately.
inline constexpr std::array<KeyShape, 1> kPairingId{{{"pairingId", text()}}};

// ---- LAN sync ----
inline constexpr std::array<std::string_view, 2> kRoles{"host", "member"};
inline constexpr std::array<std::string_view, 2> kHandovers{"pending", "none"};
// Nested under `group` in kPeerState, where the whole object may be null; once it is there, all
// five keys are.
inline constexpr std::array<KeyShape, 5> kPeerGroup{{{"role", one_of(kRoles)},
                                                     {"hostDeviceId", text()},
                                                     {"deviceCount", number()},
                                                     {"localBytes", number()},
                                                     {"handover", one_of(kHandovers)}}};
// "roster_conflict" belongs to this device's group state, and the similar "roster_mismatch" in
// kLinks to a single device's link; they are not interchangeable.
inline constexpr std::array<std::string_view, 5> kPeerProblems{"removed", "roster_conflict", "group_moved",
                                                               "listen_failed", "no_peers"};
// Both keys are written even when there is nothing to tell: {"group":null,"problem":null} fits.
// Each may be null without the other, so a problem can come with no group.
inline constexpr std::array<KeyShape, 2> kPeerState{{{"group", or_null(object_of(kPeerGroup))},
                                                     {"problem", or_null(one_of(kPeerProblems))}}};
inline constexpr std::array<std::string_view, 3> kLinks{"connected", "offline", "roster_mismatch"};
// An unknown lastSeenAt is left out, not null, which differs from the cloud device record, where
// `lastSeen` is a key that is always written.
inline constexpr std::array<KeyShape, 7> kPeerDevice{{{"id", text()},
                                                      {"name", text()},
                                                      {"platform", text()},
                                                      {"isSelf", boolean()},
                                                      {"isHost", boolean()},
                                                      {"link", one_of(kLinks)},
                                                      {"lastSeenAt", number(), Presence::Optional}}};
// The shape of one row, named so that array_of can be given it, as kText is for strings.
inline constexpr ValueShape kPeerDeviceRow = object_of(kPeerDevice);
// The list sits under a key instead of being the payload itself, so a page reads payload.devices.
inline constexpr std::array<KeyShape, 1> kDevicesChanged{{{"devices", array_of(kPeerDeviceRow)}}};
inline constexpr std::array<KeyShape, 3> kNearbyHost{{{"id", text()}, {"name", text()}, {"platform", text()}}};
inline constexpr ValueShape kNearbyHostRow = object_of(kNearbyHost);
// `otherDevices` is a number beside the list, not further rows: one host and two other devices
// give a `hosts` array of length 1 and otherDevices 2.
inline constexpr std::array<KeyShape, 2> kNearbyHosts{{{"hosts", array_of(kNearbyHostRow)}, {"otherDevices", number()}}};
inline constexpr std::array<KeyShape, 6> kJoinRequest{{{"requestId", text()},
                                                       {"deviceId", text()},
                                                       {"deviceName", text()},
                                                       {"platform", text()},
                                                       {"verifyCode", text()},
                                                       {"expiresAtMs", number()}}};
inline constexpr ValueShape kJoinRequestRow = object_of(kJoinRequest);
// Carries a list of requests under one key, not a single request; each row has its own requestId
// and expiry.
inline constexpr std::array<KeyShape, 1> kJoinRequestsChanged{{{"requests", array_of(kJoinRequestRow)}}};

// Ties an event's name to the shape of its payload. A new event needs a row in kEventShapes and a
// higher count there: more rows than the count do not compile. Names must be unique, because both
// lookups below stop at the first match and a second row would go unused.
struct EventShape {
  std::string_view event;
  ValueShape payload;
};

// Every event the pages receive (the shell's 16 and the onboarding page's `paste_finished`).
inline constexpr std::array<EventShape, 17> kEventShapes{{
    {"items_changed", object_of(kItemsChanged)},
    {"panel_shown", object_of(kPanelShown)},
    {"panel_will_hide", object_of(kPanelWillHide)},
    {"panel_hide_cancelled", object_of(kPanelHideCancelled)},
    {"panel_hidden", object_of(kPanelHidden)},
    {"settings_changed", object_of(kSettings)},
    {"settings_navigate", object_of(kSettingsPageRequest)},
    {"onboarding_phase_changed", or_null(one_of(kOnboardingPhases))},
    {"export_progress", object_of(kExportProgress)},
    {"sync_status", object_of(kSyncStatus)},
    {"pairing_changed", object_of(kPairingId)},
    {"update_status_changed", object_of(kUpdateStatus)},
    {"group_changed", object_of(kPeerState)},
    {"devices_changed", object_of(kDevicesChanged)},
    {"join_requests_changed", object_of(kJoinRequestsChanged)},
    {"nearby_hosts_changed", object_of(kNearbyHosts)},
    {"paste_finished", object_of(kPasteFinished)},
}};

}  // namespace zorvane::desktop::ipc::shapes

namespace zorvane::desktop::ipc {

// Whether the pages are sent an event of that name (and so it has a table).
[[nodiscard]] constexpr bool has_payload_shape(std::string_view event) noexcept {
  // A plain scan with exact comparison, so "Panel_shown" is not found. Being constexpr, it can
  // also check a name at compile time.
  for (const auto& e : shapes::kEventShapes)
    if (e.event == event) return true;
  return false;
}
// The table of an event's payload; null for a name the pages are never sent.
[[nodiscard]] inline const ValueShape* event_payload_shape(std::string_view event) noexcept {
  // The loop variable must stay a reference: the address returned points into kEventShapes, which
  // lives as long as the program, whereas the address of a copy would dangle. Callers neither free
  // it nor need to copy it.
  for (const auto& e : shapes::kEventShapes)
    if (e.event == event) return &e.payload;
  // Callers must test for this before reading the shape; has_payload_shape is false for exactly
  // the same names.
  return nullptr;
}

}  // namespace zorvane::desktop::ipc
