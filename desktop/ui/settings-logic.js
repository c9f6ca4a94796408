// The settings window's behaviour without its DOM: navigation, the hotkey recorder's judgement of
// key presses and the free-hotkey search, the suffix editor's rules, the history-limit and
// auto-download choices, the export, clear-history and blacklist steps, the save indicator and the
// texts of the sidebar card and the update section. The view (settings.js) draws what these decide.

import { createStore, fileStamp, HISTORY_SIZES, AUTO_DOWNLOAD_MB, formatHotkey } from "./shared.js";
import { settingsErrorKey } from "./i18n.js";

// ---------------------------------------------------------------------------------------------
// Pages and navigation

export const PAGES = Object.freeze(["general", "shortcuts", "clipboard", "privacy", "permissions", "sync", "about"]);

export const PAGE_LABELS = Object.freeze({
  general: "navGeneral", shortcuts: "navShortcuts", clipboard: "navClipboard", privacy: "navPrivacy",
  permissions: "navPermissions", sync: "navSync", about: "navAbout",
});

/**
 * Pages offered now. The permissions page needs macOS and at least one row; sync is offered when
 * the bridge has its LAN commands (always here) or the cloud account is readable and unread,
 * logged in or revoked.
 */
export function offeredPages({ platform = "linux", permissionRows = null, hasLan = true, account = null } = {}) {
  const syncOffered = hasLan || (account && !account.failed
    && (!account.info || account.info.loggedIn || account.info.status?.state === "revoked"));
  return PAGES.filter((p) => {
    if (p === "permissions") return platform === "mac" && Array.isArray(permissionRows) && permissionRows.length > 0;
    if (p === "sync") return Boolean(syncOffered);
    return true;
  });
}

/**
 * Takes navigation requests {seq, page}: a seq not above the last one taken is ignored; every
 * other request is acknowledged, and shown only when its page is offered now.
 */
export class SettingsNavigator {
  constructor(bridge, { offered = () => PAGES } = {}) {
    this.bridge = bridge;
    this.offered = offered;
    this.store = createStore({ page: "general", lastSeq: 0 });
  }

  getState() { return this.store.getState(); }
  subscribe(fn) { return this.store.subscribe(fn); }

  /** Listens to `settings_navigate`, then reads the request that may have come before. */
  connect() {
    const off = this.bridge.on("settings_navigate", (req) => this.request(req));
    this.bridge.subscriptionsReady()
      .then(() => this.bridge.pendingSettingsPage())
      .then((req) => { if (req) this.request(req); }, () => {});
    return off;
  }

  request(req) {
    const seq = Number(req?.seq);
    if (!Number.isFinite(seq) || seq <= this.getState().lastSeq) return;
    const page = typeof req.page === "string" ? req.page : "";
    const next = { lastSeq: seq };
    if (PAGES.includes(page) && this.offered().includes(page)) next.page = page;
    this.store.setState(next);
    Promise.resolve().then(() => this.bridge.ackSettingsPage(seq)).catch(() => {});
  }

  choose(page) {
    if (this.offered().includes(page)) this.store.setState({ page });
  }

  /** Call whenever the offered pages may have changed. */
  offeredChanged() {
    if (!this.offered().includes(this.getState().page)) this.store.setState({ page: "general" });
  }
}

/** The entry that a key press in the page list moves to, or null when the key does nothing. */
export function listKeyTarget(key, index, entries, { horizontal = false } = {}) {
  const enabled = entries.map((e, i) => (e.disabled ? -1 : i)).filter((i) => i >= 0);
  if (enabled.length === 0) return null;
  const forward = horizontal ? "ArrowRight" : "ArrowDown";
  const back = horizontal ? "ArrowLeft" : "ArrowUp";
  if (key === "Home") return enabled[0];
  if (key === "End") return enabled[enabled.length - 1];
  if (key !== forward && key !== back) return null;
  const step = key === forward ? 1 : -1;
  const n = entries.length;
  for (let k = 1; k <= n; k += 1) {
    const i = (((index + step * k) % n) + n) % n;
    if (!entries[i].disabled) return i;
  }
  return null;
}

// ---------------------------------------------------------------------------------------------
// Hotkey recorder

const PUNCTUATION = {
  Backquote: "`", Minus: "-", Equal: "=", BracketLeft: "[", BracketRight: "]", Backslash: "\\",
  Semicolon: ";", Quote: "'", Comma: ",", Period: ".", Slash: "/",
};
const NAMED = {
  Space: "Space", Tab: "Tab", Enter: "Enter", Backspace: "Backspace", Delete: "Delete", Insert: "Insert",
  Home: "Home", End: "End", PageUp: "PageUp", PageDown: "PageDown",
  ArrowUp: "Up", ArrowDown: "Down", ArrowLeft: "Left", ArrowRight: "Right",
};
const MODIFIER_KEYS = new Set(["Shift", "Control", "Alt", "Meta", "AltGraph", "OS"]);

/** The name of a physical key (a KeyboardEvent `code`), or null when it has none. */
export function keyName(code) {
  const c = String(code ?? "");
  let m = /^Key([A-Z])$/.exec(c);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(c);
  if (m) return m[1];
  m = /^F([1-9]|1[0-2])$/.exec(c);
  if (m) return c;
  return NAMED[c] ?? PUNCTUATION[c] ?? null;
}

/**
 * What a key press while recording means: "ime" (left to the input method), "stop", "ignore" (a
 * bare modifier; recording goes on), "unsupported", "needModifier", or "commit" with the spec.
 */
export function judgeKeyPress(e) {
  if (e.isComposing || e.keyCode === 229 || e.key === "Process") return { action: "ime" };
  if (e.key === "Escape") return { action: "stop" };
  if (MODIFIER_KEYS.has(e.key) || /^(Shift|Control|Alt|Meta|OS)(Left|Right)$/.test(e.code ?? "")) {
    return { action: "ignore" };
  }
  const name = keyName(e.code);
  if (!name) return { action: "unsupported" };
  if (!e.ctrlKey && !e.altKey && !e.metaKey) return { action: "needModifier" };
  const parts = [];
  if (e.ctrlKey) parts.push("Ctrl");
  if (e.altKey) parts.push("Alt");
  if (e.shiftKey) parts.push("Shift");
  if (e.metaKey) parts.push("Meta");
  parts.push(name);
  return { action: "commit", spec: parts.join("+") };
}

/** The hint key of a recorder verdict on this platform, or null. */
export function recorderHintKey(action, platform) {
  if (action === "ime") return "settingsHotkeyHintIme";
  if (action === "unsupported") return "settingsHotkeyHintUnsupported";
  if (action === "needModifier") {
    if (platform === "mac") return "settingsHotkeyHintNeedPrimaryModifierMac";
    if (platform === "linux") return "settingsHotkeyHintNeedPrimaryModifierLinux";
    return "settingsHotkeyHintNeedPrimaryModifier";
  }
  return null;
}

/**
 * The panel's fixed keys as the Shortcuts page lists them, in the order the panel handles them:
 * [the keys of the row, the text key of what they do]. Deleting is Mod+Backspace on macOS only.
 */
export function panelKeyRows(platform) {
  return [
    [["Alt+1-9"], "shortcutQuick"], [["Alt+Shift+1-9"], "shortcutQuickPlain"],
    [["Mod+,"], "shortcutSettings"], [["Mod+Z"], "shortcutUndo"], [["Mod+Shift+P"], "shortcutScope"], [["Mod+P"], "shortcutPin"],
    [["Up", "Down"], "shortcutMove"], [["PageUp", "PageDown"], "shortcutMovePage"], [["Home", "End"], "shortcutFirstLast"],
    [["Tab"], "shortcutCategory"], [["Shift+Tab"], "shortcutCategoryPrev"],
    [["Enter"], "shortcutPaste"], [["Shift+Enter"], "shortcutPlain"], [["Escape"], "shortcutClose"],
    [["Space"], "shortcutToggleDetail"], [["Right"], "shortcutExpand"], [["Left"], "shortcutCollapse"],
    [[platform === "mac" ? "Mod+Backspace" : "Delete"], "shortcutDelete"],
  ];
}

export const HOTKEY_CANDIDATES = Object.freeze(["Alt+`", "Ctrl+Alt+V", "Alt+Shift+V", "Ctrl+Alt+`", "Ctrl+Alt+C", "Alt+Shift+C"]);

/** The spec that a "HOTKEY_REGISTER_FAILED:" save error names, or null. */
export function failedHotkeyOf(error) {
  const { key, detail } = settingsErrorKey(error);
  return key === "settingsErrorHotkeyRegisterFailed" ? detail : null;
}

/**
 * Probes the candidates in order, skipping the current and the failed spec (ignoring case), and
 * answers the first free one; a failing probe ends the search with null. `isCurrent` lets a caller
 * drop the answer of a search that was overtaken.
 */
export async function findFreeHotkey(bridge, { current = "", failed = "" } = {}) {
  const skip = [current, failed].filter(Boolean).map((s) => String(s).trim().toLowerCase());
  for (const candidate of HOTKEY_CANDIDATES) {
    if (skip.includes(candidate.toLowerCase())) continue;
    let free;
    try { free = await bridge.probeHotkey(candidate); } catch { return null; }
    if (free === true) return candidate;
  }
  return null;
}

/** The text key and values of a `set_extra_hotkey` failure. */
export function extraHotkeyError(error, platform) {
  const text = typeof error === "string" ? error : (error && typeof error.message === "string" ? error.message : "");
  const colon = text.indexOf(":");
  const head = colon >= 0 ? text.slice(0, colon) : text;
  const rest = colon >= 0 ? text.slice(colon + 1).trim() : "";
  const shown = rest ? formatHotkey(rest, platform) : "";
  if (head === "HOTKEY_IN_USE") return { key: "shortcutsInUse", values: { hotkey: shown } };
  if (head === "HOTKEY_REGISTER_FAILED") return { key: "shortcutsTaken", values: { hotkey: shown } };
  if (head === "INVALID_HOTKEY") return { key: "settingsErrorInvalidHotkey", values: { detail: rest } };
  return { key: "shortcutsSaveFailed", values: {} };
}

// ---------------------------------------------------------------------------------------------
// Suffix editor

export const SUFFIX_LIST_MAX = 200;
const SUFFIX_MAX_CHARS = 32;
const SHOWN_INPUT_MAX = 40;
const MESSAGES_MAX = 3;

export const SUFFIX_GROUPS = Object.freeze([
  { key: "suffixGroupDocs", suffixes: ["pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt", "md", "rtf", "csv", "pages", "numbers", "key"] },
  { key: "suffixGroupImages", suffixes: ["jpg", "jpeg", "png", "gif", "heic", "webp", "svg", "tif", "tiff", "bmp"] },
  { key: "suffixGroupArchives", suffixes: ["zip", "rar", "7z", "tar", "gz", "tgz", "bz2", "xz"] },
  { key: "suffixGroupInstallers", suffixes: ["exe", "msi", "dmg", "pkg", "iso", "app"] },
  { key: "suffixGroupMedia", suffixes: ["mp3", "m4a", "wav", "flac", "aac", "mp4", "mov", "mkv", "avi"] },
  { key: "suffixNone", suffixes: [""] },
]);

/** Splits typed input at blanks, commas, semicolons and their full-width forms. */
export function splitSuffixInput(text) {
  return String(text ?? "").split(/[\s,;，；]+/u).filter((s) => s !== "");
}

const shownInput = (s) => ([...s].length > SHOWN_INPUT_MAX ? `${[...s].slice(0, SHOWN_INPUT_MAX).join("")}…` : s);
// eslint-disable-next-line no-control-regex
const REFUSED_CHARS = /[\s\u0000-\u001f\u007f/\\:*?"<>|]/u;

/**
 * One token: {suffix, lastOnly} or {error: key, input}. `noneText` is the shown text of the empty
 * suffix ("No extension" in the page's language).
 */
export function parseSuffixToken(token, noneText) {
  const raw = String(token);
  if (raw.trim() === noneText) return { suffix: "", lastOnly: false };
  const cut = raw.trim().replace(/^[*.]+/u, "");
  if (REFUSED_CHARS.test(cut)) return { error: "suffixErrChar", input: shownInput(raw) };
  const dot = cut.lastIndexOf(".");
  const suffix = (dot >= 0 ? cut.slice(dot + 1) : cut).toLowerCase();
  if ([...suffix].length > SUFFIX_MAX_CHARS) return { error: "suffixErrLong", input: shownInput(raw) };
  if (suffix === "") return { error: "suffixErrEmpty", input: shownInput(raw) };
  return { suffix, lastOnly: dot >= 0 };
}

/**
 * Adds typed tokens to a list: {list, errors, hints}, each message a {key, values}, at most three
 * of each. An existing suffix is not added twice; a full list refuses more.
 */
export function addSuffixTokens(list, tokens, noneText) {
  const out = [...list];
  const errors = [];
  const hints = [];
  for (const token of tokens) {
    const r = parseSuffixToken(token, noneText);
    if (r.error) { errors.push({ key: r.error, values: { input: r.input, max: SUFFIX_LIST_MAX } }); continue; }
    if (out.includes(r.suffix)) continue;
    if (out.length >= SUFFIX_LIST_MAX) { errors.push({ key: "suffixErrFull", values: { max: SUFFIX_LIST_MAX } }); continue; }
    out.push(r.suffix);
    if (r.lastOnly) hints.push({ key: "suffixLastOnly", values: { suffix: r.suffix } });
  }
  return { list: out, errors: errors.slice(0, MESSAGES_MAX), hints: hints.slice(0, MESSAGES_MAX) };
}

/** A quick-add group: removed when all present, else its missing suffixes are added (all or none). */
export function toggleSuffixGroup(list, group) {
  const all = group.suffixes.every((s) => list.includes(s));
  if (all) return { list: list.filter((s) => !group.suffixes.includes(s)), errors: [] };
  const missing = group.suffixes.filter((s) => !list.includes(s));
  if (list.length + missing.length > SUFFIX_LIST_MAX) {
    return { list: [...list], errors: [{ key: "suffixErrFull", values: { max: SUFFIX_LIST_MAX } }] };
  }
  return { list: [...list, ...missing], errors: [] };
}

// ---------------------------------------------------------------------------------------------
// Choices

const groupedEn = (n) => new Intl.NumberFormat("en-US").format(n);

const HISTORY_KEYS = { 1000: "historyLimit1k", 10000: "historyLimit10k", 50000: "historyLimit50k", 0: "historyLimitUnlimited" };

/** The history-size choices; a current value outside the four is a fifth, grouped the English way. */
export function historyLimitChoices(current) {
  const out = HISTORY_SIZES.map((value) => ({ value, key: HISTORY_KEYS[value], values: {} }));
  if (typeof current === "number" && Number.isFinite(current) && !HISTORY_SIZES.includes(current)) {
    out.push({ value: current, key: "historyLimitCustom", values: { count: groupedEn(current) } });
  }
  return out;
}

/** The auto-download choices: Off (saved as null), 5, 25, 50 MB and the current value when another. */
export function autoDownloadChoices(current) {
  const out = [{ value: 0, key: "autoDownloadOff", values: {} },
    ...AUTO_DOWNLOAD_MB.map((mb) => ({ value: mb, key: "autoDownloadMb", values: { mb } }))];
  if (typeof current === "number" && current > 0 && !AUTO_DOWNLOAD_MB.includes(current)) {
    out.push({ value: current, key: "autoDownloadMb", values: { mb: current } });
  }
  return out;
}

export const autoDownloadPatch = (value) => ({ autoDownloadMb: value > 0 ? value : null });
export const autoDownloadShown = (settings) => (typeof settings?.autoDownloadMb === "number" ? settings.autoDownloadMb : 0);

// ---------------------------------------------------------------------------------------------
// Export and clear history

const EXPORT_REASONS = { no_folder: "exportHistoryErrNoFolder", denied: "exportHistoryErrDenied", disk_full: "exportHistoryErrDiskFull" };

/** Runs exports one at a time with their progress; the result is a text key and values. */
export class ExportController {
  constructor(bridge, { now = () => new Date() } = {}) {
    this.bridge = bridge;
    this.now = now;
    this.store = createStore({ running: false, done: 0, total: 0, result: null });
  }

  getState() { return this.store.getState(); }
  subscribe(fn) { return this.store.subscribe(fn); }

  async start(includeFiles) {
    if (this.getState().running) return;
    this.store.setState({ running: true, done: 0, total: 0, result: null });
    const onProgress = (p) => {
      const done = Number(p?.done);
      const total = Number(p?.total);
      if (!Number.isFinite(done) || !Number.isFinite(total)) return;
      this.store.setState({ done, total: Math.max(done, total) });
    };
    let result;
    try {
      const answer = await this.bridge.exportHistory({ includeFiles: Boolean(includeFiles), stamp: fileStamp(this.now()), onProgress });
      const unreadable = Number(answer?.unreadable ?? 0);
      const values = { count: Number(answer?.items ?? 0), name: String(answer?.fileName ?? "") };
      result = answer === null
        ? { key: "exportHistoryCancelled", values: {} }
        : unreadable > 0
          ? { key: "exportHistoryDoneUnreadable", values: { ...values, n: unreadable } }
          : { key: "exportHistoryDone", values };
    } catch (e) {
      result = { key: "exportHistoryFailed", values: { reason: EXPORT_REASONS[e?.code] ?? "" } };
    }
    this.store.setState({ running: false, result });
  }

  cancel() {
    if (this.getState().running) this.bridge.cancelExport().catch(() => {});
  }
}

/** The bar's rounded percentage. */
export const exportPercent = ({ done, total }) => (total > 0 ? Math.round((Math.min(done, total) / total) * 100) : 0);

/**
 * Clears the history: outside a LAN group through `clear_history`, in one through
 * `peer_clear_history` with the scope. Resolves {key, values}; a failure rejects.
 */
export async function clearHistory(bridge, { inGroup = false, scope = "everywhere" } = {}) {
  const n = inGroup ? await bridge.peer.clearHistory(scope) : await bridge.clearHistory();
  const count = Number(n);
  return count > 0 ? { key: "clearHistoryDone", values: { count } } : { key: "clearHistoryNothing", values: {} };
}

// SQLite's words for a damaged file, as the store's error text carries them.
const DAMAGED_FILE_TEXTS = Object.freeze(["database disk image is malformed", "file is not a database"]);

/**
 * The words of a failed clear, {key, values}. Both commands answer with the store's own text (a
 * plain text, or the message of a {code "local"} error). A clear in batches that stopped after
 * some of them says how many items it removed ("removed"): those stay removed, and clearing again
 * finishes. Otherwise nothing was removed: a damaged file is said so, with what the export still
 * saves; anything else passes, so the user tries again.
 */
export function clearHistoryFailure(error) {
  const text = typeof error === "string" ? error : typeof error?.message === "string" ? error.message : String(error ?? "");
  const removed = Number(error?.removed);
  if (Number.isInteger(removed) && removed > 0) return { key: "clearHistoryFailedPartial", values: { count: removed, detail: text } };
  if (DAMAGED_FILE_TEXTS.some((words) => text.includes(words))) return { key: "clearHistoryFailedDamaged", values: {} };
  return { key: "clearHistoryFailedRetry", values: { detail: text } };
}

// ---------------------------------------------------------------------------------------------
// Ignored applications

const norm = (s) => String(s ?? "").trim().toLowerCase();

export const blacklistHas = (list, id) => (list ?? []).some((e) => norm(e) === norm(id));

export function blacklistSet(list, id, on) {
  const base = list ?? [];
  if (on) return blacklistHas(base, id) ? [...base] : [...base, id];
  return base.filter((e) => norm(e) !== norm(id));
}

/** The privacy page's rows: the source apps, then blacklist entries the list lacks. */
export function privacyRows(apps, blacklist) {
  const rows = (Array.isArray(apps) ? apps : [])
    .filter((a) => a && typeof a.id === "string")
    .map((a) => ({ id: a.id, name: typeof a.displayName === "string" && a.displayName ? a.displayName : a.id,
      count: Number(a.count) || 0, iconHint: a.iconHint }));
  for (const entry of blacklist ?? []) {
    if (!rows.some((r) => norm(r.id) === norm(entry))) rows.push({ id: entry, name: entry, count: 0 });
  }
  return rows.map((r) => ({ ...r, on: blacklistHas(blacklist, r.id),
    showId: r.id.replace(/\s+/g, "").toLowerCase() !== r.name.replace(/\s+/g, "").toLowerCase() }));
}

const WINDOWS_EXE = /^[^\s\\/:*?"<>|]+\.exe$/i;

/**
 * Looks a typed application up: among the listed apps by id or name, else through `resolve_app`,
 * else (on Windows) a bare ".exe" file name. Answers {id} or null.
 */
export async function resolveTypedApp(bridge, text, apps, platform) {
  const typed = String(text ?? "").trim();
  if (!typed) return null;
  const hit = (apps ?? []).find((a) => norm(a.id) === norm(typed) || norm(a.displayName) === norm(typed));
  if (hit) return { id: hit.id, name: hit.displayName || hit.id };
  let answer = null;
  try { answer = await bridge.resolveApp(typed); } catch { answer = null; }
  if (answer && typeof answer.id === "string" && answer.id) return { id: answer.id, name: answer.displayName || answer.id };
  if (platform === "win" && WINDOWS_EXE.test(typed)) return { id: typed, name: typed };
  return null;
}

// ---------------------------------------------------------------------------------------------
// Save indicator

export const SAVING_SHOW_MS = 300;
export const SAVED_SHOW_MS = 1500;

/**
 * "saving" once a save has run 300 ms, "saved" for 1500 ms after the last running save succeeds
 * (each success restarts it), nothing while an error shows.
 */
export function createSaveIndicator(settingsStore, { timers = globalThis } = {}) {
  const store = createStore({ show: null });
  let savingTimer = null;
  let savedTimer = null;
  let lastSeq = settingsStore.getState().savedSeq;
  const clear = (t) => { if (t !== null) timers.clearTimeout(t); return null; };
  const update = (st) => {
    if (st.error) {
      savingTimer = clear(savingTimer);
      savedTimer = clear(savedTimer);
      store.setState({ show: null });
      return;
    }
    if (st.saving) {
      if (savingTimer === null && store.getState().show !== "saving") {
        savingTimer = timers.setTimeout(() => { savingTimer = null; if (settingsStore.getState().saving) store.setState({ show: "saving" }); }, SAVING_SHOW_MS);
      }
      return;
    }
    savingTimer = clear(savingTimer);
    if (st.saved && st.savedSeq !== lastSeq) {
      lastSeq = st.savedSeq;
      savedTimer = clear(savedTimer);
      store.setState({ show: "saved" });
      savedTimer = timers.setTimeout(() => { savedTimer = null; store.setState({ show: null }); }, SAVED_SHOW_MS);
    } else if (store.getState().show === "saving") store.setState({ show: null });
  };
  const off = settingsStore.subscribe(update);
  return { ...store, dispose: () => { off(); clear(savingTimer); clear(savedTimer); } };
}

// ---------------------------------------------------------------------------------------------
// Sidebar card, sync summary and times

const PEER_PROBLEM_TEXT = {
  no_peers: "peerStateNoPeers", removed: "syncStateRevoked", roster_conflict: "syncStateKeychain",
  group_moved: "syncStateKeychain", local_network_denied: "peerStateNetDenied", listen_failed: "peerStateListenFailed",
};

const CLOUD_STATE_TEXT = {
  idle: "syncStateIdle", syncing: "syncStateSyncing", offline: "syncStateOffline", error: "syncStateError",
  revoked: "syncStateRevoked",
};

/** The cloud status: {dot, key}. */
export function cloudStatus(status) {
  if (status?.issue === "keychain") return { dot: "error", key: "syncStateKeychain" };
  if (status?.paused) return { dot: "offline", key: "syncStatePaused" };
  const state = status?.state ?? "idle";
  const dot = state === "idle" || state === "syncing" ? state : state === "offline" ? "offline" : "error";
  return { dot, key: CLOUD_STATE_TEXT[state] ?? "syncStateError" };
}

/** The sidebar card: {title, desc?, dot?, statusKey?}. */
export function sidebarCard({ peer, account }) {
  if (peer?.group) {
    const problem = peer.problem ?? null;
    const dot = problem === null ? "idle" : problem === "no_peers" ? "offline" : "error";
    return { title: "modeLanTitle", dot, statusKey: problem === null ? "peerStateConnected" : (PEER_PROBLEM_TEXT[problem] ?? "syncStateError") };
  }
  if (account?.loggedIn) {
    const s = cloudStatus(account.status);
    return { title: "modeCloudTitle", dot: s.dot, statusKey: s.key };
  }
  return { title: "modeLocalTitle", desc: "modeLocalDesc" };
}

/** Time left as m:ss, rounded up to whole seconds. */
export function timeLeft(expiresAtMs, nowMs) {
  const s = Math.max(0, Math.ceil((Number(expiresAtMs) - nowMs) / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// ---------------------------------------------------------------------------------------------
// Updates

const UNSUPPORTED = {
  development_build: "updateUnsupported_development_build",
  portable_windows: "updateUnsupported_portable_windows",
  move_to_applications: "updateUnsupported_move_to_applications",
};

/** The update section's status text: {key, values, detail?}. */
export function updateStatusText(status) {
  switch (status?.state) {
    case "idle": return { key: status.lastCheckedAt ? "updateNoneFound" : "updateNotChecked", values: {} };
    case "checking": return { key: "updateChecking", values: {} };
    case "downloading": return { key: "updateDownloading", values: { version: status.version ?? "" } };
    case "ready": return { key: "updateReady", values: { version: status.version ?? "" }, detail: status.message };
    case "error": return { key: "updateFailed", values: {}, detail: status.message };
    case "unsupported": return { key: UNSUPPORTED[status.reason] ?? "updateUnsupported_unsupported_platform", values: {} };
    default: return null;
  }
}

/** The key of an update action's failure. */
export function updateErrorKey(error, { check = false } = {}) {
  const text = typeof error?.message === "string" ? error.message : String(error ?? "");
  if (check) return text.startsWith("Update signature verification failed") ? "updateErr_verification" : null;
  const code = typeof error?.code === "string" ? error.code : "failed";
  return `updateErr_${["no_update_ready", "app_closing", "panel_visible", "paste_in_progress", "capture_queue_busy"].includes(code) ? code : "failed"}`;
}
