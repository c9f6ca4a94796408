// Checks the two dictionaries against the key lists and fixed texts the pages rely on, and the
// lookup and error-text rules.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  LOCALES, dictionaries, dictionaryParts, t, fill, settingsErrorKey, accountErrorKey, accountErrorText,
} from "../i18n.js";

// The keys of each source dictionary. "suffixErrChar" (the suffix editor's refusal of a character)
// belongs to the settings dictionary as well.
const DICTIONARY_KEYS = {
  panel: [
    "searchPlaceholder", "clearSearch", "categoryAll", "categoryText", "categoryLink", "categoryCode",
    "categoryImage", "categoryFile", "categoryFavorites", "categoryTabsLabel", "listboxLabel", "itemCount",
    "charCount", "hasRich", "richPlainPasteHint", "tagPinned", "unknownApp", "emptyPreview", "loadingPreview",
    "previewTruncated", "imageRowLabel", "imageRowNoSize", "imageDetailMeta", "imagePlainDisabledHint",
    "fileRowSingle", "fileRowMultiple", "fileDetailHeader", "fileDetailFolderTag", "filePlainPasteHint",
    "fileDetailMissing", "itemExpand", "itemCollapse", "mediaThumbOnly", "mediaThumbOnlyDetail",
    "mediaDownloading", "mediaDownloadingPercent", "mediaFailed", "mediaRetryRow", "mediaDownload",
    "mediaRetry", "mediaPasteWaiting", "mediaPasteWaitingPercent", "mediaPasteCancel", "fileCloudOnly",
    "fileCloudOnlyDetail", "fileFailedRow", "fileDownload", "fileTotalSize", "fileUploading",
    "fileUploadingPercent", "fileQuotaFull", "mediaCloudExpired", "fileOnPeers", "fileOnPeersDetail",
    "mediaPeersOffline", "fileDownloadErrUnavailablePeers", "downloadErrUnavailablePeers",
    "fileQuotaFullDetail", "fileRejectTooLarge", "fileRejectFiltered", "fileRejectTooMany",
    "fileRejectUnsupported", "fileRejectChanging", "fileRejectMissing", "fileRejectServer",
    "fileDetailOverLimit", "fileDetailOverServer", "fileDetailOverServerUnknown", "fileDetailObserved",
    "fileDetailExcluded", "fileDetailNotIncluded", "fileDetailNoSuffix", "fileDetailTooMany",
    "fileDetailUnsupported", "fileDetailChanging", "fileDetailServer", "filePasteWaiting",
    "filePasteWaitingPercent", "fileDownloadErrNetwork", "fileDownloadErrUnavailable",
    "fileDownloadErrIntegrity", "fileDownloadErrInProgress", "fileDownloadErrAuth", "fileDownloadErrOther",
    "downloadPasteLeft", "downloadErrTimeout", "downloadErrNetwork", "downloadErrUnavailable",
    "downloadErrIntegrity", "downloadErrDiskSpace", "downloadErrInProgress", "downloadErrAuth",
    "downloadErrOther", "justNow", "minutesAgo", "hoursAgo", "daysAgo", "dayToday", "dayYesterday",
    "scopeLabel", "typeLabel", "moreFilters", "moreFiltersActive", "sourceAppFrom", "deviceThis",
    "deviceUnknown", "itemDownload", "itemSaving", "saveOk", "saveErrMissing", "saveErrNoFolder",
    "saveErrDenied", "saveErrDiskFull", "saveErrFailed", "saveErrUnsupported", "saveErrPartial",
    "shortcutScope", "actionPaste", "actionPastePlain", "actionPin", "actionUnpin", "actionDelete",
    "rowActions", "toastDeleted", "toastUndo", "toastPasteFailed", "toastItemMissing", "pasteItemUnreadable", "pasteMediaMissing",
    "pasteBusy", "pasteCopiedOnly", "pasteCopiedOnlyAccessibility", "pasteCopiedOnlySecureInput",
    "pasteCopiedOnlyElevated", "pasteCopiedOnlyWindowClosed", "fileMissingSingle", "fileMissingMultiple",
    "dismissToast", "emptyAllTitle", "emptyFiltersTitle", "emptyFiltersDesc", "emptyFiltersClear",
    "emptyAllDesc", "emptyAllDescHotkey", "emptySearchTitle", "emptySearchDesc", "emptyCategoryTitle",
    "emptyCategoryDesc", "emptyFavoritesTitle", "emptyFavoritesDesc", "listLoadError", "listRetry",
    "panelPausedBanner", "panelResumeRecording", "panelPinTooltipOn", "panelPinTooltipOff",
    "panelSettingsButton", "syncTooltipIdleDevices", "syncTooltipIdle", "syncTooltipJustSynced",
    "syncTooltipJustSyncedNoCount", "syncTooltipJustSyncedItems", "syncTooltipSyncing", "syncTooltipOffline",
    "syncTooltipOfflinePending", "syncTooltipRevoked", "syncTooltipKeychain", "syncTooltipError",
    "syncTooltipPaused", "syncTooltipHostOffline", "shortcutMove", "shortcutPaste", "shortcutPlain",
    "shortcutQuick", "shortcutPin", "shortcutCategory", "shortcutSwitchArea", "previewRegion",
    "shortcutDelete", "shortcutClose", "shortcutClearSearch", "shortcutExpand", "shortcutCollapse",
    "shortcutUndo", "shortcutSettings", "shortcutMore", "shortcutMoreTitle", "filterType", "filterSourceApp",
    "filterDevice", "filterTime", "filterNone", "filterToday", "filterLast7", "filterLast30", "filterCustom",
    "filterFrom", "filterTo", "filterApply", "filterChipsLabel", "filterRemove", "filterRange", "filterSince",
    "filterUntil", "editPaste", "editPasteLabel", "editPasteSubmit", "editPasteCancel", "editStripTracking",
    "editUpper", "editLower", "editTrim", "editPasteHint", "ignoreApp", "appIgnored",
  ],
  settings: [
    "settingsTitle", "settingsNavLabel", "navGeneral", "navShortcuts", "navClipboard", "navPrivacy",
    "navSync", "navAbout", "modeLocalTitle", "modeLocalDesc", "modeCloudTitle", "modeLanTitle",
    "serverPageTitle", "serverOptionOfficial", "serverOptionOfficialHint", "serverOptionManual", "serverDone",
    "serverLine", "lanListenFailedTitle", "lanListenHelpMac", "lanListenHelpWin", "lanListenHelpLinux",
    "settingsLoadError", "settingsRetry", "settingsSaving", "settingsSaved", "settingsSaveError",
    "settingsHotkeyLabel", "settingsHotkeyHint", "settingsHotkeyHintMac", "settingsHotkeyCapture",
    "settingsHotkeyCancel", "settingsHotkeyListening", "settingsHotkeyHintIme",
    "settingsHotkeyHintUnsupported", "settingsHotkeyHintNeedPrimaryModifier",
    "settingsHotkeyHintNeedPrimaryModifierMac", "settingsHotkeyHintNeedPrimaryModifierLinux", "hotkeySuggest",
    "settingsLaunchAtLoginLabel", "settingsLaunchAtLoginHint", "settingsCollapseAfterPasteLabel",
    "settingsCollapseAfterPasteHint", "settingsCollapseOnBlurLabel", "settingsCollapseOnBlurHint",
    "settingsErrorInvalidHotkey", "settingsErrorHotkeyRegisterFailed", "settingsErrorAutostartFailed",
    "settingsErrorHistoryDamaged",
    "hotkeyErrorBannerTitle", "hotkeyErrorBannerBody", "shortcutsGlobalTitle", "shortcutsGlobalHint",
    "systemShortcutWaylandHint", "systemShortcutAdd", "systemShortcutAdded", "systemShortcutStale",
    "systemShortcutUpdate", "systemShortcutRemove", "systemShortcutConflict", "systemShortcutFailed",
    "systemShortcutManual", "shortcutsOpenFavoritesLabel", "shortcutsOpenFavoritesHint",
    "shortcutsTogglePauseLabel", "shortcutsTogglePauseHint", "shortcutsNotSet", "shortcutsClear",
    "shortcutsInUse", "shortcutsTaken", "shortcutsInactive", "shortcutsSaveFailed", "shortcutsPanelTitle",
    "shortcutsPanelHint", "shortcutQuickPlain", "shortcutMovePage", "shortcutFirstLast", "shortcutCategoryPrev",
    "shortcutToggleDetail", "settingsRecordLabel", "settingsRecordTextLabel", "settingsRecordTextHint",
    "settingsRecordImagesLabel", "settingsRecordImagesHint", "autoClipboardLabel", "autoClipboardHint",
    "mediaSectionTitle", "syncImagesLabel", "syncImagesHint", "syncImagesHintPeer", "autoDownloadLabel",
    "autoDownloadHint", "autoDownloadOff", "autoDownloadMb", "syncFilesLabel", "syncFilesHint",
    "syncFilesHintPeer", "syncFilesNeedRecord", "fileMaxLabel", "fileMaxHint", "fileMaxServer",
    "fileFilterLabel", "fileFilterExclude", "fileFilterInclude", "fileFilterNote", "fileFilterEmptyInclude",
    "suffixInputLabel", "suffixInputPlaceholder", "suffixRemove", "suffixNone", "suffixLastOnly",
    "suffixErrLong", "suffixErrEmpty", "suffixErrFull", "suffixQuickAdd", "suffixGroupDocs",
    "suffixGroupImages", "suffixGroupArchives", "suffixGroupInstallers", "suffixGroupMedia", "quotaFullTitle",
    "quotaFullBody", "quotaUsed", "quotaUsedOnly", "settingsRecordFilesLabel", "settingsRecordFilesHint",
    "settingsPausedLabel", "settingsPausedHint", "settingsMaxItemsLabel", "settingsMaxItemsHint",
    "historyLimit1k", "historyLimit10k", "historyLimit50k", "historyLimitUnlimited", "historyLimitCustom",
    "clearHistoryLabel", "clearHistoryButton", "clearHistoryHint", "clearHistoryConfirmTitle",
    "clearHistoryConfirmBody", "clearHistoryConfirm", "clearHistoryDone", "clearHistoryNothing",
    "clearHistoryFailedDamaged", "clearHistoryFailedRetry", "clearHistoryFailedPartial",
    "deleteScopeLabel", "deleteScopeHint", "deleteScopeEverywhere", "deleteScopeThisDevice",
    "clearHistoryHintPeer", "clearHistoryConfirmTitlePeer", "clearHistoryConfirmBodyPeer",
    "clearHistoryThisDevice", "clearHistoryEverywhere", "exportHistoryLabel", "exportHistoryHint",
    "exportHistoryButton", "exportHistoryConfirmTitle", "exportHistoryConfirmBody",
    "exportHistoryIncludeFiles", "exportHistoryConfirm", "exportHistoryRunning", "exportHistoryCancel",
    "exportHistoryDone", "exportHistoryDoneUnreadable", "exportHistoryCancelled", "exportHistoryFailed", "exportHistoryErrNoFolder",
    "exportHistoryErrDenied", "exportHistoryErrDiskFull", "settingsBlacklistLabel", "settingsBlacklistHint",
    "settingsBlacklistPlaceholder", "settingsBlacklistPlaceholderLinux", "settingsBlacklistAdd",
    "settingsBlacklistEmpty", "settingsBlacklistAddLabel", "privacyUnknownSourceNote",
    "privacyUnknownSourceLabel", "privacyUnknownSourceHint", "settingsBlacklistExists", "privacyAppsEmpty",
    "privacyAppCount", "privacyAppsLoadFailed", "privacyAppNotFound", "privacyAppNotFoundLinux",
    "privacyAppResolving", "aboutVersion", "aboutOpenLogs", "aboutOpenData", "updateSectionTitle",
    "updateNotChecked", "updateNoneFound", "updateChecking", "updateDownloading", "updateReady",
    "updateFailed", "updateCheckFailed", "updateCheckFailedDetail", "updateCheck", "updateRestart",
    "updateRestarting", "updateLastChecked", "updateNotesLabel", "updateChannelLabel", "updateChannelStable",
    "updateChannelBeta", "updateChannelHint", "updateChannelHeld", "updateAutoLabel", "updateAutoHint",
    "updateUnsupported_development_build", "updateUnsupported_portable_windows",
    "updateUnsupported_move_to_applications", "updateUnsupported_unsupported_platform",
    "updateErr_no_update_ready", "updateErr_app_closing", "updateErr_panel_visible",
    "updateErr_paste_in_progress", "updateErr_capture_queue_busy", "updateErr_failed",
    "updateErr_verification", "syncLocalDesc", "syncEnableButton", "syncEnableHint", "syncJoinButton",
    "syncJoinHint", "syncRecoveryLink", "syncCustomServer", "syncEnabledNext", "peerLocalDesc",
    "peerEnabledNext", "peerHostNote", "peerStatusLine", "peerStatusLineHost", "peerStateConnected",
    "peerStateNoPeers", "peerNoPeersHint", "peerStateNetDenied", "peerStateListenFailed",
    "peerStateLoadFailed", "peerRemovedBody", "peerConflictTitle", "peerConflictBody", "peerMovedTitle",
    "peerMovedBody", "peerNetDeniedTitle", "peerNetDeniedBody", "peerOpenSettingsFailed",
    "peerListenFailedTitle", "peerListenRetryFailed", "peerJoinHint", "peerRejoinNote", "peerJoinInputLabel",
    "peerShowCode", "peerShowCodeHint", "peerPairingUnreachable", "peerCodeEmptyHint", "peerAddHint",
    "peerDeviceAddedUnnamed", "peerJoinedGroup", "peerJoinedGroupUnnamed", "peerJoinedCheck",
    "peerJoinedDismiss", "peerDeviceMismatch", "peerDevicesLoadFailed", "peerMakeHost", "peerMakeHostHint",
    "peerMakeHostBusy", "peerMakeHostNeedsHost", "peerHandoverPending", "peerRebuild", "peerRebuildHint",
    "peerRebuildTitle", "peerRebuildBody", "peerLeaveHostExtra", "peerLeaveHostHow", "peerLeaveShowDevices",
    "joinNearbyHint", "joinNearbyListLabel", "joinNearbySearching", "joinNearbyEmpty", "joinNearbyEmptyHint",
    "joinNearbyHostOffline", "joinNearbyHostOfflineOne", "joinNearbyHostOfflineHint", "joinUseCode",
    "joinNoDevice", "joinBackToNearby", "joinWaitingTitle", "joinWaitingHint", "joinWaitingUnreachable",
    "joinVerifyLabel", "joinRejected", "joinExpired", "joinNetwork", "joinRetry", "joinChooseOther",
    "joinRequestTitle", "joinRequestHint", "joinRequestAllow", "joinRequestReject", "joinRequestLeft",
    "joinRequestGone", "joinAdmitting", "joinStatusReadFailed", "joinRecheck", "joinCancelFailed",
    "joinNearbyScanFailed", "joinRequestExpired", "joinRequestsLabel", "syncSummaryOff", "syncSummaryDevices",
    "syncSummaryPending", "syncSummaryOpen", "privacyBuiltinLabel", "privacyBuiltinHint", "pairingJoinTitle",
    "pairingAdd", "pairingRepairTitle", "pairingJoinHint", "pairingJoinPasteHint", "pairingCodeNeedsHost",
    "pairingAddHint", "pairingOfferLoading", "pairingOfferExpired", "pairingQr", "pairingQrTooLong",
    "pairingCopyLink", "pairingLinkCopied", "pairingCodeCopied", "pairingLinkCopyFailed", "pairingCountdown",
    "pairingCountdownMinutes", "pairingCountdownLast", "pairingInputLabel", "pairingInputSubmit",
    "pairingInputInvalid", "pairingServerChanged", "pairingRevokedAccountChange", "pairingServerUnreachable",
    "pairingServerUnreachableAt", "pairingJoining", "pairingJoined", "pairingWaitingNewDevice",
    "pairingNewDeviceSlow", "pairingFailedExpired", "pairingFailedCancelled", "pairingFailedNotJoined",
    "pairingFailedNotJoinedHere", "pairingFailedNotJoinedShowAgain", "pairingFailedNotConfirmed",
    "deviceLimitReached", "peerErrNotHost", "peerErrHostNotConnected", "pairingFailedUsed",
    "pairingFailedServer", "pairingFailedNetwork", "wizardDone", "recoveryJoinHint", "pairingJoinButton",
    "wizardServerTest", "wizardServerChecking", "wizardServerOk", "accountServerLabel",
    "accountServerPlaceholder", "accountHttpWarningTitle", "accountHttpWarningBody", "recoverCodeLabel",
    "recoverCodePlaceholder", "recoveryGenerate", "recoveryGenerateHint", "recoveryGenerateFailed",
    "recoveryModalTitle", "recoveryModalBody", "recoveryCopy", "recoveryCopied", "recoveryCopyFailed",
    "recoverySave", "recoverySaveFailed", "syncDetails", "accountIdLabel", "accountServerRow",
    "syncStateSyncing", "syncStateIdle", "syncStateOffline", "syncStateRevoked", "syncStateKeychain",
    "syncStatePaused", "syncPausedTitle", "syncPausedBody", "cloudFullTitle", "cloudFullBody",
    "syncProblemForbidden", "syncProblemRateLimited", "syncProblemServerError", "syncProblemRejected",
    "syncProblemBadResponse", "syncProblemCredentialMissing", "syncProblemOther", "usageTitle",
    "usageDevices", "usageDevicesNoLimit", "usageSpace", "usageSpaceNoLimit", "usageRetention",
    "devicePaused", "syncStateError", "syncPending", "syncNow", "syncNowRunning", "syncRejoin",
    "syncRevokedBanner", "syncRevokedBody", "syncKeychainBanner", "syncKeychainBody", "syncErrorBanner",
    "syncStartFailed", "syncErrorHint", "devicesTitle", "devicesLoading", "devicesEmpty",
    "devicesRefreshFailed", "deviceThis", "deviceHost", "deviceOnline", "devicePending", "devicePendingLeft",
    "devicePendingRevoke", "devicePendingShow", "devicePendingHide", "deviceAdding", "deviceAddingUnnamed",
    "deviceAdded", "devicesRemoveOthers", "devicesRemoveOthersTitle", "devicesRemoveOthersBody",
    "devicesRemoveOthersPartial", "deviceLastSeen", "deviceNeverSeen", "deviceRemove", "deviceRemoveTitle",
    "deviceRemoveConfirm", "deviceRename", "deviceRenameSave", "deviceRenameLabel", "signOut", "signOutHint",
    "signOutTitle", "signOutBody", "signOutBodyPending", "confirm", "cancel", "accountErr_unauthorized",
    "accountErr_rate_limited", "accountErr_rate_limited_after", "accountErr_too_large",
    "accountErr_bad_request", "accountErr_conflict", "accountErr_forbidden", "accountErr_network",
    "accountErr_server", "accountErr_invalid_server_url", "accountErr_http_not_allowed",
    "accountErr_already_logged_in", "accountErr_not_logged_in", "accountErr_secret", "accountErr_crypto",
    "accountErr_local", "accountErr_internal",
  ],
  onboarding: [
    "onbSkipGuide", "onbProgress", "onbNext", "onbWelcomeTitle", "onbWelcomeBody", "onbStart",
    "onbSkipAndUse", "onbSetupTitle", "onbSetupBody", "onbSetupHistory", "onbLaunchAtLogin", "onbCopyTitle",
    "onbCopyBody", "onbPracticeSentence", "onbHistoryLabel", "onbHistorySample1", "onbHistorySample2",
    "onbHistorySample3", "onbSaved", "onbSavedBody", "onbImageItem", "onbCopyHint", "onbPermTitleAx",
    "onbPermBodyAx", "onbPermSkipAx", "onbPermTitlePb", "onbPermBodyPb", "onbPermTitleBoth",
    "onbPermBodyBoth", "onbPermSkipPb", "onbPermDoneTitle", "onbPermDoneBody", "onbPbBlockedOnCopy",
    "onbPbContinue", "onbSummonTitle", "onbSummonBody", "onbFieldPlaceholder", "onbFieldLabel",
    "onbHotkeyTaken", "onbHotkeySwitch", "onbHotkeyOwn", "onbNoReaction", "onbHelpTaken",
    "onbSummonShortcutHint", "onbSummoned", "onbPasteTitle", "onbPasteBody", "onbPasteManualBody",
    "onbPasteClosed", "onbPasteRetry", "onbPasteDoneTitle", "onbPasteDoneBody", "onbPasteDoneManualBody",
    "onbDoneTitle", "onbDoneBody", "onbKeyOpen", "onbKeyPaste", "onbKeyPlain", "onbTypeToSearch",
    "onbSyncLink", "onbFinish", "onbCoach", "onbCoachCopy", "settingsOnboardingLabel",
    "settingsOnboardingHint", "settingsOnboardingRestart",
  ],
  permissions: [
    "navPermissions", "permPageIntro", "permLoading", "permLoadError", "permSectionRequired",
    "permSectionOptional", "permGeneralLink", "permStateGranted", "permStateDenied", "permStateUnknown",
    "permStateRestart", "permStateStale", "permOpenSettings", "permViewInSettings", "permRelaunch",
    "permRelaunchHint", "permHowTo", "permNew", "permOpenFailed", "permRelaunchErr_app_closing",
    "permRelaunchErr_account_operation_timeout", "permRelaunchErr_paste_in_progress",
    "permRelaunchErr_failed", "permAxName", "permAxPurpose", "permAxStep1", "permAxStep2", "permAxStep3",
    "permAxStale", "permPbName", "permPbPurpose", "permPbStep1", "permPbStep2", "permPbStep3", "permPbStep4",
    "permPbNotLimited", "permPbAsk", "permPbDeny", "permBgName", "permBgPurpose", "permBgStep1",
    "permBgStep2", "permBgStep3", "permBgApproval", "permBgOpen", "permNotifName", "permNotifPurpose",
    "permNotifStep1", "permNotifStep2", "permNotifStep3", "permNotifTest", "permNotifSent", "permNotifFailed",
    "permLanName", "permLanPurpose", "permLanStep1", "permLanStep2", "permLanStep3", "permLanTest",
    "permLanOk", "permLanFail", "permFilesName", "permFilesPurpose", "permFilesStep1", "permFilesStep2",
    "permFilesStep3", "permFilesDenied", "permSchematicLabel", "permSchematicPrivacy", "permSchematicGeneral",
    "permSchematicPbSection", "permSchematicLogin", "permSchematicAsk", "permSchematicDeny",
    "permSchematicAllow", "panelPermAx", "panelPermPb", "panelPermAction", "panelPermLater",
  ],
};

const FIXED_ENGLISH = [
  ["searchPlaceholder", "Search…"],
  ["itemCount", "{total} items"],
  ["charCount", "{count} chars"],
  ["previewTruncated", "Long item — showing first {limit} of {total} chars"],
  ["fileRowSingle", "{name}"],
  ["fileRowMultiple", "{name} and {more} more"],
  ["imageRowLabel", "Image {width}×{height}"],
  ["toastDeleted", "Deleted"],
  ["toastUndo", "Undo"],
  ["toastPasteFailed", "Paste failed, please try again"],
  ["toastItemMissing", "This item no longer exists"],
  ["pasteItemUnreadable", "This item can't be read from the history, so it can't be pasted. Trying again won't help."],
  ["pasteMediaMissing", "The image file is missing and cannot be pasted"],
  ["pasteBusy", "Another paste is in progress, try again in a moment"],
  ["pasteCopiedOnly", "Copied, paste manually"],
  ["pasteCopiedOnlyAccessibility", "Copied — grant Accessibility to auto-paste"],
  ["pasteCopiedOnlySecureInput", "Copied — this app blocks auto-paste, paste manually"],
  ["pasteCopiedOnlyElevated", "Copied — target window is elevated, paste manually"],
  ["pasteCopiedOnlyWindowClosed", "Copied — previous window closed, paste manually"],
  ["fileMissingSingle", "Cannot paste — “{name}” no longer exists. Clipboard unchanged."],
  ["fileMissingMultiple", "Cannot paste — “{name}” and {more} more no longer exist. Clipboard unchanged."],
  ["imagePlainDisabledHint", "Plain-text paste is not available for images"],
  ["downloadPasteLeft", "You switched windows, so nothing was pasted"],
  ["downloadErrTimeout", "Still downloading, so nothing was pasted. Paste again when it's done."],
  ["downloadErrNetwork", "Can't reach the server for the original. Paste again when you're online."],
  ["downloadErrUnavailable", "The original is no longer in the cloud. Copy it again on the device it came from."],
  ["downloadErrUnavailablePeers", "The original is no longer on any other device. Copy it again on the device it came from."],
  ["downloadErrIntegrity", "The original is damaged, so nothing was pasted. Copy it again on the device it came from."],
  ["downloadErrDiskSpace", "Not enough disk space. Free up space, then paste again."],
  ["downloadErrInProgress", "This image is already downloading. Paste again when it's done."],
  ["downloadErrAuth", "Sync isn't running, so the original can't be fetched. Check the Sync page in Settings."],
  ["downloadErrOther", "Couldn't download the original. Try pasting again."],
  ["fileDownloadErrNetwork", "Can't reach the server for the files. Paste again when you're online."],
  ["fileDownloadErrUnavailable", "The files are no longer in the cloud. Copy them again on the device they came from."],
  ["fileDownloadErrUnavailablePeers", "The files are no longer on any other device. Copy them again on the device they came from."],
  ["fileDownloadErrIntegrity", "The files are damaged, so nothing was pasted. Copy them again on the device they came from."],
  ["fileDownloadErrInProgress", "These files are already downloading. Paste again when they're done."],
  ["fileDownloadErrAuth", "Sync isn't running, so the files can't be fetched. Check the Sync page in Settings."],
  ["fileDownloadErrOther", "Couldn't download the files. Try pasting again."],
  ["mediaPeersOffline", "On another device; it can be downloaded once that device is online"],
  ["saveOk", "Saved to Downloads"],
  ["saveErrMissing", "The original isn't on this device, so nothing was saved."],
  ["saveErrNoFolder", "Couldn't find the Downloads folder, so nothing was saved."],
  ["saveErrDenied", "Zorvane isn't allowed to write to Downloads, so nothing was saved. Allow it in System Settings."],
  ["saveErrDiskFull", "The disk is full, so nothing was saved."],
  ["saveErrFailed", "Couldn't save. No partial file was left behind."],
  ["saveErrUnsupported", "It has links or special files, or a folder that contains Downloads, so nothing was saved."],
  ["saveErrPartial", "Only part of it was saved; what was saved stays in Downloads, the rest was not."],
  ["listLoadError", "Could not load the history"],
  ["emptySearchTitle", "No results for “{query}”"],
  ["emptyAllDescHotkey", "Copy anything, then press {hotkey} to find it here"],
  ["appIgnored", "Content from {app} won't be recorded anymore"],
  ["ignoreApp", "Stop recording this app"],
  ["panelPausedBanner", "Recording paused"],
  ["syncTooltipOfflinePending", "Offline — {count} pending, will sync when reconnected"],
  ["syncTooltipRevoked", "This device was removed — click to join again"],
  ["syncTooltipKeychain", "Needs to join again — click for details"],
  ["justNow", "Just now"],
  ["minutesAgo", "{n}m ago"],
  ["hoursAgo", "{n}h ago"],
  ["daysAgo", "{n}d ago"],
  ["filterRange", "{from} – {to}"],
  ["filterRemove", "Remove filter: {label}"],
  ["settingsSaveError", "Setting not saved and was put back. Try changing it again."],
  ["settingsLoadError", "Failed to load settings"],
  ["settingsErrorInvalidHotkey", "Invalid shortcut: {detail}"],
  ["settingsErrorHotkeyRegisterFailed", "Shortcut {detail} is in use. Choose another."],
  ["settingsErrorAutostartFailed", "Launch at login wasn't changed. Try switching it again."],
  ["accountErr_unauthorized", "Verification failed. Check your input and try again."],
  ["accountErr_rate_limited", "Too many attempts, try again later"],
  ["accountErr_rate_limited_after", "Too many attempts, try again in {seconds} s"],
  ["accountErr_too_large", "This is larger than the server allows. Try something smaller, or ask the server's admin to raise the limit."],
  ["accountErr_bad_request", "Invalid input format, please check and try again"],
  ["accountErr_conflict", "The device state changed. Try again."],
  ["accountErr_forbidden", "This server doesn't allow turning on new sync. Use another server, or contact the server's admin."],
  ["accountErr_network", "Cannot reach the server. Check the address and your network"],
  ["accountErr_server", "The server had a problem, try again later"],
  ["accountErr_already_logged_in", "Sync is already enabled. Leave sync first."],
  ["accountErr_not_logged_in", "Sync isn't on for this device. Turn it on in the Sync page in Settings."],
  ["accountErr_secret", "Can't access the system key storage. Restart Zorvane and try again."],
  ["accountErr_crypto", "Encryption failed. Restart Zorvane and try again."],
  ["accountErr_local", "Couldn't read or write local data. Restart Zorvane and try again."],
  ["accountErr_internal", "Something went wrong. Try again."],
  ["pairingServerChanged", "This device’s sync state just changed. Try again."],
  ["deviceLimitReached", "This account has reached its device limit. Remove a device from the list first, then add the new one."],
  ["lanListenFailedTitle", "This computer couldn't start hosting"],
  ["peerErrNotHost", "Only the host can add or remove devices. Do this on the host."],
  ["peerErrHostNotConnected", "The host can only be changed while it is online. Try again once the host is back."],
  ["pairingFailedExpired", "The pairing code expired."],
  ["pairingFailedCancelled", "Pairing was cancelled."],
  ["pairingFailedNotJoined", "Couldn’t join. Show a new code on the other device and try again."],
  ["pairingFailedUsed", "This pairing code has already been used."],
  ["pairingFailedServer", "This pairing could not be found. The code may have expired, or the devices use different servers."],
  ["updateErr_no_update_ready", "No update is ready to install. Check again."],
  ["updateErr_app_closing", "Zorvane is quitting."],
  ["updateErr_panel_visible", "Hide the panel before restarting to update."],
  ["updateErr_paste_in_progress", "Try again once the paste is complete."],
  ["updateErr_capture_queue_busy", "Try again once clipboard capture is complete."],
  ["updateErr_failed", "Could not install the update"],
  ["updateErr_verification", "Update signature verification failed. Quit and reopen Zorvane, then try again."],
  ["clearHistoryConfirmTitle", "Clear local clipboard history?"],
  ["clearHistoryConfirmBody", "All non-favorite items on this computer will be removed. This cannot be undone. Other devices are not affected."],
  ["exportHistoryConfirmBody", "The exported file is not encrypted. Anyone who can open it can read its contents."],
  ["deviceRemoveConfirm", "Removing “{name}” stops sync on that device. Content it already received cannot be taken back."],
  ["onbPasteRetry", "Paste failed. Press {hotkey} and select the item again."],
  ["onbHotkeyTaken", "This shortcut is in use. Choose another."],
  ["onbCoach", "Pick it, press ↵"],
  ["onbCoachCopy", "Pick it, press ↵ to copy"],
  ["permLoadError", "Couldn’t read permission status. Try again."],
  ["panelPermAx", "Can't auto-paste: Accessibility is off"],
  ["panelPermAction", "Turn on"],
  ["panelPermLater", "Later"],
];
DICTIONARY_KEYS.settings.push("suffixErrChar");

// Placeholder names that texts may use.
const PLACEHOLDER_NAMES = new Set([
  "app", "category", "count", "days", "detail", "done", "error", "from", "height", "holder", "hotkey", "input",
  "key", "label", "limit", "max", "mb", "more", "n", "name", "names", "ok", "percent", "query", "quota",
  "reason", "seconds", "server", "size", "suffix", "time", "to", "total", "used", "version", "width",
]);

// The two texts whose languages count files differently.
const PLACEHOLDER_EXCEPTIONS = {
  fileRowMultiple: { en: ["more", "name"], "zh-CN": ["count", "name"] },
  fileMissingMultiple: { en: ["more", "name"], "zh-CN": ["count", "name"] },
};

const placeholders = (text) => [...new Set([...text.matchAll(/\{([A-Za-z]+)\}/g)].map((m) => m[1]))].sort();

test("each source dictionary has exactly its keys in both languages", () => {
  for (const locale of LOCALES) {
    for (const [name, keys] of Object.entries(DICTIONARY_KEYS)) {
      assert.deepEqual(Object.keys(dictionaryParts[locale][name]).sort(), [...keys].sort(), `${locale} ${name}`);
    }
  }
  assert.deepEqual(Object.keys(dictionaries.en).sort(), Object.keys(dictionaries["zh-CN"]).sort());
});

test("the only key in two dictionaries is deviceThis, with the same text in both", () => {
  const seen = new Map();
  for (const [name, keys] of Object.entries(DICTIONARY_KEYS)) {
    for (const key of keys) seen.set(key, [...(seen.get(key) ?? []), name]);
  }
  const repeated = [...seen].filter(([, where]) => where.length > 1).map(([key]) => key);
  assert.deepEqual(repeated, ["deviceThis"]);
  for (const locale of LOCALES) {
    assert.equal(dictionaryParts[locale].panel.deviceThis, dictionaryParts[locale].settings.deviceThis);
  }
  assert.equal(dictionaries.en.deviceThis, "This device");
});

test("every fixed English text is used verbatim", () => {
  for (const [key, text] of FIXED_ENGLISH) assert.equal(dictionaries.en[key], text, key);
});

test("both languages use the same known placeholders, but for the two file counts", () => {
  for (const key of Object.keys(dictionaries.en)) {
    const en = placeholders(dictionaries.en[key]);
    const zh = placeholders(dictionaries["zh-CN"][key]);
    for (const name of [...en, ...zh]) assert.ok(PLACEHOLDER_NAMES.has(name), `${key}: {${name}}`);
    if (PLACEHOLDER_EXCEPTIONS[key]) {
      assert.deepEqual(en, PLACEHOLDER_EXCEPTIONS[key].en, key);
      assert.deepEqual(zh, PLACEHOLDER_EXCEPTIONS[key]["zh-CN"], key);
    } else {
      assert.deepEqual(zh, en, key);
    }
  }
});

test("no text is empty or holds a broken placeholder", () => {
  for (const locale of LOCALES) {
    for (const [key, text] of Object.entries(dictionaries[locale])) {
      assert.ok(typeof text === "string" && text.trim() !== "", `${locale} ${key}`);
      assert.doesNotMatch(text.replace(/\{[A-Za-z]+\}/g, ""), /[{}]/, `${locale} ${key}`);
    }
  }
});

test("lookup", async (tt) => {
  const cases = [
    ["English file count says the further files", "en", "fileMissingMultiple", { name: "a.txt", count: 3, more: 2 },
      "Cannot paste — “a.txt” and 2 more no longer exist. Clipboard unchanged."],
    ["Chinese file count says all files", "zh-CN", "fileMissingMultiple", { name: "a.txt", count: 3, more: 2 },
      "无法粘贴，“a.txt”等 3 个文件已不存在，剪贴板未改动"],
    ["any other locale gets the Chinese text", "fr", "toastDeleted", undefined, "已删除"],
    ["an empty locale gets the Chinese text", "", "toastDeleted", undefined, "已删除"],
    ["a value for an absent placeholder changes nothing", "en", "toastDeleted", { count: 4 }, "Deleted"],
    ["a placeholder without a value stays", "en", "filterRange", { from: "May 1" }, "May 1 – {to}"],
    ["a value that looks like a placeholder is shown as it is", "en", "fileRowMultiple", { name: "{more}", more: 1 },
      "{more} and 1 more"],
    ["numbers are shown in their text form", "en", "itemCount", { total: 0 }, "0 items"],
    ["one item is counted in the singular in English", "en", "itemCount", { total: 1 }, "1 item"],
    ["the count given as text is counted the same", "en", "itemCount", { total: "1" }, "1 item"],
    ["more than one item is counted in the plural", "en", "itemCount", { total: "1,001" }, "1,001 items"],
    ["Chinese has one form for every count", "zh-CN", "itemCount", { total: 1 }, "1 条"],
    ["one copy from an app is counted in the singular in English", "en", "privacyAppCount", { count: 1 }, "1 copy"],
    ["more copies from an app are counted in the plural", "en", "privacyAppCount", { count: 12 }, "12 copies"],
    ["Chinese counts one copy as every other", "zh-CN", "privacyAppCount", { count: 1 }, "1 次复制"],
    ["one character is counted in the singular in English", "en", "charCount", { count: "1" }, "1 char"],
    ["more characters are counted in the plural", "en", "charCount", { count: "60,000" }, "60,000 chars"],
    ["Chinese counts one character as every other", "zh-CN", "charCount", { count: "1" }, "1 个字符"],
    ["an unknown key comes back as itself, with no other language tried", "en", "noSuchKey", undefined, "noSuchKey"],
  ];
  for (const [name, locale, key, values, want] of cases) {
    await tt.test(name, () => assert.equal(t(locale, key, values), want));
  }
});

test("a placeholder repeated in a text is replaced everywhere", () => {
  // No shipped text repeats one, so the fill step that the lookup uses is checked on its own.
  assert.equal(fill("{n} of {n}, {m}", { n: 2 }), "2 of 2, {m}");
});

test("settings save errors", async (tt) => {
  const cases = [
    ["invalid hotkey, detail trimmed", "INVALID_HOTKEY:  Ctrl+Q ", "settingsErrorInvalidHotkey", "Ctrl+Q"],
    ["hotkey in use", "HOTKEY_REGISTER_FAILED: Alt+`", "settingsErrorHotkeyRegisterFailed", "Alt+`"],
    ["autostart", "AUTOSTART_FAILED: no session bus", "settingsErrorAutostartFailed", "no session bus"],
    ["prefix without colon is not one of them", "INVALID_HOTKEY Ctrl", "settingsSaveError", ""],
    ["prefix in the middle is not one of them", "error: INVALID_HOTKEY: x", "settingsSaveError", ""],
    ["any other text", "local database error: disk I/O error", "settingsSaveError", ""],
    ["a command error object", { code: "internal", message: "x" }, "settingsSaveError", ""],
  ];
  for (const [name, error, key, detail] of cases) {
    await tt.test(name, () => assert.deepEqual(settingsErrorKey(error), { key, detail }));
  }
  assert.equal(t("en", settingsErrorKey("INVALID_HOTKEY:  Ctrl+Q ").key, { detail: "Ctrl+Q" }), "Invalid shortcut: Ctrl+Q");
});

test("account errors", async (tt) => {
  const cases = [
    ["rate limited with a wait", { code: "rate_limited", retryAfter: 30 }, "Too many attempts, try again in 30 s"],
    ["rate limited without a wait", { code: "rate_limited", retryAfter: 0 }, "Too many attempts, try again later"],
    ["rate limited with a broken wait", { code: "rate_limited", retryAfter: "soon" }, "Too many attempts, try again later"],
    ["account read", { code: "account_read" }, "Failed to load settings"],
    ["mismatch reads as not joined", { code: "mismatch" }, "Couldn’t join. Show a new code on the other device and try again."],
    ["unknown code", { code: "teapot" }, "Something went wrong. Try again."],
    ["no error object", null, "Something went wrong. Try again."],
  ];
  for (const [name, error, want] of cases) {
    await tt.test(name, () => assert.equal(accountErrorText("en", error), want));
  }
});

test("every account error code leads to an existing text", () => {
  const codes = ["unauthorized", "rate_limited", "too_large", "bad_request", "conflict", "forbidden", "network",
    "server", "invalid_server_url", "http_not_allowed", "already_logged_in", "not_logged_in", "secret", "crypto",
    "local", "account_read", "app_closing", "pairing_server_changed", "device_limit_reached", "lan_listen_failed",
    "not_host", "host_not_connected", "expired", "cancelled", "rejected", "code_used", "wrong_server", "mismatch",
    "internal"];
  for (const code of codes) {
    const { key } = accountErrorKey({ code });
    assert.ok(key in dictionaries.en, code);
    assert.ok(code === "internal" || key !== "accountErr_internal", `${code} falls through to internal`);
  }
});
