// Stand-in for the bundle's shell.js in the Chromium tests of the settings and onboarding
// windows: fake records answering at once, and `window.__zorvaneTest` to fire events and read
// the calls made. The query string picks the scene:
//   ?lan=none|host|member  ?cloud=1|revoked  ?pairing=verify|waiting_peer_confirm|long
//   ?maxItems=N  ?hotkeyError=1 (the hotkey is taken from the start)
//   ?page=<settings page asked for before the page starts>
//   ?pairingLeftS=N: the seconds a LAN pairing code lasts (600 unless given)
//   ?bare=1: only the local commands answer, as in a build without sync, LAN, export and updates
//   ?icons=held: every `app_icon` waits until `__zorvaneTest.answerIcons` gives the icons
//   ?locale=L: what `get_locale` answers (the page's global otherwise)
//   ?update=ready: an update is ready, and `restart_to_update` waits until `__zorvaneTest.answerRestart`
const params = new URLSearchParams(location.search);
const now = Date.now();
const calls = [];
const listeners = new Map();
const lan = params.get("lan") ?? "none";
const cloud = params.get("cloud");
const pairingPhase = params.get("pairing");
const lanPairingEnd = now + 1000 * Number(params.get("pairingLeftS") ?? 600);

let settings = {
  hotkey: "Ctrl+`", maxItems: Number(params.get("maxItems") ?? 10000), blacklist: ["keepassxc"], launchAtLogin: false,
  collapseAfterPaste: true, collapseOnBlur: true, paused: false, recordImages: true, recordFiles: true, syncImages: true,
  syncFiles: true, syncFilesMaxMb: 25, syncFileFilter: "exclude", syncFileExclude: ["exe", "msi", "dmg", "iso"], syncFileInclude: [],
  autoDownloadMb: 100, updateChannel: null, autoCheckUpdates: true, onboardingStatus: null, onboardingVersion: 0,
  permissionSnoozedUntil: {}, permissionsSeen: [], autoClipboard: true, deleteScope: "everywhere",
};
const group = lan === "none" ? null : { role: lan, hostDeviceId: lan === "host" ? "me" : "h1", deviceCount: 3, localBytes: 48_000_000, handover: "none" };
const peerDevices = [
  { id: "me", name: "Desk <b>PC</b>", platform: "linux", isSelf: true, isHost: lan === "host", link: "connected" },
  { id: "h1", name: "Laptop", platform: "macos", isSelf: false, isHost: lan !== "host", link: "connected", lastSeenAt: now - 30_000 },
  { id: "p2", name: "Phone", platform: "android", isSelf: false, isHost: false, link: "offline", lastSeenAt: now - 7_200_000 },
];
const status = cloud === "revoked" ? { state: "revoked", pendingOps: 0 } : { state: "syncing", pendingOps: 3 };
const longLink = `zorvane://pair?v=1&server=https%3A%2F%2Fsync.example.com%3A8443&fp=${"ab".repeat(1100)}#ABCDEFGHJKLM`;

const heldIcons = [];
const heldRestarts = [];
const readyUpdate = { state: "ready", version: "1.0.0", channel: "stable", currentVersion: "0.9.0", lastCheckedAt: now - 60_000 };

let hotkeyError = params.get("hotkeyError") === "1" ? "the shortcut Ctrl+` is taken by another program" : null;

const handlers = {
  get_locale: () => params.get("locale") ?? window.__ZORVANE_LOCALE__ ?? "en",
  get_settings: () => settings,
  set_settings: ({ patch }) => {
    if (typeof patch.hotkey === "string" && patch.hotkey.startsWith("Ctrl+Q")) throw `HOTKEY_REGISTER_FAILED:${patch.hotkey}`;
    settings = { ...settings, ...patch };
    queueMicrotask(() => window.__zorvaneTest.emit("settings_changed", settings));
    return null;
  },
  get_hotkey_error: () => hotkeyError,
  get_hotkey_status: () => ({ hotkey: settings.hotkey, registered: hotkeyError === null, error: hotkeyError }),
  probe_hotkey: ({ hotkey }) => hotkey === "Ctrl+Alt+V",
  pending_settings_page: () => (params.get("page") ? { seq: 1, page: params.get("page") } : null),
  ack_settings_page: () => null,
  extra_hotkeys: () => ({ openFavorites: "Ctrl+Shift+F", inactive: ["openFavorites"] }),
  set_extra_hotkey: ({ action, hotkey }) => (hotkey ? { [action]: hotkey } : {}),
  system_shortcut_status: () => ({ wayland: false, available: false, registered: null, matchesHotkey: false, command: "" }),
  builtin_excluded_apps: () => [{ id: "keepassxc", displayName: "KeePassXC" }],
  list_source_apps: () => [
    { id: "firefox", displayName: "Firefox", count: 12, ignored: false },
    { id: "gedit", displayName: "Text Editor <script>", count: 1, ignored: false },
  ],
  app_icon: ({ id }) => (params.get("icons") === "held" ? new Promise((resolve) => heldIcons.push({ id, resolve })) : null),
  resolve_app: () => null,
  app_version: () => "0.9.0-beta.2",
  update_status: () => (params.get("update") === "ready" ? readyUpdate
    : { state: "unsupported", reason: "unsupported_platform", channel: "stable", currentVersion: "0.9.0-beta.2", lastCheckedAt: null }),
  restart_to_update: () => new Promise((resolve, reject) => heldRestarts.push({ resolve, reject })),
  restart_onboarding: () => null,
  peer_state: () => ({ group, problem: lan === "member" ? "no_peers" : null }),
  peer_list_devices: () => (group ? peerDevices : []),
  peer_join_requests: () => (lan === "host" ? [{ requestId: "r1", deviceId: "x9", deviceName: "Tablet", platform: "android", verifyCode: "4821", expiresAtMs: now + 95_000 }] : []),
  peer_join_respond: () => null,
  peer_pairing_show: () => ({ pairingId: "lp1", code: "QRST-UVWX-YZ23", link: pairingPhase === "long" ? longLink : "zorvane://pair?v=1&fp=ab12#QRSTUVWXYZ23", expiresAtMs: lanPairingEnd }),
  peer_pairing_status: ({ pairingId }) => ({ pairingId, role: "existing_device", phase: "waiting_peer", expiresAtMs: lanPairingEnd, serverUnreachable: false }),
  peer_pairing_cancel: () => null,
  peer_join_scan_start: () => ({ hosts: [{ id: "h2", name: "Office iMac", platform: "macos" }, { id: "h1", name: "Laptop", platform: "linux" }], otherDevices: 2 }),
  peer_join_scan_stop: () => null,
  account_info: () => ({ loggedIn: cloud === "1", serverUrl: cloud ? "https://sync.example.com:8443" : null, accountId: cloud ? "acct-7f3a" : null,
    deviceId: "d-me", deviceName: "Desk", defaultDeviceName: "Desk", lastServerUrl: null, defaultServerUrl: "https://sync.example.com:8443", lan: null, status }),
  list_devices: () => [
    { id: "d-me", name: "Desk", platform: "linux", lastSeen: now, current: true },
    { id: "d-2", name: "Laptop", platform: "macos", lastSeen: now - 60_000, current: false },
    { id: "d-3", name: "Old phone", platform: "android", lastSeen: null, current: false },
  ],
  account_usage: () => ({ deviceCount: 3, maxDevices: 5, usedBytes: 120_000_000, quotaBytes: 1_073_741_824, retentionDays: 30, pausedDeviceIds: [] }),
  server_info: () => ({ legacy: false, serverVersion: "1.0", protocol: "v0", allowRegister: true, features: ["media-v1", "device_rename"] }),
  pairing_show: () => ({ pairingId: "cp1", code: "ABCDEFGHJKLM", link: "zorvane://pair?v=1&server=https%3A%2F%2Fsync.example.com%3A8443#ABCDEFGHJKLM",
    serverUrl: "https://sync.example.com:8443", expiresAtMs: now + 600_000 }),
  pairing_status: ({ pairingId }) => ({ pairingId, role: "existing_device", phase: pairingPhase ?? "waiting_peer",
    ...(pairingPhase === "verify" || pairingPhase === "waiting_peer_confirm" ? { digits: "382914", peerName: "New laptop" } : {}),
    expiresAtMs: now + 600_000, serverUnreachable: false }),
  pairing_confirm: () => null,
  pairing_cancel: () => null,
  copy_recovery_code: () => null,
  media_usage: () => ({ blockedImages: cloud === "1" ? 2 : 0, usage: cloud === "1" ? { usedBytes: 1_000_000_000, quotaBytes: 1_073_741_824 } : null }),
  media_limits: () => ({ maxItemBytes: cloud === "1" ? 20 * 1024 * 1024 : null }),
  // "words-N" and "word-N" items hold N characters in words or in one word.
  get_payload: ({ id }) => {
    const [form, n] = String(id).split("-");
    if (form === "words") return { kind: "text", id, text: "copied words ".repeat(Math.ceil(Number(n) / 13)).slice(0, Number(n)) };
    if (form === "word") return { kind: "text", id, text: "x".repeat(Number(n)) };
    return { kind: "text", id, text: "Zorvane remembers everything I copy." };
  },
  set_onboarding_phase: () => null,
  close_onboarding: () => null,
  open_settings: () => null,
};

const LOCAL = ["get_locale", "get_settings", "set_settings", "get_hotkey_error", "get_hotkey_status", "probe_hotkey",
  "pending_settings_page", "ack_settings_page", "extra_hotkeys", "set_extra_hotkey", "app_version", "app_icon", "resolve_app",
  "restart_onboarding", "get_payload", "set_onboarding_phase", "close_onboarding", "open_settings"];
if (params.get("bare") === "1") for (const name of Object.keys(handlers)) if (!LOCAL.includes(name)) delete handlers[name];

export async function invoke(name, args = {}) {
  calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
  const h = handlers[name];
  if (!h) throw { code: "internal", message: `${name} is not available in this build` };
  return JSON.parse(JSON.stringify((await h(args)) ?? null));
}

export async function listen(name, handler) {
  if (!listeners.has(name)) listeners.set(name, new Set());
  listeners.get(name).add(handler);
  return () => listeners.get(name).delete(handler);
}

export async function windowExists() { return false; }
export function windowLabel() { return location.pathname.includes("onboarding") ? "onboarding" : "settings"; }

window.__zorvaneTest = {
  calls,
  named: (name) => calls.filter((c) => c.name === name),
  emit(name, payload) { for (const fn of [...(listeners.get(name) ?? [])]) fn(payload); },
  // Answers the held `app_icon` calls: the icon of each id from `icons` (a data URL, as the program
  // sends it), null for the others.
  answerIcons(icons) { for (const { id, resolve } of heldIcons.splice(0)) resolve(icons[id] ?? null); },
  // Ends the held `restart_to_update` calls, with the program's refusal when `code` is given.
  answerRestart(code) { for (const { resolve, reject } of heldRestarts.splice(0)) (code ? reject({ code, message: code }) : resolve(null)); },
  // As the program does once the hotkey's registration at start has its outcome: records the
  // error (null: registered) and sends `settings_changed` with the settings unchanged.
  registrationEnded(error) {
    hotkeyError = error;
    this.emit("settings_changed", settings);
  },
};
