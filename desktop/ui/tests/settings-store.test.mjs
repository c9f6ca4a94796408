import { test } from "node:test";
import assert from "node:assert/strict";
import { SettingsStore, INVALID_SUFFIX_LISTS } from "../settings-store.js";
import { SETTINGS_DEFAULTS } from "../shared.js";
import { fakeBridge, flush } from "./fake_bridge.mjs";

const form = (over = {}) => ({ ...SETTINGS_DEFAULTS, ...over });

/** A program side whose stored settings change with each accepted patch. */
function program({ stored = form(), reject = null, hotkeyError = null } = {}) {
  const side = { stored, reject, hotkeyError, gates: [] };
  side.fake = fakeBridge({
    get_settings: () => structuredClone(side.stored),
    get_hotkey_error: () => (side.hotkeyError instanceof Error ? Promise.reject(side.hotkeyError) : side.hotkeyError),
    set_settings: async ({ patch }) => {
      if (side.gates.length) await side.gates.shift();
      if (side.reject) throw side.reject;
      side.stored = { ...side.stored, ...patch };
      return null;
    },
  });
  return side;
}

const gate = () => { let open; const p = new Promise((r) => { open = r; }); return { p, open }; };

test("load", async (t) => {
  const cases = [
    ["takes the settings and the hotkey error", { stored: form({ maxItems: 50 }), hotkeyError: "taken" },
      { loaded: true, loadError: null, hotkeyError: "taken", maxItems: 50 }],
    ["a failed hotkey-error read counts as none", { hotkeyError: new Error("x") },
      { loaded: true, loadError: null, hotkeyError: null, maxItems: 10000 }],
    ["a suffix list that is not an array of strings fails the load", { stored: form({ syncFileInclude: [1] }) },
      { loaded: false, loadError: INVALID_SUFFIX_LISTS, hotkeyError: null, maxItems: 10000 }],
    ["a missing suffix list fails the load", { stored: { hotkey: "Alt+`" } },
      { loaded: false, loadError: INVALID_SUFFIX_LISTS, hotkeyError: null, maxItems: 10000 }],
  ];
  for (const [name, setup, want] of cases) {
    await t.test(name, async () => {
      const side = program(setup);
      const s = new SettingsStore(side.fake.bridge);
      await s.load();
      const st = s.getState();
      assert.deepEqual({ loaded: st.loaded, loadError: st.loadError, hotkeyError: st.hotkeyError,
        maxItems: st.settings.maxItems }, want);
    });
  }
});

test("a get_settings failure is a load error and a retry loads", async () => {
  let fail = true;
  const { bridge } = fakeBridge({
    get_settings: () => (fail ? Promise.reject("local database error: busy") : form()),
    get_hotkey_error: null,
  });
  const s = new SettingsStore(bridge);
  await s.load();
  assert.equal(s.getState().loadError, "local database error: busy");
  fail = false;
  await s.load();
  assert.equal(s.getState().loadError, null);
  assert.equal(s.getState().loaded, true);
});

test("a save shows its patch at once and the confirmed form after", async () => {
  const side = program();
  const s = new SettingsStore(side.fake.bridge);
  await s.load();
  const done = s.save({ paused: true });
  assert.equal(s.getState().settings.paused, true);
  assert.equal(s.getState().saving, true);
  await done;
  const st = s.getState();
  assert.deepEqual([st.settings.paused, st.saving, st.saved, st.savedSeq, st.error], [true, false, true, 1, null]);
  assert.deepEqual(side.fake.named("set_settings").map((c) => c.args), [{ patch: { paused: true } }]);
});

test("a failed save keeps its text and the form returns to the confirmed settings", async () => {
  const side = program({ reject: "HOTKEY_REGISTER_FAILED:Ctrl+Q" });
  const s = new SettingsStore(side.fake.bridge);
  await s.load();
  await s.save({ hotkey: "Ctrl+Q" });
  const st = s.getState();
  assert.deepEqual([st.settings.hotkey, st.saved, st.error], ["Alt+`", false, "HOTKEY_REGISTER_FAILED:Ctrl+Q"]);
});

test("saves run one at a time and report once the last one ends", async () => {
  const side = program();
  const first = gate();
  side.gates.push(first.p);
  const s = new SettingsStore(side.fake.bridge);
  await s.load();
  const a = s.save({ maxItems: 1000 });
  const b = s.save({ paused: true });
  await flush();
  assert.equal(side.fake.named("set_settings").length, 1, "second save waits for the first");
  assert.deepEqual([s.getState().settings.maxItems, s.getState().settings.paused], [1000, true]);
  first.open();
  await a;
  assert.equal(s.getState().saving, true, "still saving while the second runs");
  assert.equal(s.getState().settings.paused, true, "pending patch still shown");
  await b;
  assert.deepEqual([s.getState().saving, s.getState().savedSeq], [false, 1]);
  assert.deepEqual(side.stored.maxItems, 1000);
});

test("when the read after a successful save fails the patch is merged into the confirmed form", async () => {
  let reads = 0;
  const { bridge } = fakeBridge({
    get_settings: () => (++reads > 1 ? Promise.reject("gone") : form()),
    get_hotkey_error: null,
    set_settings: null,
  });
  const s = new SettingsStore(bridge);
  await s.load();
  await s.save({ launchAtLogin: true });
  assert.equal(s.getState().settings.launchAtLogin, true);
  assert.equal(s.getState().saved, true);
});

test("a load overtaken by a save is dropped", async () => {
  const side = program();
  const slow = gate();
  let firstRead = true;
  side.fake.handlers.get_settings = async () => {
    if (firstRead) { firstRead = false; await slow.p; return form({ maxItems: 1 }); }
    return structuredClone(side.stored);
  };
  const s = new SettingsStore(side.fake.bridge);
  const loading = s.load();
  await s.save({ maxItems: 50000 });
  slow.open();
  await loading;
  assert.equal(s.getState().settings.maxItems, 50000);
});

test("external changes become the confirmed form under the pending patches; broken ones are ignored", async () => {
  const side = program();
  const held = gate();
  side.gates.push(held.p);
  const s = new SettingsStore(side.fake.bridge);
  await s.load();
  const saving = s.save({ paused: true });
  s.applyExternal(form({ maxItems: 1000, paused: false }));
  assert.deepEqual([s.getState().settings.maxItems, s.getState().settings.paused], [1000, true]);
  s.applyExternal({ ...form(), syncFileExclude: "exe" });
  assert.equal(s.getState().settings.maxItems, 1000);
  held.open();
  await saving;
});

// The hotkey's registration at start can end after the page has loaded: the program then sends
// `settings_changed` (the record itself unchanged), and the store reads the hotkey error again; a
// later success clears it, and a failed read keeps what is shown.
test("a settings change reads the hotkey error again", async () => {
  const side = program();
  const s = new SettingsStore(side.fake.bridge);
  await s.load();
  assert.equal(s.getState().hotkeyError, null);
  const cases = [
    ["the registration failed", "Ctrl+`: hotkey registration failed: RegisterHotKey(Ctrl+`) failed (may be occupied by another app)",
      "Ctrl+`: hotkey registration failed: RegisterHotKey(Ctrl+`) failed (may be occupied by another app)"],
    ["the read fails", new Error("x"), "Ctrl+`: hotkey registration failed: RegisterHotKey(Ctrl+`) failed (may be occupied by another app)"],
    ["registered again", null, null],
  ];
  for (const [name, recorded, shown] of cases) {
    side.hotkeyError = recorded;
    s.applyExternal(form());
    await flush();
    assert.equal(s.getState().hotkeyError, shown, name);
  }
});
