// Stand-in for the bundle's shell.js in the Chromium page tests: a small seeded history answering
// the commands at once, and `window.__zorvaneTest` to fire events and read the calls made.
// The query string picks the data: ?rows=N adds N plain rows, ?paste=ok|copied_only, ?icons=held
// keeps every `app_icon` unanswered until `__zorvaneTest.answerIcons` gives the icons, ?pages=fail
// fails every page after the first until `__zorvaneTest.pagesLoad` is called.
const params = new URLSearchParams(location.search);
const day = 86_400_000;
const now = Date.now();
const base = { sourceApp: "gedit", sourceAppName: "Text Editor", pinned: false, deviceId: "", isLocal: true,
  deviceName: "desk", devicePlatform: "linux", createdAt: now - 5 * day };
const seeded = [
  { ...base, id: "t1", category: "text", kind: "text", preview: "Meeting notes: bring the quarterly figures", charCount: 42, lastUsedAt: now - 60_000, pinned: true },
  { ...base, id: "h1", category: "text", kind: "text", preview: "<b>bold</b><script>alert(1)</script><img src=x onerror=alert(2)>", charCount: 64, lastUsedAt: now - 3_600_000 * 2, hasRich: true },
  { ...base, id: "l1", category: "link", kind: "text", preview: "https://user@docs.example.org/guide?utm_source=mail", charCount: 51, lastUsedAt: now - 3_600_000 * 3 },
  { ...base, id: "c1", category: "code", kind: "text", preview: "for (const x of xs) { total += x; }", charCount: 35, lastUsedAt: now - day, sourceApp: "code", sourceAppName: "Code" },
  { ...base, id: "i1", category: "image", kind: "image", preview: "", charCount: 0, lastUsedAt: now - day - 3_600_000, width: 640, height: 480, byteSize: 48_213 },
  { ...base, id: "f1", category: "file", kind: "file", preview: "report.pdf", charCount: 0, lastUsedAt: now - 3 * day, fileCount: 3, firstName: "report.pdf", firstIsDir: false, byteSize: 1_572_864, pinned: true },
  { ...base, id: "r1", category: "text", kind: "text", preview: "来自另一台设备的文本", charCount: 10, lastUsedAt: now - 4 * day, isLocal: false, deviceId: "dev-2", deviceName: "Laptop", devicePlatform: "macos" },
];
const extra = Number(params.get("rows") ?? 0);
for (let i = 0; i < extra; i += 1) {
  seeded.push({ ...base, id: `n${i}`, category: "text", kind: "text", preview: `Row number ${i} of the seeded history`, charCount: 30, lastUsedAt: now - 5 * day - i * 60_000 });
}
const items = seeded;
const calls = [];
const listeners = new Map();
let epoch = 1;
const heldIcons = [];
let pagesFail = params.get("pages") === "fail";

const match = (r, a) => (!a.category || r.category === a.category)
  && (!a.text || r.preview.toLowerCase().includes(String(a.text).toLowerCase()))
  && (a.filters?.sourceApp === undefined || r.sourceApp === a.filters.sourceApp)
  && (a.filters?.deviceId === undefined || (a.filters.deviceId === "" ? r.isLocal : r.deviceId === a.filters.deviceId))
  && (a.filters?.sinceMs === undefined || r.lastUsedAt >= a.filters.sinceMs)
  && (a.filters?.untilMs === undefined || r.lastUsedAt < a.filters.untilMs);
const handlers = {
  query: (a) => {
    if (pagesFail && a.offset > 0) throw { code: "internal", message: "database error: database disk image is malformed" };
    const all = items.filter((r) => match(r, a)); return { items: all.slice(a.offset, a.offset + a.limit), total: all.length }; },
  pinned_rows: () => items.filter((r) => r.pinned),
  get_payload: ({ id }) => {
    const r = items.find((x) => x.id === id);
    if (!r) throw { code: "internal", message: "no such item" };
    if (r.kind === "image") return { kind: "image", id, text: "", width: r.width, height: r.height, byteSize: r.byteSize };
    if (r.kind === "file") return { kind: "file", id, text: "", files: [
      { path: "/home/u/report.pdf", name: "report.pdf", isDir: false, exists: true },
      { path: "/home/u/data", name: "data", isDir: true, exists: true },
      { path: "/home/u/gone.txt", name: "gone.txt", isDir: false, exists: false }] };
    return { kind: "text", id, text: r.text ?? r.preview };
  },
  paste: () => (params.get("paste") === "ok" ? { status: "ok" } : { status: "copied_only", message: "the target window is elevated" }),
  get_panel_state: () => ({ epoch, visible: true, hiding: false, pinned: false }),
  get_settings: () => ({ paused: params.get("paused") === "1", hotkey: "Ctrl+`", blacklist: [] }),
  set_settings: () => null,
  account_info: () => ({ loggedIn: params.get("cloud") === "1", serverUrl: null, accountId: null, deviceId: "d", deviceName: "desk",
    defaultDeviceName: "desk", lastServerUrl: null, defaultServerUrl: "https://sync.example:8443", lan: null, status: { state: "idle", pendingOps: 0 } }),
  list_devices: () => [{ id: "a" }, { id: "b" }],
  peer_state: () => ({ group: null, problem: null }),
  get_accessibility_status: () => true,
  media_states: ({ ids }) => (params.get("cloud") === "1" && ids.includes("i1") ? { i1: { state: "thumbnailOnly" } } : {}),
  set_pinned: ({ id, on }) => { const r = items.find((x) => x.id === id); if (r) r.pinned = on; return true; },
  schedule_delete: () => null,
  cancel_delete: ({ ids }) => ids.length,
  commit_pending_deletes: () => { return null; },
  hide_panel: () => "hidden",
  set_panel_pinned: () => true,
  open_settings: () => null,
  filter_apps: () => [{ id: "gedit", displayName: "Text Editor", count: 5 }, { id: "code", displayName: "Code", count: 1 }],
  filter_devices: () => [{ deviceId: "", isLocal: true, deviceName: "desk", devicePlatform: "linux", count: 6 },
    { deviceId: "dev-2", isLocal: false, deviceName: "Laptop", devicePlatform: "macos", count: 1 }],
  app_icon: ({ id }) => (params.get("icons") === "held" ? new Promise((resolve) => heldIcons.push({ id, resolve })) : null),
  get_locale: () => window.__ZORVANE_LOCALE__ ?? "en",
  get_onboarding_phase: () => "done",
};

export async function invoke(name, args = {}) {
  const call = { name, args: JSON.parse(JSON.stringify(args)), at: performance.now(), done: null };
  calls.push(call);
  // ?bare=1: a build that carries none of the commands.
  const h = params.get("bare") === "1" ? undefined : handlers[name];
  if (!h) throw { code: "internal", message: `${name} is not available in this build` };
  // The answer crosses a JSON channel in the real program too.
  const answer = JSON.parse(JSON.stringify((await h(args)) ?? null));
  await null;
  call.done = performance.now();
  return answer;
}

export async function listen(name, handler) {
  if (!listeners.has(name)) listeners.set(name, new Set());
  listeners.get(name).add(handler);
  return () => listeners.get(name).delete(handler);
}

export async function windowExists() { return false; }
export function windowLabel() { return "panel"; }

window.__zorvaneTest = {
  calls,
  pagesLoad() { pagesFail = false; },
  emit(name, payload) { for (const fn of [...(listeners.get(name) ?? [])]) fn(payload); },
  // A row added with `text` answers that text as its payload; its preview stays the row's own.
  add(row) { items.unshift({ ...base, category: "text", kind: "text", charCount: row.preview.length, lastUsedAt: Date.now(), ...row }); this.emit("items_changed", { topId: row.id, insertedId: row.id }); },
  // Answers the held `app_icon` calls: the icon of each id from `icons` (a data URL, as the program
  // sends it), null for the others.
  answerIcons(icons) { for (const { id, resolve } of heldIcons.splice(0)) resolve(icons[id] ?? null); },
  show(source = "hotkey") { epoch += 1; this.emit("panel_shown", { seq: epoch, passive: false, source, epoch }); return epoch; },
};
