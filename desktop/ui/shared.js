// What the three pages share besides the bridge and the texts: the store container, formatting,
// motion values, settings defaults and choices, the icon cache, the clock, `PermissionsStore`, the
// page locale and a small DOM helper with the widgets built on it.
// Text from the program, the history or other devices reaches the DOM only as text nodes: the
// helper has no way to parse markup.

// ---------------------------------------------------------------------------------------------
// Store container

/**
 * @template S
 * @param {S} initial
 */
export function createStore(initial) {
  let state = initial;
  const subscribers = new Set();
  return {
    getState: () => state,
    getInitialState: () => initial,
    /** Merges an object into a copy (unless `replace`); a non-object value replaces the state. */
    setState(next, replace = false) {
      const value = typeof next === "function" ? next(state) : next;
      if (Object.is(value, state)) return;
      const previous = state;
      const mergeable = !replace && value !== null && typeof value === "object" && !Array.isArray(value)
        && state !== null && typeof state === "object";
      state = mergeable ? { ...state, ...value } : value;
      for (const fn of [...subscribers]) fn(state, previous);
    },
    subscribe(fn) {
      subscribers.add(fn);
      return () => subscribers.delete(fn);
    },
  };
}

/** Calls `onChange` when the selected part of the store changes (compared with Object.is). */
export function watch(store, selector, onChange) {
  let current = selector(store.getState());
  return store.subscribe((state) => {
    const next = selector(state);
    if (Object.is(next, current)) return;
    const previous = current;
    current = next;
    onChange(next, previous);
  });
}

// ---------------------------------------------------------------------------------------------
// Motion

export const MOTION = Object.freeze({
  instant: 90, small: 160, layout: 180, page: 220, panelIn: 120, panelOut: 85, fade: 110,
  panelOutPaste: 0, widthSwitchFade: 100, expandFade: 120, rowRemove: 120, ambient: 480,
  syncShowDelay: 400, syncMinVisible: 800, offlineGrace: 3000, ringCooldown: 2000,
  arrivalBatchWindow: 250, arrivalTintHold: 600, arrivalTintFade: 1600, hintHold: 2400,
  counterThrottle: 500, userActivityQuiet: 800, progressShowDelay: 300, uploadShowDelay: 600,
  progressFollow: 240, rowStagger: 12, rowStaggerRows: 8, flashOut: 140, markHold: 1200,
  breathPeriod: 2400,
  easeInstant: "ease-out",
  easeStandard: "cubic-bezier(.2,.8,.2,1)",
  easeLayout: "cubic-bezier(.22,1,.36,1)",
  easeBreath: "cubic-bezier(.45,0,.55,1)",
  pressScale: 0.97, menuScaleFrom: 0.98, thumbPressScale: 0.92,
});

export function motionReduced(doc = globalThis.document, win = globalThis) {
  if (doc?.documentElement?.getAttribute?.("data-motion") === "reduce") return true;
  return Boolean(win?.matchMedia?.("(prefers-reduced-motion: reduce)")?.matches);
}

// ---------------------------------------------------------------------------------------------
// Hotkeys

const MODIFIER_WORDS = {
  ctrl: "ctrl", control: "ctrl", "⌃": "ctrl",
  alt: "alt", option: "alt", opt: "alt", "⌥": "alt",
  shift: "shift", "⇧": "shift",
  meta: "meta", cmd: "meta", command: "meta", super: "meta", win: "meta", windows: "meta", "⌘": "meta",
};
const MOD_WORDS = ["mod", "cmdorctrl", "commandorcontrol"];

/** Splits a hotkey text such as "Mod+Shift+P" into its modifiers and key. */
export function parseHotkey(text, platform) {
  const out = { ctrl: false, alt: false, shift: false, meta: false, key: "" };
  const raw = String(text ?? "").split("+").map((p) => p.trim());
  // "Ctrl++" splits into [..., "", ""]: the trailing empty part after an empty one is the key "+".
  if (raw.length >= 2 && raw[raw.length - 1] === "" && raw[raw.length - 2] === "") {
    raw.splice(raw.length - 2, 2, "+");
  }
  for (const part of raw) {
    if (part === "") continue;
    const lower = part.toLowerCase();
    if (MOD_WORDS.includes(lower)) out[platform === "mac" ? "meta" : "ctrl"] = true;
    else if (MODIFIER_WORDS[lower]) out[MODIFIER_WORDS[lower]] = true;
    else out.key = part;
  }
  return out;
}

const KEY_NAMES = {
  enter: ["↵", "↵"], return: ["↵", "↵"], backspace: ["⌫", "Backspace"], delete: ["⌦", "Del"],
  del: ["⌦", "Del"], tab: ["⇥", "Tab"], escape: ["Esc", "Esc"], esc: ["Esc", "Esc"],
  up: ["↑", "↑"], arrowup: ["↑", "↑"], down: ["↓", "↓"], arrowdown: ["↓", "↓"],
  left: ["←", "←"], arrowleft: ["←", "←"], right: ["→", "→"], arrowright: ["→", "→"],
  space: ["Space", "Space"], pageup: ["PgUp", "PgUp"], pagedown: ["PgDn", "PgDn"],
};

export function keyLabel(key, platform) {
  const names = KEY_NAMES[String(key).toLowerCase()];
  if (names) return names[platform === "mac" ? 0 : 1];
  return [...String(key)].length === 1 ? String(key).toUpperCase() : String(key);
}

/** The shown parts of a hotkey text, modifiers first, in the platform's order. */
export function hotkeyParts(text, platform) {
  const k = parseHotkey(text, platform);
  const parts = [];
  if (platform === "mac") {
    if (k.ctrl) parts.push("⌃");
    if (k.alt) parts.push("⌥");
    if (k.shift) parts.push("⇧");
    if (k.meta) parts.push("⌘");
  } else {
    if (k.ctrl) parts.push("Ctrl");
    if (k.alt) parts.push("Alt");
    if (k.shift) parts.push("Shift");
    if (k.meta) parts.push(platform === "linux" ? "Super" : "Win");
  }
  if (k.key) parts.push(keyLabel(k.key, platform));
  return parts;
}

export function formatHotkey(text, platform) {
  return hotkeyParts(text, platform).join(platform === "mac" ? "" : "+");
}

// ---------------------------------------------------------------------------------------------
// Numbers and times

export function formatBytes(n) {
  if (typeof n !== "number" || !Number.isFinite(n) || n <= 0) return "";
  if (n < 1024) return `${n} B`;
  const units = ["KB", "MB", "GB"];
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const shown = value >= 10 ? String(Math.round(value)) : String(Math.round(value * 10) / 10);
  return `${shown} ${units[unit]}`;
}

/** Relative time of the settings page: whole seconds, minutes, hours or days ago. */
export function relativeTime(thenMs, nowMs, t) {
  const seconds = Math.max(0, Math.floor((nowMs - thenMs) / 1000));
  if (seconds < 60) return t("justNow");
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return t("minutesAgo", { n: minutes });
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return t("hoursAgo", { n: hours });
  return t("daysAgo", { n: Math.floor(hours / 24) });
}

export function dayKey(date) {
  return date.getFullYear() * 10000 + (date.getMonth() + 1) * 100 + date.getDate();
}

/** Local midnight of the day `daysBack` days before the day of `nowMs`. */
export function localMidnight(nowMs, daysBack = 0) {
  const d = new Date(nowMs);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() - daysBack).getTime();
}

const pad2 = (n) => String(n).padStart(2, "0");

/** "2026-03-04 09.05.07": the local time as the Downloads folder names saved files. */
export function fileStamp(date) {
  return `${String(date.getFullYear()).padStart(4, "0")}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())} `
    + `${pad2(date.getHours())}.${pad2(date.getMinutes())}.${pad2(date.getSeconds())}`;
}

/**
 * One shared current time. `tick` updates it; a change of the day key or of the time zone is
 * reported to `onDayChange` subscribers so day labels are redrawn.
 */
export function createClock(now = () => Date.now()) {
  const store = createStore({ now: now(), day: 0, zone: "" });
  const zoneOf = (ms) => {
    const d = new Date(ms);
    let name = "";
    try { name = Intl.DateTimeFormat().resolvedOptions().timeZone ?? ""; } catch { name = ""; }
    return `${d.getTimezoneOffset()}|${name}`;
  };
  const read = () => {
    const ms = now();
    return { now: ms, day: dayKey(new Date(ms)), zone: zoneOf(ms) };
  };
  store.setState(read());
  return {
    ...store,
    tick: () => store.setState(read()),
  };
}

// ---------------------------------------------------------------------------------------------
// Devices, settings defaults and choices

export const DEVICE_PLATFORMS = Object.freeze({
  macos: { label: "macOS", icon: "computer" },
  windows: { label: "Windows", icon: "monitor" },
  linux: { label: "Linux", icon: "monitor" },
  ios: { label: "iOS", icon: "phone" },
  ipados: { label: "iPadOS", icon: "tablet" },
  android: { label: "Android", icon: "phone" },
});

export function devicePlatform(platform) {
  const hit = DEVICE_PLATFORMS[String(platform ?? "").toLowerCase()];
  return hit ?? { label: String(platform ?? ""), icon: "computer" };
}

/** This device's label, else the trimmed name, else the unknown label. */
export function deviceLabel(device, t) {
  if (device && device.isLocal !== false) return t("deviceThis");
  const name = typeof device?.name === "string" ? device.name.trim() : "";
  return name || t("deviceUnknown");
}

export const SETTINGS_DEFAULTS = Object.freeze({
  hotkey: "Alt+`", maxItems: 10000, blacklist: [], launchAtLogin: false, collapseAfterPaste: true,
  collapseOnBlur: true, paused: false, recordImages: true, recordFiles: true, syncImages: true,
  syncFiles: false, syncFilesMaxMb: 25, syncFileFilter: "exclude",
  syncFileExclude: ["exe", "msi", "dmg", "pkg", "iso", "app"], syncFileInclude: [],
  autoDownloadMb: null, updateChannel: null, autoCheckUpdates: true, onboardingStatus: null,
  onboardingVersion: 0, permissionSnoozedUntil: {}, permissionsSeen: [], autoClipboard: true,
  deleteScope: "everywhere",
});

export const HISTORY_SIZES = Object.freeze([1000, 10000, 50000, 0]);
export const FILE_SYNC_LIMITS_MB = Object.freeze([1, 5, 10, 25, 50, 100]);
export const AUTO_DOWNLOAD_MB = Object.freeze([5, 25, 50]);

export const isKnownHistorySize = (n) => HISTORY_SIZES.includes(n);
export const serverAllowsRename = (info) =>
  Boolean(info) && info.legacy !== true && Array.isArray(info.features) && info.features.includes("device_rename");
export const deleteScopeOf = (settings) => settings?.deleteScope ?? "everywhere";
export const isRemoteMedia = (state) =>
  ["thumbnailOnly", "downloading", "failed"].includes(state?.state);
export const permissionNeedsAttention = (row) =>
  Boolean(row?.required) && row.state !== "granted" && row.state !== "unknown";

// ---------------------------------------------------------------------------------------------
// Application icons

/** One cache per bridge; concurrent asks for one id share a single `app_icon` command. */
export function createAppIconCache(bridge) {
  const cached = new Map();
  const inflight = new Map();
  const keyOf = (id) => String(id ?? "").trim().toLowerCase();
  return {
    peek: (id) => cached.get(keyOf(id)),
    lookup(id) {
      const key = keyOf(id);
      if (cached.has(key)) return Promise.resolve(cached.get(key));
      if (inflight.has(key)) return inflight.get(key);
      const p = bridge.appIcon(String(id ?? "").trim()).then(
        (answer) => {
          const url = typeof answer === "string" && answer !== "" ? answer : null;
          cached.set(key, url);
          return url;
        },
        () => null,
      ).finally(() => inflight.delete(key));
      inflight.set(key, p);
      return p;
    },
  };
}

/**
 * Puts an app's icon at the start of `host` once its image is known: an image without a source
 * draws an empty box. A known icon goes in at once, one still being read when it arrives (while
 * `host` is still shown), and an app without an icon gets none. Returns `host`.
 */
export function prependAppIcon(icons, id, host, props = {}) {
  const iconOf = (url) => h("img", { ...props, class: "app-icon", alt: "", src: url });
  const known = icons.peek(id);
  if (known) host.prepend(iconOf(known));
  else if (known === undefined) icons.lookup(id).then((url) => { if (url && host.isConnected) host.prepend(iconOf(url)); });
  return host;
}

// ---------------------------------------------------------------------------------------------
// Page locale

export const LOCALES = Object.freeze(["en", "zh-CN"]);
const knownLocale = (v) => (LOCALES.includes(v) ? v : null);

/** The browser's preferred languages as the fallback choice. */
export function localeFromLanguages(languages, language) {
  const list = [...(Array.isArray(languages) ? languages : []), language];
  for (const entry of list) {
    if (typeof entry !== "string") continue;
    const text = entry.trim();
    const upper = text.toUpperCase();
    if (text === "" || upper === "C" || upper === "POSIX" || upper.startsWith("C.")) continue;
    return text.toLowerCase().startsWith("zh") ? "zh-CN" : "en";
  }
  return "en";
}

/**
 * Resolves the page language once. `onLater` receives a later `get_locale` answer that replaces
 * a locale taken from the global. Never waits more than `waitMs` for the program.
 */
export function resolveLocale({
  given, global: globalLocale = globalThis.__ZORVANE_LOCALE__, bridge,
  languages = globalThis.navigator?.languages, language = globalThis.navigator?.language,
  waitMs = 300, onLater, timers = globalThis,
} = {}) {
  if (knownLocale(given)) return Promise.resolve(given);
  const fromGlobal = knownLocale(globalLocale);
  const asked = bridge
    ? bridge.getLocale().then(knownLocale, () => null)
    : Promise.resolve(null);
  if (fromGlobal) {
    asked.then((answer) => { if (answer && answer !== fromGlobal) onLater?.(answer); });
    return Promise.resolve(fromGlobal);
  }
  return new Promise((resolve) => {
    let done = false;
    const timer = timers.setTimeout(() => finish(null), waitMs);
    const finish = (answer) => {
      if (done) return;
      done = true;
      timers.clearTimeout(timer);
      resolve(answer ?? localeFromLanguages(languages, language));
    };
    asked.then(finish);
  });
}

export function applyDocumentLocale(locale, doc = globalThis.document) {
  if (doc?.documentElement) doc.documentElement.lang = locale;
}

// ---------------------------------------------------------------------------------------------
// Permission rows

const RELAUNCH_CODES = ["app_closing", "account_operation_timeout", "paste_in_progress"];

export class PermissionsStore {
  constructor(bridge) {
    this.bridge = bridge;
    this.store = createStore({
      statuses: null, loadFailed: false, relaunching: false, relaunchError: null,
      openFailed: null, notificationTest: null, networkTest: null,
    });
    this.generation = 0;
    this.refreshSeq = 0;
  }

  getState() { return this.store.getState(); }
  subscribe(fn) { return this.store.subscribe(fn); }

  connect() {
    const gen = ++this.generation;
    this.store.setState({ loadFailed: false, relaunching: false, relaunchError: null, openFailed: null,
      notificationTest: null, networkTest: null });
    const off = this.bridge.on("permissions_changed", (payload) => {
      if (gen !== this.generation || !Array.isArray(payload?.statuses)) return;
      this.store.setState({ statuses: payload.statuses, loadFailed: false });
    });
    this.bridge.subscriptionsReady().then(() => { if (gen === this.generation) this.refresh(); });
    return () => {
      off();
      if (gen === this.generation) this.generation += 1;
    };
  }

  async refresh() {
    const gen = this.generation;
    const seq = ++this.refreshSeq;
    try {
      const rows = await this.bridge.permissionsStatus();
      if (gen !== this.generation || seq !== this.refreshSeq) return this.getState().statuses;
      if (Array.isArray(rows)) this.store.setState({ statuses: rows, loadFailed: false });
      else if (!this.getState().statuses) this.store.setState({ loadFailed: true });
      return this.getState().statuses;
    } catch {
      if (gen === this.generation && seq === this.refreshSeq && !this.getState().statuses) {
        this.store.setState({ loadFailed: true });
      }
      return this.getState().statuses;
    }
  }

  async setPolling(active) {
    try { await this.bridge.setPermissionsPolling(active); } catch { /* polling is a courtesy */ }
  }

  async open(id) {
    const gen = this.generation;
    this.store.setState({ openFailed: null });
    let ok = false;
    try { ok = (await this.bridge.openPermissionSettings(id)) !== false; } catch { ok = false; }
    if (!ok && gen === this.generation) this.store.setState({ openFailed: id });
  }

  async relaunch() {
    if (this.getState().relaunching) return;
    const gen = this.generation;
    this.store.setState({ relaunching: true, relaunchError: null });
    try {
      await this.bridge.relaunchApp();
      if (gen === this.generation) this.store.setState({ relaunching: false });
    } catch (e) {
      const text = e && typeof e === "object" && typeof e.message === "string" ? e.message : String(e);
      const code = RELAUNCH_CODES.find((c) => c === text || (e && e.code === c)) ?? "failed";
      if (gen === this.generation) this.store.setState({ relaunching: false, relaunchError: code });
    }
  }

  async testNotification() {
    if (this.getState().notificationTest === "sending") return;
    const gen = this.generation;
    this.store.setState({ notificationTest: "sending" });
    let result = "failed";
    try { result = (await this.bridge.sendTestNotification()) === true ? "sent" : "failed"; } catch { result = "failed"; }
    if (gen === this.generation) this.store.setState({ notificationTest: result });
  }

  async testNetwork() {
    if (!this.bridge.account || this.getState().networkTest === "testing") return;
    const gen = this.generation;
    this.store.setState({ networkTest: "testing" });
    let result;
    try {
      const info = await this.bridge.account.info();
      if (info?.serverUrl) {
        await this.bridge.account.serverInfo(info.serverUrl);
        result = "ok";
      } else {
        result = "not_logged_in";
      }
    } catch (e) {
      result = e?.code ?? "internal";
    }
    if (gen !== this.generation) return;
    this.store.setState({ networkTest: result });
    await this.refresh();
  }

  async markSeen(ids) {
    if (!Array.isArray(ids) || ids.length === 0) return;
    try { await this.bridge.markPermissionsSeen(ids); } catch { /* seen again next time */ }
  }
}

// ---------------------------------------------------------------------------------------------
// DOM helper: elements from tags, properties and children; children are nodes or plain text.

/**
 * h("button", { class: "x", onClick: fn, attrs: { "aria-label": "…" } }, "text", node)
 * Strings become text nodes. Properties named on… become listeners; `style` takes an object;
 * `dataset` and `attrs` set data and plain attributes; anything else is set as a DOM property.
 */
export function h(tag, props = {}, ...children) {
  const el = globalThis.document.createElement(tag);
  for (const [name, value] of Object.entries(props ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name === "class") el.className = Array.isArray(value) ? value.filter(Boolean).join(" ") : value;
    else if (name === "style") Object.assign(el.style, value);
    else if (name === "dataset") Object.assign(el.dataset, value);
    else if (name === "attrs") {
      for (const [a, v] of Object.entries(value)) {
        if (v !== undefined && v !== null && v !== false) el.setAttribute(a, v === true ? "" : String(v));
      }
    } else if (name.startsWith("on") && typeof value === "function") {
      el.addEventListener(name.slice(2).toLowerCase(), value);
    } else el[name] = value;
  }
  append(el, children);
  return el;
}

export function append(el, ...children) {
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    el.append(typeof child === "string" || typeof child === "number"
      ? globalThis.document.createTextNode(String(child)) : child);
  }
  return el;
}

/** Replaces an element's children. */
export function replaceChildren(el, ...children) {
  el.replaceChildren();
  return append(el, children);
}

const SVG_NS = "http://www.w3.org/2000/svg";
const ICON_PATHS = {
  search: "M10.5 3a7.5 7.5 0 0 1 5.9 12.1l4.2 4.2-1.4 1.4-4.2-4.2A7.5 7.5 0 1 1 10.5 3zm0 2a5.5 5.5 0 1 0 0 11 5.5 5.5 0 0 0 0-11z",
  close: "M6.4 5 12 10.6 17.6 5 19 6.4 13.4 12l5.6 5.6-1.4 1.4L12 13.4 6.4 19 5 17.6 10.6 12 5 6.4z",
  pin: "M14 3l7 7-2 1-3 3 1 5-2 1-4-4-5 5-1-1 5-5-4-4 1-2 5 1 3-3z",
  gear: "M12 8a4 4 0 1 1 0 8 4 4 0 0 1 0-8zm-1-6h2l.5 3 2 .8 2.5-1.8 1.4 1.4-1.8 2.5.8 2 3 .5v2l-3 .5-.8 2 1.8 2.5-1.4 1.4-2.5-1.8-2 .8-.5 3h-2l-.5-3-2-.8-2.5 1.8-1.4-1.4 1.8-2.5-.8-2-3-.5v-2l3-.5.8-2L4.6 6l1.4-1.4L8.5 6.4l2-.8z",
  star: "M12 2l3 6.5 7 .8-5.2 4.8 1.5 7L12 17.6 5.7 21.1l1.5-7L2 9.3l7-.8z",
  text: "M4 5h16v2H4zm0 4h16v2H4zm0 4h10v2H4z",
  link: "M10 14a4 4 0 0 1 0-5.7l3-3a4 4 0 0 1 5.7 5.7l-1.5 1.5-1.4-1.4 1.5-1.5a2 2 0 0 0-2.9-2.9l-3 3a2 2 0 0 0 0 2.9zm4-4a4 4 0 0 1 0 5.7l-3 3A4 4 0 0 1 5.3 13l1.5-1.5 1.4 1.4-1.5 1.5a2 2 0 0 0 2.9 2.9l3-3a2 2 0 0 0 0-2.9z",
  code: "M8.6 6.6 3.2 12l5.4 5.4L7.2 18.8.4 12l6.8-6.8zm6.8 0 1.4-1.4 6.8 6.8-6.8 6.8-1.4-1.4 5.4-5.4z",
  image: "M4 4h16a1 1 0 0 1 1 1v14a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1V5a1 1 0 0 1 1-1zm1 2v10l4-4 3 3 4-5 3 4V6zm4 1.5a1.5 1.5 0 1 1 0 3 1.5 1.5 0 0 1 0-3z",
  file: "M6 2h8l5 5v14a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1V3a1 1 0 0 1 1-1zm7 1.5V8h4.5z",
  folder: "M3 5a1 1 0 0 1 1-1h6l2 2h8a1 1 0 0 1 1 1v11a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1z",
  chevronDown: "M6.4 8.6 12 14.2l5.6-5.6L19 10l-7 7-7-7z",
  chevronUp: "M6.4 15.4 12 9.8l5.6 5.6L19 14l-7-7-7 7z",
  filter: "M3 5h18l-7 8v6l-4 2v-8z",
  check: "M9 16.2 4.8 12l-1.4 1.4L9 19 21 7l-1.4-1.4z",
  info: "M12 2a10 10 0 1 1 0 20 10 10 0 0 1 0-20zm-1 8v7h2v-7zm0-4v2h2V6z",
  warn: "M12 2 1 21h22zm-1 7h2v6h-2zm0 8h2v2h-2z",
  danger: "M12 2a10 10 0 1 1 0 20 10 10 0 0 1 0-20zm-1 5v7h2V7zm0 9v2h2v-2z",
  computer: "M3 4h18v12H3zm-2 14h22v2H1z",
  monitor: "M3 4h18v12H3zm7 14h4v2h-4z",
  phone: "M7 2h10a1 1 0 0 1 1 1v18a1 1 0 0 1-1 1H7a1 1 0 0 1-1-1V3a1 1 0 0 1 1-1zm5 17a1 1 0 1 0 0 2 1 1 0 0 0 0-2z",
  tablet: "M5 2h14a1 1 0 0 1 1 1v18a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V3a1 1 0 0 1 1-1zm7 17a1 1 0 1 0 0 2 1 1 0 0 0 0-2z",
  question: "M12 2a10 10 0 1 1 0 20 10 10 0 0 1 0-20zm0 4a4 4 0 0 0-4 4h2a2 2 0 1 1 3 1.7c-1 .6-2 1.4-2 3.3h2c0-1 .5-1.4 1.3-1.9A4 4 0 0 0 12 6zm-1 10v2h2v-2z",
};

export function icon(name, { size = 16, label } = {}) {
  const doc = globalThis.document;
  const svg = doc.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("width", String(size));
  svg.setAttribute("height", String(size));
  svg.setAttribute("class", `icon icon-${name}`);
  if (label) {
    svg.setAttribute("role", "img");
    svg.setAttribute("aria-label", label);
  } else svg.setAttribute("aria-hidden", "true");
  const path = doc.createElementNS(SVG_NS, "path");
  path.setAttribute("d", ICON_PATHS[name] ?? ICON_PATHS.file);
  path.setAttribute("fill", "currentColor");
  svg.append(path);
  return svg;
}

// ---------------------------------------------------------------------------------------------
// Widgets

/** Key caps of a hotkey text, one cap per part or one for the joined text. */
export function keys(text, platform, { joined = false } = {}) {
  const parts = hotkeyParts(text, platform);
  if (joined) return h("kbd", { class: "kbd" }, parts.join(platform === "mac" ? "" : "+"));
  return h("span", { class: "kbd-group" }, parts.map((p) => h("kbd", { class: "kbd" }, p)));
}

let lastPointerDown = 0;
globalThis.addEventListener?.("pointerdown", () => { lastPointerDown = Date.now(); }, true);
const pressedRecently = () => Date.now() - lastPointerDown < 600;

export function button({
  label, variant = "secondary", size = "md", iconName, fullWidth = false, loading = false,
  disabled = false, onClick, refuseFocus = false, returnFocusTo, title, attrs = {}, className,
} = {}) {
  const el = h("button", {
    type: "button",
    class: ["btn", `btn-${variant}`, `btn-${size}`, fullWidth && "btn-full", loading && "is-loading", className],
    disabled: disabled || loading,
    title,
    attrs: { "aria-busy": loading ? "true" : undefined, ...attrs },
    onMousedown: refuseFocus ? (e) => e.preventDefault() : undefined,
    onClick: (e) => {
      onClick?.(e);
      if (returnFocusTo && e.detail > 0) globalThis.document.getElementById(returnFocusTo)?.focus();
    },
  }, loading ? h("span", { class: "spinner", attrs: { "aria-hidden": "true" } }) : iconName && icon(iconName),
  label !== undefined && label !== null ? h("span", { class: "btn-label" }, label) : null);
  return el;
}

export function iconButton({ iconName, label, pressed, tooltipText, tooltips = true, onClick, className,
  attrs = {}, disabled = false } = {}) {
  const el = h("button", {
    type: "button",
    class: ["icon-btn", className],
    disabled,
    attrs: { "aria-label": label, "aria-pressed": pressed === undefined ? undefined : String(Boolean(pressed)), ...attrs },
    onClick,
  }, icon(iconName));
  if (tooltips) tooltip(el, tooltipText ?? label, { describe: false });
  return el;
}

let tooltipSeq = 0;

/**
 * Attaches a tooltip to an anchor; returns the function that removes it, whose `setText` changes
 * the text. `when`, if given, is asked before each opening (a false answer opens nothing).
 */
export function tooltip(anchor, text, { placement = "above", describe = true, when } = {}) {
  const doc = globalThis.document;
  const id = `tip-${++tooltipSeq}`;
  let tip = null;
  let openTimer = 0;
  let closeTimer = 0;
  const place = () => {
    const a = anchor.getBoundingClientRect();
    const r = tip.getBoundingClientRect();
    const w = globalThis.innerWidth;
    const hgt = globalThis.innerHeight;
    let top = placement === "below" ? a.bottom + 6 : a.top - 6 - r.height;
    if (top < 4) top = a.bottom + 6;
    if (top + r.height > hgt - 4) top = a.top - 6 - r.height;
    let left = a.left + a.width / 2 - r.width / 2;
    left = Math.max(4, Math.min(left, w - 4 - r.width));
    tip.style.top = `${Math.max(4, top)}px`;
    tip.style.left = `${left}px`;
  };
  const open = () => {
    clearTimeout(openTimer);
    clearTimeout(closeTimer);
    if (tip || !text || !anchor.isConnected || (when && !when())) return;
    tip = h("div", { class: "tooltip", id, attrs: { role: "tooltip" },
      onPointerenter: () => clearTimeout(closeTimer), onPointerleave: scheduleClose }, text);
    doc.body.append(tip);
    if (describe) anchor.setAttribute("aria-describedby", id);
    place();
  };
  const close = () => {
    clearTimeout(openTimer);
    clearTimeout(closeTimer);
    tip?.remove();
    tip = null;
    if (describe) anchor.removeAttribute("aria-describedby");
  };
  const scheduleClose = () => {
    clearTimeout(openTimer);
    clearTimeout(closeTimer);
    closeTimer = setTimeout(close, 120);
  };
  const handlers = {
    pointerenter: () => { clearTimeout(closeTimer); openTimer = setTimeout(open, 400); },
    pointerleave: scheduleClose,
    focus: () => { if (!pressedRecently()) open(); },
    blur: close,
    pointerdown: close,
    keydown: (e) => { if (e.key === "Escape" && tip) { e.stopPropagation(); close(); } },
  };
  for (const [k, fn] of Object.entries(handlers)) anchor.addEventListener(k, fn);
  const remove = () => {
    close();
    for (const [k, fn] of Object.entries(handlers)) anchor.removeEventListener(k, fn);
  };
  remove.setText = (next) => {
    if (next === text) return;
    text = next;
    if (tip) { tip.textContent = text; place(); }
  };
  return remove;
}

export function banner({ tone = "info", title, body, primary, ghost } = {}) {
  const action = (a, variant) => a && button({ label: a.label, variant, size: "sm", loading: a.loading, onClick: a.onClick });
  return h("div", { class: ["banner", `banner-${tone}`], attrs: { role: tone === "danger" ? "alert" : "status" } },
    icon(tone === "danger" ? "danger" : tone === "warn" ? "warn" : "info"),
    h("div", { class: "banner-text" }, title && h("div", { class: "banner-title" }, title),
      body && h("div", { class: "banner-body" }, body)),
    (primary || ghost) && h("div", { class: "banner-actions" }, action(primary, "primary"), action(ghost, "ghost")));
}

export function switchControl({ checked = false, label, disabled = false, onClick, onChange } = {}) {
  const el = h("button", {
    type: "button", class: "switch", disabled,
    attrs: { role: "switch", "aria-checked": String(checked), "aria-label": label },
  }, h("span", { class: "switch-thumb" }));
  el.addEventListener("click", (e) => {
    onClick?.(e);
    if (e.defaultPrevented) return;
    const next = el.getAttribute("aria-checked") !== "true";
    el.setAttribute("aria-checked", String(next));
    onChange?.(next);
  });
  return el;
}

let fieldSeq = 0;

export function select({ label, value, options = [], onChange, disabled = false } = {}) {
  const id = `sel-${++fieldSeq}`;
  const sel = h("select", { id, disabled, onChange: (e) => onChange?.(e.target.value) },
    options.map((o) => h("option", { value: String(o.value), disabled: o.disabled, selected: String(o.value) === String(value) }, o.label)));
  return h("div", { class: "field" }, h("label", { class: "field-label", htmlFor: id }, label), sel);
}

export function field({ label, value = "", hint, error, status, placeholder, onInput, type = "text", inputAttrs = {} } = {}) {
  const id = `fld-${++fieldSeq}`;
  const described = [hint && `${id}-hint`, error && `${id}-err`, status && `${id}-st`].filter(Boolean).join(" ");
  const input = h("input", { id, type, value, placeholder, onInput: (e) => onInput?.(e.target.value),
    attrs: { "aria-invalid": error ? "true" : undefined, "aria-describedby": described || undefined, ...inputAttrs } });
  return h("div", { class: ["field", error && "has-error"] },
    h("label", { class: "field-label", htmlFor: id }, label), input,
    hint && h("div", { class: "field-hint", id: `${id}-hint` }, hint),
    error && h("div", { class: "field-error", id: `${id}-err` }, error),
    status && h("div", { class: "field-status", id: `${id}-st` }, status));
}

const FOCUSABLE = "button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex='-1'])";
export const focusableIn = (root) => [...root.querySelectorAll(FOCUSABLE)].filter((e) => !e.closest("[hidden]"));

const recentFocus = [];
globalThis.document?.addEventListener?.("focusin", (e) => {
  recentFocus.unshift(e.target);
  recentFocus.length = Math.min(recentFocus.length, 8);
});
const dialogStack = [];

/**
 * Opens a modal dialog; returns { el, body, footer, close }. Only the top dialog handles keys.
 */
export function dialog({ title, description, body = [], footer = [], escapeCloses = true,
  backdropCloses, initialFocus, returnFocus, fallbackFocus, onClose } = {}) {
  const doc = globalThis.document;
  const before = doc.activeElement;
  const titleId = `dlg-${++fieldSeq}`;
  const bodyEl = h("div", { class: "dialog-body" }, body);
  const footerEl = h("div", { class: "dialog-footer" }, footer);
  const panel = h("div", { class: "dialog", attrs: { role: "dialog", "aria-modal": "true", "aria-labelledby": titleId }, tabIndex: -1 },
    h("h2", { class: "dialog-title", id: titleId }, title),
    description && h("p", { class: "dialog-desc" }, description), bodyEl, footerEl);
  const layer = h("div", { class: "dialog-layer" }, h("div", { class: "dialog-backdrop" }), panel);
  const entry = { layer, panel };
  const isTop = () => dialogStack[dialogStack.length - 1] === entry;
  const close = () => {
    const at = dialogStack.indexOf(entry);
    if (at < 0) return;
    dialogStack.splice(at, 1);
    layer.remove();
    doc.removeEventListener("keydown", onKey, true);
    const below = dialogStack[dialogStack.length - 1];
    const candidates = [
      returnFocus && doc.getElementById(returnFocus), before, fallbackFocus && doc.getElementById(fallbackFocus),
      below && focusableIn(below.panel)[0],
      focusableIn(doc.body).find((e) => !e.closest(".dialog-layer")),
    ];
    const target = candidates.find((e) => e && e.isConnected);
    target?.focus();
    onClose?.();
  };
  const onKey = (e) => {
    if (!isTop()) return;
    if (e.key === "Escape" && escapeCloses) { e.preventDefault(); e.stopPropagation(); close(); return; }
    if (e.key === "Tab") {
      const items = focusableIn(panel);
      if (items.length === 0) { e.preventDefault(); panel.focus(); return; }
      const at = items.indexOf(doc.activeElement);
      const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : (at + 1) % items.length;
      e.preventDefault();
      items[next].focus();
    }
  };
  layer.querySelector(".dialog-backdrop").addEventListener("pointerdown", () => {
    if (backdropCloses ?? escapeCloses) close();
  });
  panel.addEventListener("focusout", () => {
    queueMicrotask(() => { if (isTop() && !panel.contains(doc.activeElement)) (focusableIn(panel)[0] ?? panel).focus(); });
  });
  dialogStack.push(entry);
  doc.body.append(layer);
  doc.addEventListener("keydown", onKey, true);
  const first = (initialFocus && doc.getElementById(initialFocus)) || focusableIn(panel)[0] || panel;
  first.focus();
  return { el: panel, body: bodyEl, footer: footerEl, close };
}

export const dialogOpen = () => dialogStack.length > 0;
export const recentlyFocused = () => [...recentFocus];
