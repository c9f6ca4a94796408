import { test } from "node:test";
import assert from "node:assert/strict";
import {
  COMMANDS, DesktopBridge, PasteError, AccountError, DownloadError, SaveError, UpdateError, detectPlatform,
} from "../bridge.js";
import { fakeBridge, flush } from "./fake_bridge.mjs";

test("the command table names every command once, camelCase apart from three", () => {
  const entries = Object.entries(COMMANDS);
  assert.equal(entries.length, 100);
  assert.equal(new Set(Object.values(COMMANDS)).size, 100);
  const exceptions = entries.filter(([page, cmd]) => page !== cmd.replace(/_([a-z])/g, (_, c) => c.toUpperCase()));
  assert.deepEqual(Object.fromEntries(exceptions), {
    accessibilityStatus: "get_accessibility_status",
    openAccessibilitySettings: "request_accessibility_permission",
    systemShortcut: "system_shortcut_status",
  });
  assert.equal(COMMANDS.pinnedRows, "pinned_rows");
});

test("methods send exactly their argument objects", async () => {
  const answer = () => Promise.resolve(true);
  const all = new Proxy({}, { get: () => answer });
  const f = fakeBridge(all);
  const b = f.bridge;
  const cases = [
    [() => b.query({ text: "a", offset: 0, limit: 50 }), "query", { text: "a", category: null, offset: 0, limit: 50 }],
    [() => b.query({ text: "", category: "link", offset: 5, limit: 1, sinceMs: 10 }), "query",
      { text: "", category: "link", offset: 5, limit: 1, filters: { sinceMs: 10 } }],
    [() => b.query({ text: "", offset: 0, limit: 1, deviceId: "", sourceApp: "x", untilMs: 3 }), "query",
      { text: "", category: null, offset: 0, limit: 1, filters: { sourceApp: "x", deviceId: "", untilMs: 3 } }],
    [() => b.paste("i", { plain: false, epoch: 3 }), "paste", { id: "i", plain: false, epoch: 3 }],
    [() => b.paste("i", { plain: true, epoch: 3, text: "t" }), "paste", { id: "i", plain: true, epoch: 3, text: "t" }],
    [() => b.closeOnboarding(), "close_onboarding", { status: "skipped", showPanel: false }],
    [() => b.openSettings(), "open_settings", { page: null }],
    [() => b.scheduleDelete(["a"], 5000), "schedule_delete", { ids: ["a"], delayMs: 5000 }],
    [() => b.hidePanel({ epoch: 2 }), "hide_panel", { epoch: 2 }],
    [() => b.setPanelPinned(true, 4), "set_panel_pinned", { pinned: true, epoch: 4 }],
    [() => b.accessibilityStatus(), "get_accessibility_status", {}],
    [() => b.openAccessibilitySettings(), "request_accessibility_permission", {}],
    [() => b.systemShortcut(), "system_shortcut_status", {}],
    [() => b.settings.set({ paused: false }), "set_settings", { patch: { paused: false } }],
    [() => b.media.saveToDownloads("i", "s"), "save_to_downloads", { id: "i", stamp: "s" }],
    [() => b.account.pairingInspect("code"), "pairing_inspect", { input: "code", manualServerUrl: null }],
    [() => b.account.renameDevice("d", "n"), "rename_device", { deviceId: "d", name: "n" }],
    [() => b.peer.joinRespond("r", true), "peer_join_respond", { requestId: "r", allow: true }],
    [() => b.peer.deleteItems(["a"], "local"), "peer_delete_items", { ids: ["a"], scope: "local" }],
    [() => b.updates.restartToUpdate(), "restart_to_update", {}],
  ];
  for (const [run, name, args] of cases) {
    f.calls.length = 0;
    await run();
    assert.deepEqual(f.calls, [{ name, args }], name);
  }
});

test("rejections become the page's error classes", async () => {
  const cases = [
    // [method, rejection, check]
    [(b) => b.paste("i", {}), { kind: "file_missing", names: ["a", 3], count: 2 },
      (e) => e instanceof PasteError && e.kind === "file_missing" && e.info.names.length === 1 && e.info.count === 2
        && e.message === "file_missing"],
    [(b) => b.paste("i", {}), { kind: "internal", message: "boom" },
      (e) => e instanceof PasteError && e.message === "internal: boom"],
    [(b) => b.paste("i", {}), { kind: "payload_unreadable", message: 5 },
      (e) => e instanceof PasteError && e.info.message === "" && e.message === "payload_unreadable"],
    [(b) => b.paste("i", {}), { code: "internal", message: "paste is not available in this build" },
      (e) => !(e instanceof PasteError) && e.code === "internal"],
    [(b) => b.account.info(), { code: "rate_limited", message: "slow", retryAfter: 3 },
      (e) => e instanceof AccountError && e.code === "rate_limited" && e.retryAfter === 3],
    [(b) => b.peer.state(), "plain text", (e) => e instanceof AccountError && e.code === "internal" && e.message === "plain text"],
    [(b) => b.media.download("i"), { code: "network" }, (e) => e instanceof DownloadError && e.message === "network"],
    [(b) => b.media.download("i"), new Error("x"), (e) => e instanceof DownloadError && e.code === "internal"],
    [(b) => b.media.saveToDownloads("i", "s"), { code: "weird" }, (e) => e instanceof SaveError && e.code === "failed"],
    [(b) => b.media.saveToDownloads("i", "s"), { code: "denied", message: "no" }, (e) => e.code === "denied" && e.message === "no"],
    [(b) => b.media.saveToDownloads("i", "s"), 7, (e) => e instanceof SaveError && e.code === "failed"],
    [(b) => b.updates.check(), "panel_visible", (e) => e instanceof UpdateError && e.code === "panel_visible"],
    [(b) => b.updates.restartToUpdate(), new Error("no_update_ready"), (e) => e.code === "no_update_ready"],
    [(b) => b.updates.check(), { code: "x" }, (e) => e.code === "failed"],
    [(b) => b.exportHistory({}), { code: "disk_full" }, (e) => e instanceof SaveError && e.code === "disk_full"],
  ];
  for (const [run, rejection, check] of cases) {
    const b = new DesktopBridge({ invoke: () => Promise.reject(rejection), listen: async () => () => {} });
    await assert.rejects(run(b), (e) => { assert.ok(check(e), JSON.stringify(rejection)); return true; });
  }
  const same = new AccountError("x", "y");
  const b = new DesktopBridge({ invoke: () => Promise.reject(same) });
  await assert.rejects(b.account.logout(), (e) => e === same);
  await assert.rejects(b.account.lanTakeOver(), (e) => e.code === "internal"
    && e.message === "lanTakeOver: the LAN host was replaced by peer sync");
});

test("export follows progress, resolves null when cancelled and unsubscribes", async () => {
  let finish;
  const f = fakeBridge({ export_history: () => new Promise((res, rej) => { finish = { res, rej }; }) });
  const seen = [];
  const p = f.bridge.exportHistory({ includeFiles: true, stamp: "s", onProgress: (x) => seen.push(x) });
  await flush();
  f.emit("export_progress", { done: 1 });
  finish.rej({ code: "cancelled" });
  assert.equal(await p, null);
  assert.deepEqual(seen, [{ done: 1 }]);
  assert.equal(f.listenerCount("export_progress"), 0);
  assert.deepEqual(f.named("export_history")[0].args, { includeFiles: true, stamp: "s" });
});

test("unsubscribing before registration completes leaves no listener", async () => {
  let resolveListen;
  const removed = [];
  const b = new DesktopBridge({
    invoke: async () => null,
    listen: () => new Promise((res) => { resolveListen = res; }),
  });
  const got = [];
  const off = b.on("items_changed", (p) => got.push(p));
  assert.equal(b.pendingListens.size, 1);
  off();
  resolveListen(() => removed.push("gone"));
  await b.subscriptionsReady();
  assert.deepEqual(removed, ["gone"]);
  assert.equal(b.pendingListens.size, 0);
});

test("a failed registration warns and is dropped", async () => {
  const warnings = [];
  const warn = console.warn;
  console.warn = (m) => warnings.push(m);
  try {
    const b = new DesktopBridge({ invoke: async () => null, listen: () => Promise.reject(new Error("no")) });
    b.on("sync_status", () => {});
    await b.subscriptionsReady();
    assert.deepEqual(warnings, ["Could not register desktop event listener: sync_status"]);
  } finally {
    console.warn = warn;
  }
});

test("subscriptionsReady waits for registrations added meanwhile", async () => {
  const resolvers = [];
  const b = new DesktopBridge({ invoke: async () => null, listen: () => new Promise((r) => resolvers.push(r)) });
  b.on("a", () => {});
  let ready = false;
  b.subscriptionsReady().then(() => { ready = true; });
  await flush();
  b.on("b", () => {});
  resolvers[0](() => {});
  await flush();
  assert.equal(ready, false);
  await flush();
  resolvers[1](() => {});
  await flush();
  assert.equal(ready, true);
});

test("media URLs and the platform", () => {
  const linux = new DesktopBridge({ userAgent: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit", navigatorPlatform: "Linux x86_64" });
  assert.equal(linux.mediaUrl("abc", "thumb"), "zorvane-media://localhost/thumb_abc");
  assert.equal(linux.mediaUrl("a/b c", "full"), "zorvane-media://localhost/full_a%2Fb%20c");
  assert.equal(linux.platform, "linux");
  const win = new DesktopBridge({ userAgent: "Mozilla/5.0 (Windows NT 10.0)", navigatorPlatform: "Win32" });
  assert.equal(win.mediaUrl("abc", "thumb"), "http://zorvane-media.localhost/thumb_abc");
  const cases = [["Win32", "", "win"], ["Linux x86_64", "", "linux"], ["Linux armv8", "Android 14", "mac"], ["MacIntel", "", "mac"]];
  for (const [p, ua, want] of cases) assert.equal(detectPlatform(p, ua), want, p);
});

test("isOnboardingOpen asks the window-exists test", async () => {
  const f = fakeBridge({}, { openWindow: "onboarding" });
  assert.equal(await f.bridge.isOnboardingOpen(), true);
  assert.equal(f.calls.length, 0);
});
