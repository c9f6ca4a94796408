// The page stores fed the events exactly as the native side built them: the payloads the native
// test wrote (ZORVANE_PAGE_EVENTS names the file), in the order they were sent.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { OnboardingStore, STEP_PAUSE_MS } from "../onboarding-store.js";
import { SettingsStore } from "../settings-store.js";
import { AccountReader, PeerDevices, PeerStateReader } from "../sync-page-store.js";
import { SETTINGS_DEFAULTS } from "../shared.js";
import { fakeBridge, flush } from "./fake_bridge.mjs";
import { fakeTimers } from "./fake_clock.mjs";
import { panelFixture } from "./panel_fixture.mjs";

const file = process.env.ZORVANE_PAGE_EVENTS;
if (!file) throw new Error("ZORVANE_PAGE_EVENTS names the payloads the native test wrote");
const { events } = JSON.parse(readFileSync(file, "utf8"));
const sent = (name, label = null) => events.filter((e) => e.event === name && (label === null || e.label === label));
const first = (name, pred = () => true) => {
  const e = sent(name).find((x) => pred(x.payload));
  assert.ok(e, `the native side built no ${name} of that kind`);
  return e.payload;
};

test("the panel follows the native panel events: the favourites hotkey opens Favorites", async () => {
  const fx = panelFixture();
  await fx.start();
  const panel = events.filter((e) => e.label === "panel" && e.event.startsWith("panel_"));
  assert.equal(panel[0].event, "panel_shown");
  assert.equal(panel[0].payload.source, "favorites");
  fx.emit(panel[0].event, panel[0].payload);
  await fx.flush();
  assert.equal(fx.st().visible, true);
  assert.equal(fx.st().scope, "favorites");
  for (const { event, payload } of panel.slice(1)) {
    fx.emit(event, payload);
    await fx.flush();
    if (event === "panel_will_hide") assert.equal(fx.st().hiding, true, JSON.stringify(payload));
    if (event === "panel_shown") assert.equal(fx.st().visible, true, JSON.stringify(payload));
    if (event === "panel_hidden" && !payload.transient) assert.equal(fx.st().visible, false, JSON.stringify(payload));
  }
  // The last is the passive re-show after the paste's hide: shown, at its epoch.
  const last = panel.at(-1).payload;
  assert.equal(last.passive, true);
  assert.equal(fx.store.currentEpoch, last.epoch);
});

test("the tour's hotkey step passes on the hotkey's panel_shown, and the paste step on paste_finished", async () => {
  const timers = fakeTimers();
  const f = fakeBridge({
    get_settings: { ...SETTINGS_DEFAULTS },
    get_hotkey_status: { hotkey: "Ctrl+`", registered: true, error: null },
    get_payload: ({ id }) => ({ kind: "text", id, text: "copied" }),
    set_onboarding_phase: null,
    probe_hotkey: false,
  });
  const s = new OnboardingStore(f.bridge, { timers });
  await s.start();
  await flush();
  s.begin();
  s.next();
  f.emit("items_changed", first("items_changed", (p) => p.insertedId !== undefined));
  await flush();
  timers.advance(STEP_PAUSE_MS);
  assert.equal(s.getState().step, "summon");
  f.emit("panel_shown", first("panel_shown", (p) => p.source === "tray"));
  assert.equal(s.getState().summonShortcutHint, true, "the tray is not the shortcut");
  f.emit("panel_shown", first("panel_shown", (p) => p.source === "hotkey"));
  await flush();
  assert.equal(s.getState().done.summon, true);
  timers.advance(STEP_PAUSE_MS);
  assert.equal(s.getState().step, "paste");

  const finished = sent("paste_finished", "onboarding").map((e) => e.payload);
  f.emit("paste_finished", finished.find((d) => d.result?.status === "rejected"));
  await flush();
  assert.equal(s.getState().pasteIssue, "retry");
  f.emit("paste_finished", finished.find((d) => d.result?.status === "ok"));
  await flush();
  assert.equal(s.getState().done.paste, true);
  assert.equal(s.getState().pasteIssue, null);
});

test("the settings store takes the native settings_changed form whole", () => {
  const store = new SettingsStore(fakeBridge({}).bridge);
  const form = first("settings_changed");
  store.applyExternal(form);
  assert.deepEqual(store.getState().settings, form);
});

test("the sync page's readers take the native sync and LAN events", async () => {
  const f = fakeBridge({
    account_info: () => Promise.reject({ code: "internal", message: "no account" }),
    peer_state: { group: null, problem: null },
    peer_list_devices: [],
  });
  const account = new AccountReader(f.bridge);
  account.connect();
  await flush();
  const peer = new PeerStateReader(f.bridge);
  peer.connect();
  const devices = new PeerDevices(f.bridge);
  devices.connect();
  await flush();

  f.emit("sync_status", first("sync_status", (p) => p.issue === "account_read"));
  assert.equal(account.getState().failed, true);

  const group = first("group_changed", (p) => p.group !== null);
  f.emit("group_changed", group);
  assert.deepEqual(peer.getState().state, { group: group.group, problem: group.problem });

  const rows = first("devices_changed").devices;
  f.emit("devices_changed", { devices: rows });
  assert.equal(devices.getState().devices.length, rows.length, "every native row is a device to the page");
});
