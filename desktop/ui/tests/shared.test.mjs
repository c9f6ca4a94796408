import { test } from "node:test";
import assert from "node:assert/strict";
import {
  createStore, formatHotkey, formatBytes, resolveLocale, localeFromLanguages, createAppIconCache,
  PermissionsStore, relativeTime, fileStamp, deviceLabel, devicePlatform, isRemoteMedia, permissionNeedsAttention,
} from "../shared.js";
import { fakeBridge, flush } from "./fake_bridge.mjs";

test("store merges objects, replaces others and skips the same value", () => {
  const s = createStore({ a: 1, b: 2 });
  const seen = [];
  s.subscribe((next, prev) => seen.push([next, prev]));
  s.setState({ b: 3 });
  assert.deepEqual(s.getState(), { a: 1, b: 3 });
  s.setState((st) => st);
  assert.equal(seen.length, 1);
  s.setState({ c: 1 }, true);
  assert.deepEqual(s.getState(), { c: 1 });
  assert.deepEqual(s.getInitialState(), { a: 1, b: 2 });
  assert.deepEqual(seen[1][1], { a: 1, b: 3 });
});

test("hotkey texts by platform", () => {
  const cases = [
    ["Ctrl+Shift++", "win", "Ctrl+Shift++"],
    ["cmdorctrl+k", "win", "Ctrl+K"],
    ["cmdorctrl+k", "mac", "⌘K"],
    ["win+v", "win", "Win+V"],
    ["win+v", "linux", "Super+V"],
    ["Shift+Alt+Ctrl+Meta+Enter", "mac", "⌃⌥⇧⌘↵"],
    ["Alt+`", "linux", "Alt+`"],
    ["Mod+Backspace", "linux", "Ctrl+Backspace"],
    ["Mod+Backspace", "mac", "⌘⌫"],
    ["ctrl+pagedown", "linux", "Ctrl+PgDn"],
    ["alt+F4", "linux", "Alt+F4"],
    ["a+b", "linux", "B"],
  ];
  for (const [text, platform, want] of cases) assert.equal(formatHotkey(text, platform), want, `${text} ${platform}`);
});

test("byte sizes", () => {
  const cases = [[1023, "1023 B"], [1536, "1.5 KB"], [10752, "11 KB"], [0, ""], [-5, ""], [NaN, ""],
    ["12", ""], [5 * 1024 * 1024, "5 MB"], [3 * 1024 ** 4, "3072 GB"]];
  for (const [n, want] of cases) assert.equal(formatBytes(n), want, String(n));
});

test("small formatting helpers", () => {
  const t = (k, p) => (p ? `${k}:${JSON.stringify(p)}` : k);
  assert.equal(relativeTime(0, 59_000, t), "justNow");
  assert.equal(relativeTime(0, 61 * 60_000, t), 'hoursAgo:{"n":1}');
  assert.equal(relativeTime(0, 49 * 3600_000, t), 'daysAgo:{"n":2}');
  assert.equal(fileStamp(new Date(2026, 2, 4, 9, 5, 7)), "2026-03-04 09.05.07");
  assert.equal(deviceLabel({ isLocal: true, name: "x" }, t), "deviceThis");
  assert.equal(deviceLabel({ isLocal: false, name: "  " }, t), "deviceUnknown");
  assert.equal(deviceLabel({ isLocal: false, name: " Pad " }, t), "Pad");
  assert.equal(devicePlatform("IPadOS").icon, "tablet");
  assert.equal(devicePlatform("beos").icon, "computer");
  assert.deepEqual(["thumbnailOnly", "downloading", "failed", "uploading"].map((s) => isRemoteMedia({ state: s })),
    [true, true, true, false]);
  assert.equal(permissionNeedsAttention({ required: true, state: "denied" }), true);
  assert.equal(permissionNeedsAttention({ required: true, state: "unknown" }), false);
});

// Timers that only move when told to.
function fakeTimers() {
  let now = 0;
  let seq = 0;
  const pending = new Map();
  return {
    setTimeout: (fn, ms) => { pending.set(++seq, { fn, at: now + ms }); return seq; },
    clearTimeout: (id) => pending.delete(id),
    advance(ms) {
      now += ms;
      for (const [id, t] of [...pending]) if (t.at <= now) { pending.delete(id); t.fn(); }
    },
  };
}

test("locale choice", async () => {
  const never = { getLocale: () => new Promise(() => {}) };
  const answers = (v) => ({ getLocale: () => Promise.resolve(v) });
  const failing = { getLocale: () => Promise.reject(new Error("no")) };
  // A global outside the two waits for get_locale.
  assert.equal(await resolveLocale({ global: "fr", bridge: answers("zh-CN"), languages: ["en"] }), "zh-CN");
  // No answer in 300 ms: the browser's Traditional Chinese tag still gives Chinese.
  const timers = fakeTimers();
  const p = resolveLocale({ global: undefined, bridge: never, languages: ["zh-TW"], timers });
  timers.advance(300);
  assert.equal(await p, "zh-CN");
  assert.equal(await resolveLocale({ global: undefined, bridge: failing, languages: ["C.UTF-8", "en-GB"] }), "en");
  assert.equal(await resolveLocale({ given: "zh-CN", bridge: failing }), "zh-CN");
  // The global wins at once; a later answer replaces it.
  let later = null;
  assert.equal(await resolveLocale({ global: "en", bridge: answers("zh-CN"), onLater: (l) => { later = l; } }), "en");
  await flush();
  assert.equal(later, "zh-CN");
  const cases = [[["POSIX"], undefined, "en"], [[], "zh-Hans", "zh-CN"], [[" ", "c"], "de-DE", "en"],
    [[], undefined, "en"], [["C.UTF-8", "ZH-hk"], undefined, "zh-CN"]];
  for (const [list, single, want] of cases) assert.equal(localeFromLanguages(list, single), want, String(list));
});

test("two asks for one icon send one command; failures cache nothing", async () => {
  let fail = true;
  const f = fakeBridge({ app_icon: ({ id }) => (fail ? Promise.reject(new Error("x")) : Promise.resolve(`data:${id}`)) });
  const cache = createAppIconCache(f.bridge);
  assert.equal(await cache.lookup(" Foo "), null);
  fail = false;
  const [a, b] = await Promise.all([cache.lookup("foo"), cache.lookup(" FOO")]);
  assert.equal(a, "data:foo");
  assert.equal(b, "data:foo");
  assert.equal(f.named("app_icon").length, 2);
  assert.deepEqual(f.named("app_icon")[0].args, { id: "Foo" });
  assert.equal(await cache.lookup("foo"), "data:foo");
  assert.equal(f.named("app_icon").length, 2);
});

test("permission rows: a failed refresh after rows keeps them", async () => {
  let fail = false;
  const rows = [{ id: "notifications", required: false, state: "granted" }];
  const f = fakeBridge({ permissions_status: () => (fail ? Promise.reject(new Error("x")) : Promise.resolve(rows)),
    relaunch_app: () => Promise.reject("paste_in_progress"), send_test_notification: true,
    open_permission_settings: false });
  const ps = new PermissionsStore(f.bridge);
  const off = ps.connect();
  await flush(40);
  assert.deepEqual(ps.getState().statuses, rows);
  fail = true;
  await ps.refresh();
  assert.equal(ps.getState().loadFailed, false);
  assert.deepEqual(ps.getState().statuses, rows);
  f.emit("permissions_changed", { statuses: [] });
  assert.deepEqual(ps.getState().statuses, []);
  await ps.relaunch();
  assert.equal(ps.getState().relaunchError, "paste_in_progress");
  await ps.testNotification();
  assert.equal(ps.getState().notificationTest, "sent");
  await ps.open("x");
  assert.equal(ps.getState().openFailed, "x");
  await ps.testNetwork();
  assert.equal(ps.getState().networkTest, "internal");
  off();
  assert.equal(f.listenerCount("permissions_changed"), 0);
  const fresh = new PermissionsStore(fakeBridge({ permissions_status: () => Promise.reject(new Error("x")) }).bridge);
  await fresh.refresh();
  assert.equal(fresh.getState().loadFailed, true);
});
