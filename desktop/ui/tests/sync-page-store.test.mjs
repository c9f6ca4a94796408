import { test } from "node:test";
import assert from "node:assert/strict";
import {
  PeerStateReader, AccountReader, syncView, groupCode, linkFitsQr, countdownReading, PairingOffer, offerView, offerEnd, sortHosts,
  JoinFlow, PeerDevices, cloudDeviceOnline, visiblePoller, MediaSection, fileLimitDisabled, JOIN_SEARCH_MS, offerTimeShape,
} from "../sync-page-store.js";
import { fakeBridge, flush } from "./fake_bridge.mjs";
import { fakeTimers } from "./fake_clock.mjs";

const idle = { state: "idle", pendingOps: 0 };
const info = (over = {}) => ({ loggedIn: true, serverUrl: "https://s.example:8443", accountId: "acc", deviceId: "d1",
  deviceName: "Desk", defaultDeviceName: "Desk", lastServerUrl: null, defaultServerUrl: "https://s.example:8443", lan: null, status: idle, ...over });

test("LAN state reader: events replace the state and an older read is dropped", async () => {
  let release;
  const f = fakeBridge({ peer_state: () => new Promise((r) => { release = () => r({ group: null, problem: null }); }) });
  const r = new PeerStateReader(f.bridge);
  r.connect();
  await flush();
  f.emit("group_changed", { group: { role: "host", hostDeviceId: "a", deviceCount: 2, localBytes: 10, handover: "none" }, problem: "no_peers" });
  release();
  await flush();
  assert.equal(r.getState().state.group.role, "host");
  assert.equal(r.getState().state.problem, "no_peers");
  f.emit("group_changed", "junk");
  assert.equal(r.getState().state.group.role, "host", "a malformed payload is ignored");
});

test("LAN state reader: a failed read marks the state failed", async () => {
  const r = new PeerStateReader(fakeBridge({}).bridge);
  r.connect();
  await flush();
  assert.equal(r.getState().failed, true);
});

test("account reader follows sync_status", async () => {
  let current = info();
  const f = fakeBridge({ account_info: () => current });
  const r = new AccountReader(f.bridge);
  r.connect();
  await flush();
  const syncing = { state: "syncing", pendingOps: 3 };
  let held;
  f.handlers.account_info = () => new Promise((res) => { held = res; });
  f.emit("sync_status", syncing);
  assert.deepEqual(r.getState().info.status, syncing, "the event's status shows at once");
  held(info({ status: syncing }));
  await flush();
  f.emit("sync_status", { state: "revoked", pendingOps: 0 });
  assert.deepEqual(r.getState().info.status, syncing, "a revoked status waits for the account read");
  held(info({ status: { state: "revoked", pendingOps: 0 } }));
  await flush();
  assert.equal(syncView(r.getState().info), "cloud");
  f.emit("sync_status", { state: "error", pendingOps: 0, issue: "account_read" });
  assert.equal(r.getState().failed, true);
  assert.equal(syncView(info({ loggedIn: false })), "lan");
  assert.equal(syncView(null), "lan");
});

test("pairing code, QR limit and countdown words", () => {
  assert.equal(groupCode("ABCD-EFGH-JKLM"), "ABCD-EFGH-JKLM");
  assert.equal(groupCode("ABC-DEFGHIJ-KL"), "ABCD-EFGH-IJKL");
  assert.equal(groupCode("ABCDEFGHIJ"), "ABCD-EFGH-IJ");
  const base = "zorvane://pair?v=1&server=https%3A%2F%2Fs#";
  assert.equal(linkFitsQr(base + "a".repeat(2048 - base.length)), true);
  assert.equal(linkFitsQr(base + "a".repeat(2049 - base.length)), false);
  assert.equal(linkFitsQr("é".repeat(1025)), false, "the limit counts UTF-8 bytes");
  assert.deepEqual(countdownReading(31_000), { key: "pairingCountdownMinutes", values: { n: 1 } });
  assert.deepEqual(countdownReading(125_000), { key: "pairingCountdownMinutes", values: { n: 3 } });
  assert.deepEqual(countdownReading(30_000), { key: "pairingCountdownLast", values: {} });
});

function offerSetup({ lan = false, statuses = [] } = {}) {
  const timers = fakeTimers(1_000_000);
  const queue = [...statuses];
  const status = (phase, over = {}) => ({ pairingId: "p1", role: "existing_device", phase, expiresAtMs: 1_120_000, serverUnreachable: false, ...over });
  const answer = { pairingId: "p1", code: "ABCDEFGHJKLM", link: "zorvane://pair?v=1#ABCDEFGHJKLM", serverUrl: "https://s", expiresAtMs: 1_120_000 };
  const f = fakeBridge({
    pairing_show: answer, peer_pairing_show: { ...answer, serverUrl: undefined },
    pairing_status: () => queue.shift() ?? status("waiting_peer"), peer_pairing_status: () => queue.shift() ?? status("waiting_peer"),
    pairing_confirm: null, pairing_cancel: null, peer_pairing_cancel: null, copy_recovery_code: null,
  });
  return { f, timers, status, queue, offer: new PairingOffer(f.bridge, { lan, timers }) };
}

test("a cloud offer in the verify phase shows the digits and the user's confirm calls pairing_confirm", async () => {
  const { f, timers, status, queue, offer } = offerSetup();
  await offer.show();
  assert.deepEqual(f.named("pairing_show")[0].args, { serverUrl: null });
  assert.equal(offerView(offer.getState()).code, "ABCD-EFGH-JKLM");
  queue.push(status("verify", { digits: "123456", peerName: "Laptop" }));
  f.emit("pairing_changed", { pairingId: "p1" });
  await flush();
  let v = offerView(offer.getState());
  assert.deepEqual([v.digits, v.canConfirm, v.peerName], ["123456", true, "Laptop"]);
  assert.equal(f.named("pairing_confirm").length, 0, "nothing is confirmed before the user does");
  queue.push(status("waiting_peer_confirm", { digits: "123456" }));
  await offer.confirm();
  assert.deepEqual(f.named("pairing_confirm")[0].args, { pairingId: "p1" });
  v = offerView(offer.getState());
  assert.deepEqual([v.phase, v.digits, v.canConfirm], ["waiting_peer_confirm", "123456", false]);
  queue.push(status("done", { peerName: "Laptop" }));
  timers.advance(2000);
  await flush();
  assert.equal(offer.getState().hidden, true);
  assert.deepEqual(offer.getState().ended, { key: "deviceAdded", values: { name: "Laptop" } });
  const reads = f.named("pairing_status").length;
  timers.advance(10_000);
  await flush();
  assert.equal(f.named("pairing_status").length, reads, "an ended run is not read again");
});

test("the offer reads its status every two seconds and once more when it runs out; copies stop then", async () => {
  const { f, timers, offer } = offerSetup({ lan: true });
  await offer.show();
  await flush();
  timers.advance(1000);
  await flush();
  assert.equal(f.named("peer_pairing_status").length, 0);
  timers.advance(1000);
  await flush();
  assert.equal(f.named("peer_pairing_status").length, 1);
  await offer.copy("code");
  assert.equal(offer.getState().copied, "pairingCodeCopied");
  assert.deepEqual(f.named("copy_recovery_code")[0].args, { code: "ABCDEFGHJKLM" });
  for (let i = 0; i < 118; i += 1) { timers.advance(1000); await flush(); }
  const v = offerView(offer.getState());
  assert.deepEqual([v.expired, v.left], [true, "0:00"]);
  await offer.copy("link");
  assert.equal(f.named("copy_recovery_code").length, 1, "an expired offer copies nothing");
  assert.equal(f.named("peer_pairing_status").length, 60, "every two seconds, and once when the time ran out");
});

test("a shown offer changes its state (and so redraws the window) only when what it draws changes", async () => {
  // The offer runs out 120 s after it is shown; the status answers the same every two seconds.
  const { timers, offer } = offerSetup({ lan: true });
  await offer.show();
  await flush();
  const changed = [];
  offer.subscribe((s, before) => changed.push({ at: timers.now() - 1_000_000, keys: Object.keys(s).filter((k) => s[k] !== before[k]) }));
  for (let i = 0; i < 125; i += 1) { timers.advance(1000); await flush(); }
  const moved = changed.filter((c) => c.keys.includes("now")).map((c) => c.at);
  // The seconds and the spoken reading are rewritten in place by the window's clock.
  assert.deepEqual(moved, [120_000], "the clock moves the state at the expiry only");
  assert.deepEqual(changed.filter((c) => c.keys.includes("status")).map((c) => c.at), [2000],
    "the first status read changes it; the same answer again does not");
  const cases = [
    [1_000_000, { expired: false, left: "2:00" }],
    [1_000_001, { expired: false, left: "2:00" }],
    [1_061_000, { expired: false, left: "0:59" }],
    [1_119_001, { expired: false, left: "0:01" }],
    [1_120_000, { expired: true, left: "0:00" }],
  ];
  for (const [now, want] of cases) {
    const v = offerView(offer.getState(), now);
    assert.deepEqual({ expired: v.expired, left: v.left }, want, `at ${now}`);
    assert.equal(v.expiresAtMs, 1_120_000);
  }
  assert.equal(offerTimeShape(null, 0), "");
  assert.equal(offerTimeShape({ expiresAtMs: 1_120_000 }, 1_089_999), offerTimeShape({ expiresAtMs: 1_120_000 }, 1_090_000));
  assert.notEqual(offerTimeShape({ expiresAtMs: 1_120_000 }, 1_119_999), offerTimeShape({ expiresAtMs: 1_120_000 }, 1_120_000));
});

test("an offer's status read whose expiry moves by milliseconds changes nothing; a new phase does", async () => {
  const { f, timers, status, offer } = offerSetup({ lan: true });
  let n = 0;
  f.handlers.peer_pairing_status = () => status("waiting_peer", { expiresAtMs: 1_120_000 + (n++ % 3) });
  await offer.show();
  await flush();
  const changes = [];
  offer.subscribe((s, before) => { if (s.status !== before.status) changes.push(s.status.phase); });
  for (let i = 0; i < 10; i += 1) { timers.advance(1000); await flush(); }
  f.handlers.peer_pairing_status = () => status("waiting_approval", { expiresAtMs: 1_120_001 });
  for (let i = 0; i < 4; i += 1) { timers.advance(1000); await flush(); }
  assert.ok(f.named("peer_pairing_status").length >= 6);
  assert.deepEqual(changes, ["waiting_peer", "waiting_approval"]);
});

test("a status read or a media poll that answers the same again changes nothing", async () => {
  const answers = { media_usage: { blockedImages: 1, usage: { bytes: 5 } }, media_limits: { maxItemBytes: 10 } };
  const f = fakeBridge({ media_usage: () => answers.media_usage, media_limits: () => answers.media_limits,
    peer_pairing_status: () => answers.status });
  const media = new MediaSection(f.bridge);
  let changes = 0;
  media.subscribe(() => { changes += 1; });
  const join = new JoinFlow(f.bridge, { timers: fakeTimers(0) });
  let joinChanges = 0;
  join.store.setState({ pairingId: "p1" });
  join.subscribe(() => { joinChanges += 1; });
  const steps = [
    ["first answers", () => { answers.status = { pairingId: "p1", phase: "waiting_peer" }; }, 1, 1],
    ["the same again", () => { answers.status = { pairingId: "p1", phase: "waiting_peer" }; }, 1, 1],
    ["new values", () => { answers.media_usage = { blockedImages: 2, usage: { bytes: 5 } }; answers.status = { pairingId: "p1", phase: "verify", digits: "1234" }; }, 2, 2],
  ];
  for (const [what, change, wantMedia, wantJoin] of steps) {
    change();
    await media.read();
    await join.readStatus();
    assert.deepEqual([changes, joinChanges], [wantMedia, wantJoin], what);
  }
});

test("a LAN state or device list announced again as it is held changes nothing", async () => {
  const group = { role: "host", hostDeviceId: "me", deviceCount: 1, localBytes: 5, handover: "none" };
  const device = { id: "me", name: "Desk", platform: "linux", isSelf: true, isHost: true, link: "connected" };
  const f = fakeBridge({ peer_state: { group, problem: "listen_failed" }, peer_list_devices: [device] });
  const state = new PeerStateReader(f.bridge);
  const devices = new PeerDevices(f.bridge);
  const changes = { state: 0, devices: 0 };
  state.subscribe(() => { changes.state += 1; });
  devices.subscribe(() => { changes.devices += 1; });
  state.connect();
  devices.connect();
  const steps = [
    ["the first reads", () => {}, 1, 1],
    ["the same announced again", () => {
      f.emit("group_changed", { group: { ...group }, problem: "listen_failed" });
      f.emit("devices_changed", { devices: [{ ...device }] });
    }, 1, 1],
    ["a link changes", () => f.emit("devices_changed", { devices: [{ ...device, link: "offline" }] }), 1, 2],
    ["the problem ends", () => f.emit("group_changed", { group, problem: null }), 2, 2],
  ];
  for (const [what, step, wantState, wantDevices] of steps) {
    step();
    await flush();
    assert.deepEqual([changes.state, changes.devices], [wantState, wantDevices], what);
  }
});

test("a link too long for a QR code shows the code only", async () => {
  const { f, offer } = offerSetup();
  f.handlers.pairing_show = { pairingId: "p1", code: "ABCD", link: `zorvane://pair#${"x".repeat(2040)}`, serverUrl: "s", expiresAtMs: 2_000_000 };
  await offer.show();
  assert.equal(offerView(offer.getState()).qr, null);
});

test("a failed or malformed offer shows an error", async () => {
  const { f, offer } = offerSetup();
  f.handlers.pairing_show = () => Promise.reject({ code: "device_limit_reached", message: "" });
  await offer.show();
  assert.equal(offer.getState().error.key, "deviceLimitReached");
  f.handlers.pairing_show = { pairingId: 4 };
  await offer.show();
  assert.equal(offer.getState().error.key, "accountErr_internal");
});

test("an offer's end note", () => {
  const cases = [
    [{ phase: "done" }, { key: "peerDeviceAddedUnnamed", values: {} }],
    [{ phase: "failed", failure: "expired" }, { key: "pairingFailedExpired", values: {} }],
    [{ phase: "failed", failure: "mismatch" }, { key: "pairingFailedNotJoined", values: {} }],
    [{ phase: "failed" }, { key: "accountErr_internal", values: {} }],
  ];
  for (const [status, want] of cases) assert.deepEqual(offerEnd(status), want);
});

test("hosts sort by name then id", () => {
  const hosts = [{ id: "b", name: "beta" }, { id: "a", name: "Alpha" }, { id: "c", name: "beta" }, { bad: true }];
  assert.deepEqual(sortHosts(hosts, "en").map((h) => h.id), ["a", "b", "c"]);
});

function joinSetup(handlers = {}) {
  const timers = fakeTimers();
  const joined = [];
  const f = fakeBridge({ peer_join_scan_start: { hosts: [], otherDevices: 0 }, peer_join_scan_stop: null,
    peer_pairing_cancel: null, ...handlers });
  const flow = new JoinFlow(f.bridge, { timers, onJoined: (n) => joined.push(n) });
  return { f, timers, flow, joined };
}

test("join flow: searching, then empty or host-offline texts", async () => {
  const { f, timers, flow } = joinSetup();
  flow.open();
  await flush();
  assert.equal(flow.emptyText().key, "joinNearbySearching");
  timers.advance(JOIN_SEARCH_MS);
  assert.equal(flow.emptyText().key, "joinNearbyEmpty");
  f.emit("nearby_hosts_changed", { hosts: [], otherDevices: 1 });
  assert.equal(flow.emptyText().key, "joinNearbyHostOfflineOne");
  f.emit("nearby_hosts_changed", { hosts: [], otherDevices: 3 });
  assert.deepEqual(flow.emptyText(), { key: "joinNearbyHostOffline", values: { n: 3 } });
  f.emit("nearby_hosts_changed", { hosts: [{ id: "h", name: "Host", platform: "linux" }], otherDevices: 3 });
  assert.equal(flow.emptyText(), null);
  await flow.close();
  await flush();
  assert.equal(f.named("peer_join_scan_stop").length, 1);
});

test("join flow: a failed scan start offers a retry", async () => {
  const { flow } = joinSetup({ peer_join_scan_start: () => Promise.reject({ code: "network", message: "" }) });
  flow.open();
  await flush();
  assert.equal(flow.emptyText().key, "joinNearbyScanFailed");
});

test("join flow: asking a host and following the run to its end", async (t) => {
  const cases = [
    ["done names the host", [{ phase: "waiting_approval", verifyCode: "4821" }, { phase: "done", peerName: "Host" }], null, ["Host"]],
    ["rejected", [{ phase: "failed", failure: "rejected" }], "joinRejected", []],
    ["expired", [{ phase: "failed", failure: "expired" }], "joinExpired", []],
    ["network", [{ phase: "failed", failure: "network" }], "joinNetwork", []],
  ];
  for (const [name, statuses, end, joined] of cases) {
    await t.test(name, async () => {
      const q = [...statuses];
      const s = joinSetup({ peer_join_request: { pairingId: "p9" }, peer_pairing_status: () => ({ pairingId: "p9", role: "new_device", expiresAtMs: 9e12, serverUnreachable: false, ...q.shift() }) });
      s.flow.open();
      s.f.emit("nearby_hosts_changed", { hosts: [{ id: "h", name: "Host", platform: "linux" }], otherDevices: 1 });
      await s.flow.chooseHost("h");
      await flush();
      assert.deepEqual(s.f.named("peer_join_request")[0].args, { hostId: "h" });
      s.timers.advance(2000);
      await flush();
      assert.equal(s.flow.getState().end?.key ?? null, end);
      assert.deepEqual(s.joined, joined);
    });
  }
});

test("join flow: leaving while a run waits cancels it", async () => {
  const { f, flow } = joinSetup({ peer_join_request: { pairingId: "p9" },
    peer_pairing_status: { pairingId: "p9", role: "new_device", phase: "waiting_approval", expiresAtMs: 9e12, serverUnreachable: false } });
  flow.open();
  await flow.chooseHost("h");
  await flow.close();
  assert.deepEqual(f.named("peer_pairing_cancel")[0].args, { pairingId: "p9" });
});

test("join by code refuses long or bad input", async () => {
  const { f, flow } = joinSetup({ peer_pairing_enter: () => Promise.reject({ code: "bad_request", message: "bad" }) });
  flow.open();
  flow.useCode();
  await flow.enterCode("é".repeat(1025));
  assert.equal(flow.getState().inputError, "pairingInputInvalid");
  assert.equal(f.named("peer_pairing_enter").length, 0, "too long input is never sent");
  await flow.enterCode("ABCD-EFGH");
  assert.equal(flow.getState().inputError, "pairingInputInvalid");
});

test("removing all other devices reports the ones left", async () => {
  const f = fakeBridge({
    peer_list_devices: [{ id: "me", name: "Me", isSelf: true }, { id: "a", name: "A", isSelf: false }, { id: "b", name: "B", isSelf: false }, "junk"],
    peer_remove_device: ({ deviceId }) => (deviceId === "b" ? Promise.reject({ code: "not_host", message: "" }) : null),
  });
  const d = new PeerDevices(f.bridge);
  d.connect();
  await flush();
  assert.equal(d.getState().devices.length, 3);
  const r = await d.removeOthers((key) => key);
  assert.deepEqual(r, { key: "devicesRemoveOthersPartial", values: { ok: 1, names: "B", error: "peerErrNotHost" } });
  assert.deepEqual(f.named("peer_remove_device").map((c) => c.args.deviceId), ["a", "b"]);
});

test("cloud device online rule", () => {
  const now = 10_000_000;
  const cases = [
    [{ current: true }, { state: "idle" }, true], [{ current: true }, { state: "offline" }, false],
    [{ current: false, lastSeen: now - 179_000 }, idle, true], [{ current: false, lastSeen: now - 180_000 }, idle, false],
    [{ current: false, lastSeen: null }, idle, false],
  ];
  for (const [d, s, want] of cases) assert.equal(cloudDeviceOnline(d, s, now), want);
});

test("media polling runs only while visible; limits disable larger sizes", async () => {
  const timers = fakeTimers();
  const f = fakeBridge({ media_usage: { blockedImages: 2, usage: { usedBytes: 5, quotaBytes: 10 } }, media_limits: { maxItemBytes: 10 * 1024 * 1024 } });
  const m = new MediaSection(f.bridge);
  const p = visiblePoller(() => m.read(), { timers });
  p.setVisible(true);
  await flush();
  timers.advance(10_000);
  await flush();
  assert.equal(f.named("media_usage").length, 3);
  p.setVisible(false);
  timers.advance(20_000);
  assert.equal(f.named("media_usage").length, 3);
  assert.deepEqual([m.getState().blockedImages, m.getState().maxItemBytes], [2, 10 * 1024 * 1024]);
  assert.equal(fileLimitDisabled(10, m.getState().maxItemBytes), false);
  assert.equal(fileLimitDisabled(25, m.getState().maxItemBytes), true);
  assert.equal(fileLimitDisabled(100, null), false);
});
