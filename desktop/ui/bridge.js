// The pages' only way to the program: named commands out, named events in.
// Nothing here touches WebKit; the default functions come from ./shell.js, loaded on first use so
// that the same module runs under Node's test runner with fakes handed to the constructor.

const COMMAND_NAMES = [
  "query", "pinned_rows", "get_payload", "paste", "set_pinned", "remove", "schedule_delete",
  "cancel_delete", "commit_pending_deletes", "hide_panel", "get_panel_state", "set_panel_pinned",
  "open_settings", "restart_onboarding", "close_onboarding", "get_onboarding_phase",
  "set_onboarding_phase", "get_hotkey_status", "pending_settings_page", "ack_settings_page",
  "get_settings", "set_settings", "get_accessibility_status", "request_accessibility_permission",
  "permissions_status", "set_permissions_polling", "open_permission_settings", "relaunch_app",
  "send_test_notification", "snooze_permission", "mark_permissions_seen", "get_hotkey_error",
  "probe_hotkey", "extra_hotkeys", "set_extra_hotkey", "get_locale", "account_info", "sync_status",
  "enable_sync", "pairing_show", "pairing_inspect", "server_inspect", "pairing_enter",
  "pairing_status", "pairing_confirm", "pairing_cancel", "pairing_device_limit_reached",
  "recovery_code_generate", "join_with_recovery_code", "logout", "list_devices", "account_usage",
  "remove_device", "sync_now", "copy_recovery_code", "clear_history", "list_source_apps",
  "builtin_excluded_apps", "system_shortcut_status", "register_system_shortcut",
  "unregister_system_shortcut", "app_icon", "resolve_app", "open_logs_dir", "open_data_dir",
  "app_version", "server_info", "rename_device", "media_states", "download_original",
  "save_to_downloads", "filter_apps", "filter_devices", "export_history", "cancel_export",
  "cancel_download", "media_usage", "media_limits", "peer_state", "peer_enable_sync",
  "peer_leave_sync", "peer_pairing_show", "peer_pairing_enter", "peer_pairing_status",
  "peer_pairing_cancel", "peer_join_scan_start", "peer_join_scan_stop", "peer_join_request",
  "peer_join_requests", "peer_join_respond", "peer_list_devices", "peer_remove_device",
  "peer_make_this_device_host", "peer_retry_listen", "peer_rebuild_group", "peer_delete_items",
  "peer_clear_history", "update_status", "check_for_updates", "restart_to_update",
];

const PAGE_NAME_EXCEPTIONS = {
  get_accessibility_status: "accessibilityStatus",
  request_accessibility_permission: "openAccessibilitySettings",
  system_shortcut_status: "systemShortcut",
};

const camel = (name) => name.replace(/_([a-z])/g, (_, c) => c.toUpperCase());

/** Page-side name to command name, one entry per command of the set. */
export const COMMANDS = Object.freeze(Object.fromEntries(
  COMMAND_NAMES.map((name) => [PAGE_NAME_EXCEPTIONS[name] ?? camel(name), name])));

/** Events the pages listen to through their own window; every other one is application-wide. */
export const WINDOW_EVENTS = Object.freeze([
  "items_changed", "paste_finished", "panel_shown", "panel_hidden",
  "accessibility_changed", "permissions_changed",
]);

const isObject = (v) => v !== null && typeof v === "object";
const errorText = (e) => (isObject(e) && typeof e.message === "string" ? e.message : String(e));

export const PASTE_FAILURE_KINDS = Object.freeze([
  "item_missing", "payload_unreadable", "media_missing", "file_missing",
  "plain_unsupported", "busy", "cancelled", "internal",
]);

export class PasteError extends Error {
  constructor(info) {
    super(info.message ? `${info.kind}: ${info.message}` : info.kind);
    this.name = "PasteError";
    this.info = info;
    this.kind = info.kind;
  }

  static isFailure(value) {
    return isObject(value) && PASTE_FAILURE_KINDS.includes(value.kind);
  }

  /** The class's copy of a `PasteFailure`, or null when the value is not one. */
  static from(value) {
    if (value instanceof PasteError) return value;
    if (!PasteError.isFailure(value)) return null;
    const info = { kind: value.kind };
    if (value.kind === "payload_unreadable" || value.kind === "internal") {
      info.message = typeof value.message === "string" ? value.message : "";
    }
    if (value.kind === "file_missing") {
      info.names = Array.isArray(value.names) ? value.names.filter((n) => typeof n === "string") : [];
    }
    if (typeof value.count === "number") info.count = value.count;
    return new PasteError(info);
  }
}

export class AccountError extends Error {
  constructor(code, message, retryAfter, removed) {
    super(message);
    this.name = "AccountError";
    this.code = code;
    if (retryAfter !== undefined) this.retryAfter = retryAfter;
    // The items a clear of the history removed before it stopped.
    if (removed !== undefined) this.removed = removed;
  }

  static from(e) {
    if (e instanceof AccountError) return e;
    if (isObject(e) && typeof e.code === "string") {
      return new AccountError(e.code, typeof e.message === "string" ? e.message : "",
        typeof e.retryAfter === "number" ? e.retryAfter : undefined,
        typeof e.removed === "number" ? e.removed : undefined);
    }
    return new AccountError("internal", errorText(e));
  }
}

/** An error carrying a code word; `name` is the subclass's name. */
class CodedError extends Error {
  constructor(code, message = code) {
    super(message);
    this.name = new.target.name;
    this.code = code;
  }
}

/**
 * From an object with a string `code`: that code (or `fallback` when `known` is given and does not
 * hold it) with its message, else the code; from anything else: `fallback` with the error's text.
 */
function codedFrom(Cls, e, fallback, known) {
  if (e instanceof Cls) return e;
  if (isObject(e) && typeof e.code === "string") {
    return new Cls(!known || known.includes(e.code) ? e.code : fallback,
      typeof e.message === "string" ? e.message : e.code);
  }
  return new Cls(fallback, errorText(e));
}

export class DownloadError extends CodedError {
  static from(e) { return codedFrom(DownloadError, e, "internal"); }
}

const SAVE_CODES = ["missing", "no_folder", "denied", "disk_full", "unsupported", "partial"];

export class SaveError extends CodedError {
  static from(e) { return codedFrom(SaveError, e, "failed", SAVE_CODES); }
}

const UPDATE_CODES = ["no_update_ready", "app_closing", "panel_visible", "paste_in_progress",
  "capture_queue_busy"];

export class UpdateError extends CodedError {
  static from(e) {
    if (e instanceof UpdateError) return e;
    const text = errorText(e);
    return new UpdateError(UPDATE_CODES.includes(text) ? text : "failed", text);
  }
}

/** "win", "linux" or "mac" from the navigator's platform text and user agent. */
export function detectPlatform(navigatorPlatform = "", userAgent = "") {
  const p = String(navigatorPlatform).toLowerCase();
  if (p.includes("win")) return "win";
  if (p.includes("linux") && !String(userAgent).toLowerCase().includes("android")) return "linux";
  return "mac";
}

let shellModule = null;
const shell = () => (shellModule ??= import("./shell.js"));

async function defaultInvoke(name, args) {
  return (await shell()).invoke(name, args);
}

async function defaultWindowExists(label) {
  return (await shell()).windowExists(label);
}

async function defaultListen(name, handler) {
  const s = await shell();
  if (name === "paste_finished") {
    if ((await s.windowLabel()) !== "onboarding") return () => {};
    const onEvent = (event) => handler(event.detail);
    globalThis.addEventListener("paste_finished", onEvent);
    return () => globalThis.removeEventListener("paste_finished", onEvent);
  }
  return s.listen(name, handler, { scope: WINDOW_EVENTS.includes(name) ? "window" : "app" });
}

const orNull = (v) => (v === undefined ? null : v);

export class DesktopBridge {
  /**
   * @param {object} [options]
   * @param {(name: string, args: object) => Promise<any>} [options.invoke]
   * @param {(name: string, handler: (payload: any) => void) => Promise<() => void>} [options.listen]
   * @param {(label: string) => Promise<boolean>} [options.windowExists]
   * @param {string} [options.userAgent]
   * @param {string} [options.navigatorPlatform]
   */
  constructor({ invoke, listen, windowExists, userAgent, navigatorPlatform } = {}) {
    this.invokeFn = invoke ?? defaultInvoke;
    this.listenFn = listen ?? defaultListen;
    this.windowExistsFn = windowExists ?? defaultWindowExists;
    const nav = globalThis.navigator ?? {};
    this.userAgent = userAgent ?? nav.userAgent ?? "";
    this.platform = detectPlatform(navigatorPlatform ?? nav.platform ?? "", this.userAgent);
    this.pendingListens = new Set();

    const call = this.call.bind(this);
    const account = (name, args) => call(name, args).catch((e) => { throw AccountError.from(e); });
    const update = (name) => call(name).catch((e) => { throw UpdateError.from(e); });
    const replaced = (method) => () =>
      Promise.reject(new AccountError("internal", `${method}: the LAN host was replaced by peer sync`));

    this.settings = {
      get: () => call("get_settings"),
      set: (patch) => call("set_settings", { patch }),
    };
    this.media = {
      states: (ids) => call("media_states", { ids }),
      download: (id) => call("download_original", { id }).catch((e) => { throw DownloadError.from(e); }),
      cancel: (id) => call("cancel_download", { id }),
      saveToDownloads: (id, stamp) =>
        call("save_to_downloads", { id, stamp }).catch((e) => { throw SaveError.from(e); }),
      usage: () => call("media_usage"),
      limits: () => call("media_limits"),
    };
    this.updates = {
      status: () => call("update_status"),
      check: () => update("check_for_updates"),
      restartToUpdate: () => update("restart_to_update"),
    };
    this.account = {
      info: () => account("account_info"),
      status: () => account("sync_status"),
      enableSync: (serverUrl) => account("enable_sync", { serverUrl }),
      pairingShow: (serverUrl) => account("pairing_show", { serverUrl }),
      pairingInspect: (input, manualServerUrl) =>
        account("pairing_inspect", { input, manualServerUrl: orNull(manualServerUrl) }),
      pairingEnter: (input, serverUrl) => account("pairing_enter", { input, serverUrl }),
      pairingStatus: (pairingId) => account("pairing_status", { pairingId }),
      pairingConfirm: (pairingId) => account("pairing_confirm", { pairingId }),
      pairingCancel: (pairingId) => account("pairing_cancel", { pairingId }),
      pairingDeviceLimitReached: (pairingId) => account("pairing_device_limit_reached", { pairingId }),
      recoveryCodeGenerate: () => account("recovery_code_generate"),
      joinWithRecoveryCode: (serverUrl, code) => account("join_with_recovery_code", { serverUrl, code }),
      logout: () => account("logout"),
      listDevices: () => account("list_devices"),
      accountUsage: () => account("account_usage"),
      syncNow: () => account("sync_now"),
      removeDevice: (deviceId) => account("remove_device", { deviceId }),
      copyRecoveryCode: (code) => account("copy_recovery_code", { code }),
      serverInfo: (serverUrl) => account("server_info", { serverUrl }),
      serverInspect: (serverUrl) => account("server_inspect", { serverUrl }),
      renameDevice: (deviceId, name) => account("rename_device", { deviceId, name }),
      lanDiscoveryStart: replaced("lanDiscoveryStart"),
      lanManualFingerprint: replaced("lanManualFingerprint"),
      lanDiscoveryStop: replaced("lanDiscoveryStop"),
      lanEnableAsHost: replaced("lanEnableAsHost"),
      lanRestartHost: replaced("lanRestartHost"),
      lanTakeOver: replaced("lanTakeOver"),
    };
    this.peer = {
      state: () => account("peer_state"),
      enableSync: () => account("peer_enable_sync"),
      leaveSync: () => account("peer_leave_sync"),
      pairingShow: () => account("peer_pairing_show"),
      joinScanStart: () => account("peer_join_scan_start"),
      joinScanStop: () => account("peer_join_scan_stop"),
      joinRequests: () => account("peer_join_requests"),
      listDevices: () => account("peer_list_devices"),
      makeThisDeviceHost: () => account("peer_make_this_device_host"),
      retryListen: () => account("peer_retry_listen"),
      rebuildGroup: () => account("peer_rebuild_group"),
      pairingEnter: (input) => account("peer_pairing_enter", { input }),
      pairingStatus: (pairingId) => account("peer_pairing_status", { pairingId }),
      pairingCancel: (pairingId) => account("peer_pairing_cancel", { pairingId }),
      joinRequest: (hostId) => account("peer_join_request", { hostId }),
      joinRespond: (requestId, allow) => account("peer_join_respond", { requestId, allow }),
      removeDevice: (deviceId) => account("peer_remove_device", { deviceId }),
      deleteItems: (ids, scope) => account("peer_delete_items", { ids, scope }),
      clearHistory: (scope) => account("peer_clear_history", { scope }),
    };
  }

  /** Sends one command; a synchronous throw of the invoke function becomes a rejection. */
  call(name, args = {}) {
    try {
      return Promise.resolve(this.invokeFn(name, args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  pinnedRows() { return this.call("pinned_rows"); }

  query({ text, category, offset, limit, sourceApp, deviceId, sinceMs, untilMs }) {
    const args = { text, category: orNull(category), offset, limit };
    const given = (v) => v !== undefined && v !== null;
    if ([sourceApp, deviceId, sinceMs, untilMs].some(given)) {
      args.filters = {};
      if (given(sourceApp)) args.filters.sourceApp = sourceApp;
      if (given(deviceId)) args.filters.deviceId = deviceId;
      if (given(sinceMs)) args.filters.sinceMs = sinceMs;
      if (given(untilMs)) args.filters.untilMs = untilMs;
    }
    return this.call("query", args);
  }

  getPayload(id) { return this.call("get_payload", { id }); }

  /** Rejects with a `PasteError` for a paste failure, otherwise with what came. */
  paste(id, { plain, epoch, text } = {}) {
    const args = { id, plain, epoch };
    if (text !== undefined) args.text = text;
    return this.call("paste", args).catch((e) => { throw PasteError.from(e) ?? e; });
  }

  setPinned(id, on) { return this.call("set_pinned", { id, on }); }
  remove(id) { return this.call("remove", { id }); }
  scheduleDelete(ids, delayMs) { return this.call("schedule_delete", { ids, delayMs }); }
  cancelDelete(ids) { return this.call("cancel_delete", { ids }); }
  commitPendingDeletes() { return this.call("commit_pending_deletes"); }
  hidePanel({ epoch } = {}) { return this.call("hide_panel", { epoch }); }
  getPanelState() { return this.call("get_panel_state"); }
  setPanelPinned(pinned, epoch) { return this.call("set_panel_pinned", { pinned, epoch }); }
  restartOnboarding() { return this.call("restart_onboarding"); }
  closeOnboarding(status = "skipped", showPanel = false) {
    return this.call("close_onboarding", { status, showPanel });
  }
  isOnboardingOpen() {
    try {
      return Promise.resolve(this.windowExistsFn("onboarding"));
    } catch (e) {
      return Promise.reject(e);
    }
  }
  getOnboardingPhase() { return this.call("get_onboarding_phase"); }
  setOnboardingPhase(phase) { return this.call("set_onboarding_phase", { phase }); }
  getHotkeyStatus() { return this.call("get_hotkey_status"); }
  getHotkeyError() { return this.call("get_hotkey_error"); }
  probeHotkey(hotkey) { return this.call("probe_hotkey", { hotkey }); }
  extraHotkeys() { return this.call("extra_hotkeys"); }
  setExtraHotkey(action, hotkey) { return this.call("set_extra_hotkey", { action, hotkey }); }
  openSettings(page) { return this.call("open_settings", { page: orNull(page) }); }
  pendingSettingsPage() { return this.call("pending_settings_page"); }
  ackSettingsPage(seq) { return this.call("ack_settings_page", { seq }); }
  clearHistory() { return this.call("clear_history"); }
  resolveApp(input) { return this.call("resolve_app", { input }); }
  listSourceApps() { return this.call("list_source_apps"); }
  appIcon(id) { return this.call("app_icon", { id }); }
  builtinExcludedApps() { return this.call("builtin_excluded_apps"); }
  systemShortcut() { return this.call("system_shortcut_status"); }
  registerSystemShortcut() { return this.call("register_system_shortcut"); }
  unregisterSystemShortcut() { return this.call("unregister_system_shortcut"); }
  openLogsDir() { return this.call("open_logs_dir"); }
  openDataDir() { return this.call("open_data_dir"); }
  appVersion() { return this.call("app_version"); }
  getLocale() { return this.call("get_locale"); }
  accessibilityStatus() { return this.call("get_accessibility_status"); }
  openAccessibilitySettings() { return this.call("request_accessibility_permission"); }
  permissionsStatus() { return this.call("permissions_status"); }
  setPermissionsPolling(active) { return this.call("set_permissions_polling", { active }); }
  openPermissionSettings(id) { return this.call("open_permission_settings", { id }); }
  snoozePermission(id) { return this.call("snooze_permission", { id }); }
  markPermissionsSeen(ids) { return this.call("mark_permissions_seen", { ids }); }
  relaunchApp() { return this.call("relaunch_app"); }
  sendTestNotification() { return this.call("send_test_notification"); }
  filterApps() { return this.call("filter_apps"); }
  filterDevices() { return this.call("filter_devices"); }
  cancelExport() { return this.call("cancel_export"); }

  /** Resolves null when the export was cancelled; any other failure is a `SaveError`. */
  async exportHistory({ includeFiles, stamp, onProgress } = {}) {
    let off = null;
    if (onProgress) {
      const sub = this.subscribe("export_progress", onProgress);
      off = sub.off;
      await sub.ready;
    }
    try {
      return await this.call("export_history", { includeFiles, stamp });
    } catch (e) {
      if (isObject(e) && e.code === "cancelled") return null;
      throw SaveError.from(e);
    } finally {
      off?.();
    }
  }

  /**
   * Image URL of an item's media ("thumb" or "full"). Under a user agent naming Windows the webview
   * serves custom schemes through a web host; everywhere else the scheme is used as it is.
   */
  mediaUrl(id, kind) {
    const key = encodeURIComponent(`${kind}_${id}`);
    if (/windows/i.test(this.userAgent)) return `http://zorvane-media.localhost/${key}`;
    return `zorvane-media://localhost/${key}`;
  }

  /** Subscribes; the returned function unsubscribes at once, even before registration finished. */
  on(name, handler) {
    return this.subscribe(name, handler).off;
  }

  /** `on` with the registration's promise, which settles (never rejects) when it is done. */
  subscribe(name, handler) {
    let active = true;
    let undo = null;
    const release = (fn) => {
      try {
        const r = fn?.();
        if (r && typeof r.catch === "function") r.catch(() => {});
      } catch { /* the listener is gone either way */ }
    };
    const ready = (async () => {
      try {
        const un = await this.listenFn(name, (payload) => { if (active) handler(payload); });
        if (active) undo = un;
        else release(un);
      } catch {
        console.warn(`Could not register desktop event listener: ${name}`);
      }
    })();
    this.pendingListens.add(ready);
    ready.finally(() => this.pendingListens.delete(ready));
    const off = () => {
      if (!active) return;
      active = false;
      if (undo) release(undo);
      undo = null;
    };
    return { off, ready };
  }

  /** Resolves once every registration, including ones started while waiting, has settled. */
  async subscriptionsReady() {
    while (this.pendingListens.size > 0) {
      await Promise.allSettled([...this.pendingListens]);
    }
  }
}
