import { test } from "node:test";
import assert from "node:assert/strict";
import {
  SettingsNavigator, offeredPages, listKeyTarget, judgeKeyPress, recorderHintKey, findFreeHotkey, failedHotkeyOf,
  extraHotkeyError, splitSuffixInput, parseSuffixToken, addSuffixTokens, toggleSuffixGroup, SUFFIX_GROUPS,
  historyLimitChoices, autoDownloadChoices, autoDownloadPatch, ExportController, exportPercent, clearHistory,
  clearHistoryFailure,
  blacklistSet, privacyRows, resolveTypedApp, createSaveIndicator, sidebarCard, timeLeft, updateStatusText,
  updateErrorKey,
} from "../settings-logic.js";
import { createStore } from "../shared.js";
import { t } from "../i18n.js";
import { fakeTimers } from "./fake_clock.mjs";
import { fakeBridge, flush } from "./fake_bridge.mjs";

test("navigation takes newer requests, acknowledges all and shows only offered pages", async () => {
  const f = fakeBridge({ pending_settings_page: { seq: 2, page: "privacy" }, ack_settings_page: null });
  const nav = new SettingsNavigator(f.bridge, { offered: () => offeredPages({ platform: "linux" }) });
  nav.connect();
  await flush();
  assert.equal(nav.getState().page, "privacy", "a request made before the listener is shown once");
  f.emit("settings_navigate", { seq: 5, page: "about" });
  f.emit("settings_navigate", { seq: 3, page: "sync" });
  f.emit("settings_navigate", { seq: 6, page: "permissions" });
  f.emit("settings_navigate", { seq: 7, page: "nonsense" });
  f.emit("settings_navigate", { seq: 7, page: "sync" });
  await flush();
  assert.equal(nav.getState().page, "about");
  assert.deepEqual(f.named("ack_settings_page").map((c) => c.args.seq), [2, 5, 6, 7]);
});

test("a page that stops being offered falls back to general", () => {
  let pages = ["general", "sync"];
  const nav = new SettingsNavigator(fakeBridge().bridge, { offered: () => pages });
  nav.choose("sync");
  pages = ["general"];
  nav.offeredChanged();
  assert.equal(nav.getState().page, "general");
});

test("offered pages", () => {
  assert.deepEqual(offeredPages({ platform: "linux" }), ["general", "shortcuts", "clipboard", "privacy", "sync", "about"]);
  assert.ok(offeredPages({ platform: "mac", permissionRows: [{ id: "accessibility" }] }).includes("permissions"));
  assert.ok(!offeredPages({ platform: "mac", permissionRows: [] }).includes("permissions"));
  assert.ok(!offeredPages({ hasLan: false, account: { failed: false, info: { loggedIn: false, status: { state: "idle" } } } }).includes("sync"));
});

test("page list keys wrap and skip disabled entries", () => {
  const entries = [{}, { disabled: true }, {}, {}];
  const cases = [
    ["ArrowDown", 0, false, 2], ["ArrowUp", 0, false, 3], ["ArrowDown", 3, false, 0], ["Home", 2, false, 0],
    ["End", 0, false, 3], ["ArrowRight", 0, true, 2], ["ArrowDown", 0, true, null], ["a", 0, false, null],
  ];
  for (const [key, at, horizontal, want] of cases) assert.equal(listKeyTarget(key, at, entries, { horizontal }), want, `${key} ${at}`);
});

test("recorder judges key presses", () => {
  const press = (code, key, mods = {}) => ({ code, key, keyCode: 0, isComposing: false, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods });
  const cases = [
    ["composition", { ...press("KeyA", "a"), isComposing: true }, { action: "ime" }],
    ["key code 229", { ...press("KeyA", "a"), keyCode: 229 }, { action: "ime" }],
    ["Process key", press("KeyA", "Process"), { action: "ime" }],
    ["Escape stops", press("Escape", "Escape"), { action: "stop" }],
    ["Shift+Escape stops", press("Escape", "Escape", { shiftKey: true }), { action: "stop" }],
    ["Ctrl+Alt+Escape stops", press("Escape", "Escape", { ctrlKey: true, altKey: true }), { action: "stop" }],
    ["a bare modifier is ignored", press("ShiftLeft", "Shift", { shiftKey: true }), { action: "ignore" }],
    ["right control alone is ignored", press("ControlRight", "Control", { ctrlKey: true }), { action: "ignore" }],
    ["Shift+A needs a primary modifier", press("KeyA", "A", { shiftKey: true }), { action: "needModifier" }],
    ["a key without a name", press("NumpadAdd", "+", { ctrlKey: true }), { action: "unsupported" }],
    ["modifier order is Ctrl, Alt, Shift, Meta", press("KeyV", "v", { metaKey: true, shiftKey: true, altKey: true, ctrlKey: true }),
      { action: "commit", spec: "Ctrl+Alt+Shift+Meta+V" }],
    ["backquote", press("Backquote", "`", { altKey: true }), { action: "commit", spec: "Alt+`" }],
    ["arrow names", press("ArrowUp", "ArrowUp", { ctrlKey: true }), { action: "commit", spec: "Ctrl+Up" }],
    ["F12", press("F12", "F12", { altKey: true }), { action: "commit", spec: "Alt+F12" }],
    ["F13 has no name", press("F13", "F13", { altKey: true }), { action: "unsupported" }],
    ["quote is an apostrophe", press("Quote", "'", { ctrlKey: true }), { action: "commit", spec: "Ctrl+'" }],
    ["digit", press("Digit0", "0", { ctrlKey: true }), { action: "commit", spec: "Ctrl+0" }],
  ];
  for (const [name, e, want] of cases) assert.deepEqual(judgeKeyPress(e), want, name);
  assert.equal(recorderHintKey("needModifier", "linux"), "settingsHotkeyHintNeedPrimaryModifierLinux");
});

test("free hotkey search", async (t) => {
  const cases = [
    ["skips the current and the failed spec ignoring case", { current: "alt+`", failed: "Ctrl+Alt+V" }, { "Alt+Shift+V": true },
      "Alt+Shift+V", ["Alt+Shift+V"]],
    ["goes on past taken candidates", {}, { "Alt+`": false, "Ctrl+Alt+V": true }, "Ctrl+Alt+V", ["Alt+`", "Ctrl+Alt+V"]],
    ["none free", {}, {}, null, ["Alt+`", "Ctrl+Alt+V", "Alt+Shift+V", "Ctrl+Alt+`", "Ctrl+Alt+C", "Alt+Shift+C"]],
    ["a failing probe ends the search", {}, { "Alt+`": "fail" }, null, ["Alt+`"]],
  ];
  for (const [name, opts, answers, want, probed] of cases) {
    await t.test(name, async () => {
      const f = fakeBridge({ probe_hotkey: ({ hotkey }) => (answers[hotkey] === "fail" ? Promise.reject("hotkey probe timed out") : answers[hotkey] ?? false) });
      assert.equal(await findFreeHotkey(f.bridge, opts), want);
      assert.deepEqual(f.named("probe_hotkey").map((c) => c.args.hotkey), probed);
    });
  }
  assert.equal(failedHotkeyOf("HOTKEY_REGISTER_FAILED: Ctrl+Q "), "Ctrl+Q");
  assert.equal(failedHotkeyOf("INVALID_HOTKEY:x"), null);
});

test("extra hotkey failures", () => {
  const cases = [
    ["HOTKEY_IN_USE:ctrl+shift+f", { key: "shortcutsInUse", values: { hotkey: "Ctrl+Shift+F" } }],
    ["HOTKEY_REGISTER_FAILED:Alt+P", { key: "shortcutsTaken", values: { hotkey: "Alt+P" } }],
    ["INVALID_HOTKEY: unknown key 'Foo'", { key: "settingsErrorInvalidHotkey", values: { detail: "unknown key 'Foo'" } }],
    [{ code: "internal", message: "extra hotkeys file not saved: denied" }, { key: "shortcutsSaveFailed", values: {} }],
  ];
  for (const [error, want] of cases) assert.deepEqual(extraHotkeyError(error, "linux"), want);
});

test("suffix tokens", () => {
  const none = "No extension";
  const cases = [
    ["*.TAR.GZ", { suffix: "gz", lastOnly: true }],
    ["*.PDF", { suffix: "pdf", lastOnly: false }],
    ["..docx", { suffix: "docx", lastOnly: false }],
    [none, { suffix: "", lastOnly: false }],
    ["a/b", { error: "suffixErrChar", input: "a/b" }],
    ["x:y", { error: "suffixErrChar", input: "x:y" }],
    ["tab\there", { error: "suffixErrChar", input: "tab\there" }],
    ["report.", { error: "suffixErrEmpty", input: "report." }],
    ["***", { error: "suffixErrEmpty", input: "***" }],
    ["a".repeat(32), { suffix: "a".repeat(32), lastOnly: false }],
    ["a".repeat(45), { error: "suffixErrLong", input: `${"a".repeat(40)}…` }],
    ["文".repeat(32), { suffix: "文".repeat(32), lastOnly: false }],
  ];
  for (const [token, want] of cases) assert.deepEqual(parseSuffixToken(token, none), want, token);
  assert.deepEqual(splitSuffixInput(" pdf, doc;zip，rar；7z  "), ["pdf", "doc", "zip", "rar", "7z"]);
});

test("adding suffixes keeps one of each, refuses past 200 and shows at most three messages", () => {
  const r = addSuffixTokens(["pdf"], ["PDF", "a.b.c", "x.y", "p.q", "m.n", "?", "/", "\\", ":"], "No extension");
  assert.deepEqual(r.list, ["pdf", "c", "y", "q", "n"]);
  assert.equal(r.hints.length, 3);
  assert.equal(r.errors.length, 3);
  const full = Array.from({ length: 200 }, (_, i) => `s${i}`);
  assert.deepEqual(addSuffixTokens(full, ["new", "s1"], "No extension").errors.map((e) => e.key), ["suffixErrFull"]);
});

test("quick-add groups toggle as a whole", () => {
  const archives = SUFFIX_GROUPS.find((g) => g.key === "suffixGroupArchives");
  const added = toggleSuffixGroup(["zip", "exe"], archives);
  assert.deepEqual(added.list, ["zip", "exe", "rar", "7z", "tar", "gz", "tgz", "bz2", "xz"]);
  assert.deepEqual(toggleSuffixGroup(added.list, archives).list, ["exe"]);
  const nearlyFull = Array.from({ length: 195 }, (_, i) => `s${i}`);
  const refused = toggleSuffixGroup(nearlyFull, archives);
  assert.deepEqual([refused.list.length, refused.errors[0].key], [195, "suffixErrFull"]);
});

test("history limit and auto-download choices", () => {
  assert.deepEqual(historyLimitChoices(10000).map((c) => c.value), [1000, 10000, 50000, 0]);
  const custom = historyLimitChoices(2500);
  assert.equal(custom.length, 5);
  assert.deepEqual(custom[4], { value: 2500, key: "historyLimitCustom", values: { count: "2,500" } });
  assert.deepEqual(historyLimitChoices(1234567)[4].values, { count: "1,234,567" });
  assert.deepEqual(autoDownloadChoices(100).map((c) => c.value), [0, 5, 25, 50, 100]);
  assert.deepEqual(autoDownloadChoices(25).map((c) => c.value), [0, 5, 25, 50]);
  assert.deepEqual(autoDownloadPatch(0), { autoDownloadMb: null });
  assert.deepEqual(autoDownloadPatch(25), { autoDownloadMb: 25 });
});

test("export reports progress, its result and its failures", async (t) => {
  const when = new Date(2026, 0, 2, 3, 4, 5);
  const cases = [
    ["done", () => ({ fileName: "Zorvane 2026-01-02 03.04.05.zip", items: 12 }),
      { key: "exportHistoryDone", values: { count: 12, name: "Zorvane 2026-01-02 03.04.05.zip" } }],
    ["done with unreadable items", () => ({ fileName: "Zorvane 2026-01-02 03.04.05.zip", items: 2943, unreadable: 57 }),
      { key: "exportHistoryDoneUnreadable", values: { count: 2943, name: "Zorvane 2026-01-02 03.04.05.zip", n: 57 } }],
    ["cancelled", () => Promise.reject({ code: "cancelled", message: "export cancelled" }), { key: "exportHistoryCancelled", values: {} }],
    ["no folder", () => Promise.reject({ code: "no_folder", message: "x" }), { key: "exportHistoryFailed", values: { reason: "exportHistoryErrNoFolder" } }],
    ["other", () => Promise.reject({ code: "internal", message: "export_history is not available in this build" }),
      { key: "exportHistoryFailed", values: { reason: "" } }],
  ];
  for (const [name, answer, want] of cases) {
    await t.test(name, async () => {
      let release;
      const f = fakeBridge({ export_history: () => new Promise((r) => { release = () => r(answer()); }), cancel_export: null });
      const ex = new ExportController(f.bridge, { now: () => when });
      const run = ex.start(true);
      await flush();
      f.emit("export_progress", { done: 5, total: 3 });
      assert.deepEqual([ex.getState().done, ex.getState().total, exportPercent(ex.getState())], [5, 5, 100]);
      f.emit("export_progress", { done: 1, total: 3 });
      assert.equal(exportPercent(ex.getState()), 33);
      ex.cancel();
      release();
      await run;
      assert.deepEqual(ex.getState().result, want);
      assert.deepEqual(f.named("export_history")[0].args, { includeFiles: true, stamp: "2026-01-02 03.04.05" });
      assert.equal(f.named("cancel_export").length, 1);
      assert.equal(f.listenerCount("export_progress"), 0, "progress listener removed");
    });
  }
});

test("clear history in and out of a group", async () => {
  const f = fakeBridge({ clear_history: 3, peer_clear_history: 0 });
  assert.deepEqual(await clearHistory(f.bridge), { key: "clearHistoryDone", values: { count: 3 } });
  assert.deepEqual(await clearHistory(f.bridge, { inGroup: true, scope: "this_device" }), { key: "clearHistoryNothing", values: {} });
  assert.deepEqual(f.named("peer_clear_history")[0].args, { scope: "this_device" });
  f.handlers.clear_history = () => Promise.reject("local database error: busy");
  await assert.rejects(clearHistory(f.bridge));
});

// A failed clear is answered with the store's own text: a plain text from `clear_history`, the
// message of a {code "local"} error from `peer_clear_history`. The words fit the cause.
test("a failed clear says why in words that fit the cause", async () => {
  const damaged = ["The history file is damaged. Nothing was removed. Export history saves what can still be read.",
    "历史文件已损坏，未删除任何内容。“导出历史”可保存仍能读取的内容。"];
  const busy = (detail) => [`Nothing was removed. Try again in a moment. (${detail})`, `未删除任何内容，请稍后重试。（${detail}）`];
  const cases = [
    ["a damaged page", "database error: database disk image is malformed", damaged],
    ["a file that is not a database", "database error: file is not a database", damaged],
    ["a locked database", "database error: database is locked", busy("database error: database is locked")],
    ["a busy table", "database error: database table is locked", busy("database error: database table is locked")],
  ];
  for (const [name, text, [en, zh]] of cases) {
    for (const [inGroup, reject] of [[false, () => Promise.reject(text)], [true, () => Promise.reject({ code: "local", message: text })]]) {
      const f = fakeBridge({ clear_history: reject, peer_clear_history: reject });
      const error = await clearHistory(f.bridge, { inGroup, scope: "everywhere" }).then(() => null, (e) => e);
      assert.ok(error, name);
      const { key, values } = clearHistoryFailure(error);
      assert.equal(t("en", key, values), en, `${name}, in a group: ${inGroup}`);
      assert.equal(t("zh-CN", key, values), zh, `${name}, in a group: ${inGroup}`);
      assert.ok(!t("en", key, values).includes("cannot open, read or write"), name);
    }
  }
});

test("ignored apps", async () => {
  assert.deepEqual(blacklistSet(["KeePass.exe", " keepass.exe ", "x"], "keepass.exe", false), ["x"]);
  assert.deepEqual(blacklistSet(["x"], "X ", true), ["x"]);
  const rows = privacyRows([{ id: "firefox", displayName: "Firefox", count: 3 }, { id: "code", displayName: "Visual Studio Code", count: 0 }],
    [" FIREFOX", "keepassxc"]);
  assert.deepEqual(rows.map((r) => [r.id, r.name, r.on, r.showId, r.count]),
    [["firefox", "Firefox", true, false, 3], ["code", "Visual Studio Code", false, true, 0], ["keepassxc", "keepassxc", true, false, 0]]);
  const f = fakeBridge({ resolve_app: ({ input }) => (input === "gimp" ? { id: "gimp-2.10", displayName: "GIMP" } : null) });
  assert.deepEqual(await resolveTypedApp(f.bridge, " firefox ", [{ id: "firefox", displayName: "Firefox" }], "linux"), { id: "firefox", name: "Firefox" });
  assert.deepEqual(await resolveTypedApp(f.bridge, "gimp", [], "linux"), { id: "gimp-2.10", name: "GIMP" });
  assert.equal(await resolveTypedApp(f.bridge, "tool.exe", [], "linux"), null);
  assert.deepEqual(await resolveTypedApp(f.bridge, "tool.exe", [], "win"), { id: "tool.exe", name: "tool.exe" });
  assert.equal(await resolveTypedApp(f.bridge, "my tool.exe", [], "win"), null);
});

test("save indicator", () => {
  const timers = fakeTimers();
  const src = createStore({ saving: false, saved: false, savedSeq: 0, error: null });
  const ind = createSaveIndicator(src, { timers });
  src.setState({ saving: true });
  timers.advance(299);
  assert.equal(ind.getState().show, null);
  timers.advance(1);
  assert.equal(ind.getState().show, "saving");
  src.setState({ saving: false, saved: true, savedSeq: 1 });
  assert.equal(ind.getState().show, "saved");
  timers.advance(1000);
  src.setState({ saving: true });
  src.setState({ saving: false, saved: true, savedSeq: 2 });
  timers.advance(1000);
  assert.equal(ind.getState().show, "saved", "each success restarts the 1500 ms");
  timers.advance(500);
  assert.equal(ind.getState().show, null);
  src.setState({ saving: true });
  src.setState({ saving: false, saved: false, error: "x" });
  timers.advance(2000);
  assert.equal(ind.getState().show, null);
});

test("sidebar card", () => {
  const cases = [
    [{ peer: { group: { role: "host" }, problem: null } }, { title: "modeLanTitle", dot: "idle", statusKey: "peerStateConnected" }],
    [{ peer: { group: {}, problem: "no_peers" } }, { title: "modeLanTitle", dot: "offline", statusKey: "peerStateNoPeers" }],
    [{ peer: { group: {}, problem: "group_moved" } }, { title: "modeLanTitle", dot: "error", statusKey: "syncStateKeychain" }],
    [{ account: { loggedIn: true, status: { state: "syncing", pendingOps: 2 } } }, { title: "modeCloudTitle", dot: "syncing", statusKey: "syncStateSyncing" }],
    [{ peer: { group: null, problem: null }, account: { loggedIn: false } }, { title: "modeLocalTitle", desc: "modeLocalDesc" }],
  ];
  for (const [input, want] of cases) assert.deepEqual(sidebarCard(input), want);
});

test("time left rounds up to whole seconds", () => {
  assert.equal(timeLeft(100_001, 0), "1:41");
  assert.equal(timeLeft(60_000, 0), "1:00");
  assert.equal(timeLeft(0, 5), "0:00");
});

test("update texts", () => {
  assert.equal(updateStatusText({ state: "idle", lastCheckedAt: null }).key, "updateNotChecked");
  assert.equal(updateStatusText({ state: "idle", lastCheckedAt: 5 }).key, "updateNoneFound");
  assert.deepEqual(updateStatusText({ state: "ready", version: "1.2.0", message: "m" }), { key: "updateReady", values: { version: "1.2.0" }, detail: "m" });
  assert.equal(updateStatusText({ state: "unsupported", reason: "weird" }).key, "updateUnsupported_unsupported_platform");
  assert.equal(updateStatusText(null), null);
  assert.equal(updateErrorKey({ code: "panel_visible" }), "updateErr_panel_visible");
  assert.equal(updateErrorKey({ code: "zzz" }), "updateErr_failed");
  assert.equal(updateErrorKey({ message: "Update signature verification failed: bad" }, { check: true }), "updateErr_verification");
});
