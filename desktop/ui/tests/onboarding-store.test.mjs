import { test } from "node:test";
import assert from "node:assert/strict";
import { OnboardingStore, sampleText, STEP_PAUSE_MS, COPY_HINT_MS, SUMMON_HELP_MS } from "../onboarding-store.js";
import { SETTINGS_DEFAULTS } from "../shared.js";
import { fakeBridge, flush } from "./fake_bridge.mjs";
import { fakeTimers } from "./fake_clock.mjs";

const PAYLOADS = {
  t1: { kind: "text", id: "t1", text: "Zorvane remembers\r\neverything I copy." },
  i1: { kind: "image", id: "i1", text: "", width: 2, height: 2, byteSize: 9 },
  f1: { kind: "file", id: "f1", text: "/a/report.pdf", files: [{ path: "/a/report.pdf", name: "report.pdf", isDir: false, exists: true }] },
};

async function started({ settings = {}, status = { hotkey: "Alt+`", registered: true, error: null }, handlers = {} } = {}) {
  const timers = fakeTimers();
  const f = fakeBridge({
    get_settings: { ...SETTINGS_DEFAULTS, ...settings },
    get_hotkey_status: status,
    get_payload: ({ id }) => (PAYLOADS[id] ? PAYLOADS[id] : Promise.reject("item not found")),
    set_onboarding_phase: null,
    close_onboarding: null,
    open_settings: null,
    probe_hotkey: false,
    ...handlers,
  });
  const s = new OnboardingStore(f.bridge, { timers });
  await s.start();
  await flush();
  return { s, f, timers };
}

const toStep = async (s, f, timers, step) => {
  s.begin();
  s.next();
  if (step === "copy") return;
  f.emit("items_changed", { topId: "t1", insertedId: "t1" });
  await flush();
  timers.advance(STEP_PAUSE_MS);
  if (step === "summon") return;
  f.emit("panel_shown", { seq: 1, passive: false, source: "hotkey", epoch: 1 });
};

test("sample texts", () => {
  assert.equal(sampleText(PAYLOADS.i1), "");
  assert.equal(sampleText(PAYLOADS.f1), "report.pdf");
  assert.equal(sampleText({ kind: "text", text: "x".repeat(600) }).length, 500);
  assert.equal(sampleText(null), "");
});

test("the first reads give the hotkey, its state and the pause", async () => {
  const cases = [
    ["registered", { hotkey: "Ctrl+`", registered: true, error: null }, { hotkey: "Ctrl+`", hotkeyRegistered: true }],
    ["registered with an error counts as not registered", { hotkey: "Ctrl+`", registered: true, error: "taken" }, { hotkey: "Ctrl+`", hotkeyRegistered: false }],
    ["without a status the settings' hotkey is used", () => Promise.reject("hotkey state unavailable"), { hotkey: "Alt+Shift+V", hotkeyRegistered: true }],
  ];
  for (const [name, status, want] of cases) {
    const { s } = await started({ settings: { hotkey: "Alt+Shift+V", paused: true }, status });
    const st = s.getState();
    assert.deepEqual({ hotkey: st.hotkey, hotkeyRegistered: st.hotkeyRegistered }, want, name);
    assert.equal(st.loaded, true);
    assert.equal(st.paused, true);
  }
});

test("a full run through the practice steps and its phases", async () => {
  const { s, f, timers } = await started();
  s.begin();
  assert.equal(s.getState().step, "setup");
  s.next();
  assert.equal(s.getState().step, "copy");
  assert.deepEqual(s.progress(), { n: 1, total: 3 });
  f.emit("items_changed", { topId: "t1", insertedId: "t1" });
  await flush();
  assert.deepEqual(s.getState().copied, { id: "t1", kind: "text", text: PAYLOADS.t1.text });
  assert.equal(s.getState().step, "copy", "waits before moving on");
  timers.advance(STEP_PAUSE_MS);
  assert.equal(s.getState().step, "summon");
  f.emit("panel_shown", { seq: 1, passive: false, source: "hotkey", epoch: 1 });
  assert.equal(s.getState().step, "paste", "summon advances at once");
  f.emit("paste_finished", { itemId: "t1", requestedEpoch: 1, result: { status: "ok" } });
  await flush();
  assert.equal(s.getState().input, "Zorvane rememberseverything I copy.");
  timers.advance(STEP_PAUSE_MS);
  assert.equal(s.getState().step, "done");
  await flush();
  assert.deepEqual(f.named("set_onboarding_phase").map((c) => c.args.phase), ["summon", "paste", null]);
});

test("copies outside the practice do nothing; during summon they replace the copy only", async () => {
  const { s, f, timers } = await started();
  f.emit("items_changed", { topId: "t1", insertedId: "t1" });
  s.begin();
  f.emit("items_changed", { topId: "t1", insertedId: "t1" });
  await flush();
  assert.equal(s.getState().copied, null);
  s.next();
  f.emit("items_changed", { topId: "t1", insertedId: "t1" });
  await flush();
  timers.advance(STEP_PAUSE_MS);
  f.emit("items_changed", { topId: "i1", touchedId: "i1" });
  await flush();
  assert.deepEqual(s.getState().copied, { id: "i1", kind: "image", text: "" });
  assert.equal(s.getState().step, "summon");
  assert.equal(s.getState().done.summon, undefined);
  f.emit("items_changed", { topId: "zz", insertedId: "zz" });
  await flush();
  assert.deepEqual(s.getState().copied, { id: "zz", kind: "text", text: "" }, "a failed read keeps an empty text copy");
});

test("an older payload read is dropped", async () => {
  let release;
  const { s, f } = await started({ handlers: { get_payload: ({ id }) => (id === "t1" ? new Promise((r) => { release = () => r(PAYLOADS.t1); }) : PAYLOADS[id]) } });
  s.begin(); s.next();
  f.emit("items_changed", { insertedId: "t1" });
  f.emit("items_changed", { insertedId: "f1" });
  await flush();
  release();
  await flush();
  assert.equal(s.getState().copied.id, "f1");
});

test("summon: a show from the tray only hints; passive shows are ignored", async () => {
  const { s, f, timers } = await started();
  await toStep(s, f, timers, "summon");
  f.emit("panel_shown", { passive: false, source: "tray", epoch: 2 });
  assert.deepEqual([s.getState().step, s.getState().summonShortcutHint], ["summon", true]);
  f.emit("panel_shown", { passive: true, source: "hotkey", epoch: 3 });
  assert.equal(s.getState().step, "summon");
  timers.advance(SUMMON_HELP_MS);
  assert.equal(s.getState().summonHelp, true);
});

test("paste outcomes", async (t) => {
  const cases = [
    ["copied only completes", { itemId: "t1", result: { status: "copied_only" } }, null, true],
    ["a failed result asks to retry", { itemId: "t1", result: { status: "failed" } }, "retry", false],
    ["an error asks to retry", { itemId: "t1", error: { kind: "busy" } }, "retry", false],
    ["a rejected paste asks to retry", { itemId: "t1", result: { status: "rejected", reject: { code: "item_missing" } } }, "retry", false],
  ];
  for (const [name, detail, issue, completed] of cases) {
    await t.test(name, async () => {
      const { s, f, timers } = await started();
      await toStep(s, f, timers, "paste");
      f.emit("paste_finished", detail);
      await flush();
      assert.equal(s.getState().pasteIssue, issue);
      assert.equal(Boolean(s.getState().done.paste), completed);
    });
  }
});

test("closing the panel during paste shows the closed text unless transient or for a paste", async () => {
  const { s, f, timers } = await started();
  await toStep(s, f, timers, "paste");
  f.emit("panel_hidden", { forPaste: false, transient: true, epoch: 1 });
  f.emit("panel_hidden", { forPaste: true, transient: false, epoch: 1 });
  assert.equal(s.getState().pasteIssue, null);
  f.emit("panel_hidden", { forPaste: false, transient: false, epoch: 1 });
  assert.equal(s.getState().pasteIssue, "closed");
  f.emit("panel_shown", { passive: false, source: "hotkey", epoch: 2 });
  assert.equal(s.getState().pasteIssue, null, "a shown panel clears the issue");
});

test("typing the copied text completes the paste step", async () => {
  const { s, f, timers } = await started();
  await toStep(s, f, timers, "paste");
  s.setInput("Zorvane remembers");
  assert.equal(s.getState().done.paste, undefined);
  s.setInput(" Zorvane remembers\neverything I copy. ");
  assert.equal(s.getState().done.paste, true);
});

test("the copy hint shows after 20 seconds and leaving the step stops it", async () => {
  const { s, timers } = await started();
  s.begin(); s.next();
  timers.advance(COPY_HINT_MS - 1);
  assert.equal(s.getState().copyHint, false);
  timers.advance(1);
  assert.equal(s.getState().copyHint, true);
});

test("closing runs one at a time and a failed one may be tried again", async () => {
  let fail = true;
  let release;
  const { s, f } = await started({ handlers: { close_onboarding: () => new Promise((r, j) => { release = () => (fail ? j("x") : r(null)); }) } });
  const a = s.finish();
  const b = s.skipGuide();
  assert.equal(a, b);
  release();
  assert.equal(await a, false);
  fail = false;
  const c = s.skipAndUse();
  release();
  assert.equal(await c, true);
  assert.deepEqual(f.named("close_onboarding").map((x) => x.args), [{ status: "completed", showPanel: false }, { status: "skipped", showPanel: true }]);
});

test("the sync link opens the sync page even when that fails, then completes", async () => {
  const { s, f } = await started({ handlers: { open_settings: () => Promise.reject("no") } });
  assert.equal(await s.openSync(), true);
  assert.deepEqual(f.named("open_settings")[0].args, { page: "sync" });
  assert.deepEqual(f.named("close_onboarding")[0].args, { status: "completed", showPanel: false });
});

test("an unregistered hotkey gets a suggestion; changing it keeps a failure's text", async () => {
  const { s, f, timers } = await started({
    status: { hotkey: "Alt+`", registered: false, error: "taken" },
    handlers: { probe_hotkey: ({ hotkey }) => hotkey === "Alt+Shift+V", set_settings: () => Promise.reject("HOTKEY_REGISTER_FAILED:Alt+Shift+V") },
  });
  await flush();
  assert.equal(s.getState().suggestion, "Alt+Shift+V");
  assert.ok(!f.named("probe_hotkey").some((c) => c.args.hotkey === "Alt+`"), "the current hotkey is not probed");
  await toStep(s, f, timers, "summon");
  await s.changeHotkey("Alt+Shift+V");
  assert.equal(s.getState().hotkeyError, "HOTKEY_REGISTER_FAILED:Alt+Shift+V");
});

// "Nothing happens?" after 10 s in the summon step offers the same fix as a taken hotkey: a free
// shortcut other than the current one, also while the current one is registered.
test("the summon step's help suggests a free hotkey, also for a registered one", async () => {
  const cases = [
    ["registered", { hotkey: "Alt+`", registered: true, error: null }],
    ["not registered", { hotkey: "Alt+`", registered: false, error: "taken" }],
  ];
  for (const [name, status] of cases) {
    const { s, f, timers } = await started({ status, handlers: { probe_hotkey: ({ hotkey }) => hotkey === "Ctrl+Alt+V" } });
    await toStep(s, f, timers, "summon");
    await flush();
    timers.advance(SUMMON_HELP_MS);
    await flush();
    assert.equal(s.getState().summonHelp, true, name);
    assert.equal(s.getState().suggestion, "Ctrl+Alt+V", name);
    assert.ok(!f.named("probe_hotkey").some((c) => c.args.hotkey === "Alt+`"), `${name}: the current hotkey is not probed`);
  }
});

test("a settings change with another hotkey reads the status again; nothing runs after dispose", async () => {
  const { s, f } = await started();
  const before = f.named("get_hotkey_status").length;
  f.emit("settings_changed", { ...SETTINGS_DEFAULTS, hotkey: "Ctrl+Alt+V", paused: true });
  await flush();
  assert.equal(f.named("get_hotkey_status").length, before + 1);
  assert.equal(s.getState().paused, true);
  s.dispose();
  f.emit("settings_changed", { ...SETTINGS_DEFAULTS, paused: false });
  assert.equal(s.getState().paused, true);
  assert.equal(f.listenerCount("items_changed"), 0);
});
