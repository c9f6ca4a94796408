// The panel store's media polling, saving, sync flags and lifecycle.
import { test } from "node:test";
import assert from "node:assert/strict";
import { panelFixture, row } from "./panel_fixture.mjs";

const cloud = { account_info: () => Promise.resolve({ loggedIn: true, lan: null, status: { state: "idle", pendingOps: 0 } }),
  list_devices: () => Promise.resolve([{}, {}, {}]) };

test("media states are polled every second while uploads show, every 250 ms while downloading", async () => {
  let state = { state: "uploading", blocksDone: 1, blocksTotal: 4 };
  const fx = panelFixture({ items: [row("f", { kind: "file", category: "file" })], handlers: {
    ...cloud, media_states: () => Promise.resolve(state ? { f: state } : {}),
  } });
  await fx.start();
  const polls = () => fx.named("media_states").length;
  const before = polls();
  await fx.timers.advance(999);
  assert.equal(polls(), before);
  await fx.timers.advance(1);
  assert.equal(polls(), before + 1);
  state = { state: "downloading", bytesDone: 5, bytesTotal: 10 };
  await fx.timers.advance(1000);
  const at = polls();
  await fx.timers.advance(250);
  assert.equal(polls(), at + 1);
  assert.deepEqual(fx.st().media.f, state);
  state = null;
  await fx.timers.advance(250);
  assert.equal(fx.st().media.f, undefined);
  const stopped = polls();
  await fx.timers.advance(5000);
  assert.equal(polls(), stopped, "nothing left to follow");
});

test("an older media answer for an id is dropped", async () => {
  const answers = [];
  const fx = panelFixture({ items: [row("a")], handlers: { media_states: () => new Promise((res) => answers.push(res)) } });
  await fx.start();
  fx.store.readMediaStates(["a"]);
  await fx.flush();
  answers.at(-1)({ a: { state: "quotaFull" } });
  await fx.flush();
  answers[0]({ a: { state: "thumbnailOnly" } });
  await fx.flush();
  assert.deepEqual(fx.st().media.a, { state: "quotaFull" });
});

test("saving downloads remote media first and names the file by the local time", async () => {
  const fx = panelFixture({ items: [row("i", { kind: "image", category: "image" })], handlers: {
    ...cloud,
    media_states: () => Promise.resolve({ i: { state: "thumbnailOnly" } }),
    download_original: () => Promise.resolve(null),
    save_to_downloads: () => Promise.reject({ code: "disk_full", message: "full" }),
  } });
  await fx.start();
  await fx.store.saveToDownloads("i");
  assert.equal(fx.named("download_original").length, 1);
  const { args } = fx.named("save_to_downloads")[0];
  assert.equal(args.id, "i");
  assert.match(args.stamp, /^\d{4}-\d{2}-\d{2} \d{2}\.\d{2}\.\d{2}$/);
  assert.equal(fx.st().toast.save, "disk_full");
  assert.deepEqual(fx.st().saving, []);
  await fx.store.saveToDownloads("nope");
  assert.equal(fx.named("save_to_downloads").length, 1);
});

test("a failed download is marked and shown; a cancelled one is quiet", async () => {
  let code = "network";
  const fx = panelFixture({ items: [row("i", { kind: "image", category: "image" })], handlers: {
    ...cloud, download_original: () => Promise.reject({ code }), cancel_download: () => Promise.resolve(true),
    media_states: () => Promise.resolve({ i: { state: "thumbnailOnly" } }),
  } });
  await fx.start();
  await fx.store.downloadMedia("i");
  await fx.flush();
  assert.equal(fx.st().toast.download, "network");
  assert.deepEqual(fx.st().media.i, { state: "failed" }, "thumbnailOnly after a failed download shows as failed");
  fx.store.dismissToast();
  code = "cancelled";
  await fx.store.downloadMedia("i");
  assert.equal(fx.st().toast, null);
});

test("sync flags: cloud from the account, LAN from a group without cloud, device count at most every 30 s", async () => {
  const fx = panelFixture({ handlers: cloud });
  await fx.start();
  assert.equal(fx.st().cloud, true);
  assert.equal(fx.st().deviceCount, 3);
  const accountReads = fx.named("account_info").length;
  fx.emit("sync_status", { state: "idle", pendingOps: 0 });
  fx.emit("sync_status", { state: "idle", pendingOps: 0 });
  await fx.timers.advance(149);
  assert.equal(fx.named("account_info").length, accountReads);
  await fx.timers.advance(1);
  assert.equal(fx.named("account_info").length, accountReads + 1);
  const listReads = fx.named("list_devices").length;
  await fx.timers.advance(30_000);
  fx.emit("sync_status", { state: "idle", pendingOps: 0 });
  fx.emit("sync_status", { state: "idle", pendingOps: 0 });
  await fx.flush();
  assert.equal(fx.named("list_devices").length, listReads + 1);
  fx.emit("sync_status", { state: "error", pendingOps: 0, issue: "account_read" });
  assert.equal(fx.st().sync.view, "idle", "an account_read status is not shown");

  const lan = panelFixture({ handlers: { peer_state: () => Promise.resolve({ group: { role: "host" }, problem: null }) } });
  await lan.start();
  assert.deepEqual([lan.st().cloud, lan.st().lan], [false, true]);
  lan.emit("group_changed", { group: null, problem: null });
  assert.equal(lan.st().lan, false);
});

test("an active show restarts a running load and clears the notice", async () => {
  const pending = [];
  const fx = panelFixture();
  await fx.start();
  fx.store.showToast({ status: "failed", message: "x" });
  fx.handlers.query = (a) => new Promise((res) => pending.push({ a, res }));
  fx.store.setQuery("item");
  fx.emit("panel_shown", { seq: 1, passive: false, source: "hotkey", epoch: 2 });
  assert.equal(fx.st().toast, null);
  assert.equal(fx.st().showCounter, 1);
  const texts = pending.filter((p) => p.a.limit !== 0).map((p) => p.a.text);
  assert.deepEqual(texts, ["item", "item"]);
  pending.filter((p) => p.a.limit !== 0)[0].res({ items: [row("old")], total: 1 });
  await fx.flush();
  assert.notDeepEqual(fx.ids(), ["old"], "the abandoned load's answer is dropped");
});

test("disconnecting unsubscribes, commits a pending delete and ignores late answers", async () => {
  const fx = panelFixture();
  await fx.start();
  fx.store.removeItem("r0");
  const stop = fx.store.disconnect.bind(fx.store);
  stop();
  await fx.flush();
  assert.equal(fx.named("commit_pending_deletes").length, 1);
  for (const name of ["items_changed", "panel_shown", "sync_status", "settings_changed"]) assert.equal(fx.listenerCount(name), 0, name);
  const before = fx.st();
  fx.emit("items_changed", { topId: null });
  await fx.timers.advance(10_000);
  assert.equal(fx.st(), before);
});

test("items_changed refreshes the list and the counts", async () => {
  const fx = panelFixture();
  await fx.start();
  fx.db.items.unshift(row("new", { category: "link" }));
  fx.emit("items_changed", { topId: "new", insertedId: "new" });
  await fx.flush();
  assert.equal(fx.ids()[0], "new");
  assert.equal(fx.st().categoryCounts.link, 1);
});

test("events of an unknown shape are ignored", async () => {
  const fx = panelFixture({ handlers: cloud });
  await fx.start();
  fx.emit("panel_shown", { seq: 1, passive: false, source: "hotkey", epoch: 3 });
  await fx.flush();
  const shapes = [null, "text", 42, [], { epoch: "x" }];
  for (const name of ["panel_shown", "panel_will_hide", "panel_hidden", "panel_hide_cancelled"]) {
    for (const payload of shapes) fx.emit(name, payload);
  }
  for (const name of ["items_changed", "sync_status", "group_changed", "settings_changed", "accessibility_changed"]) {
    for (const payload of [...shapes, { state: 7 }, { group: "yes" }, { paused: "no" }, { trusted: 1 }]) fx.emit(name, payload);
  }
  await fx.timers.advance(5000);
  const s = fx.st();
  assert.equal(typeof s.paused, "boolean");
  assert.ok(Array.isArray(s.items) && s.items.length > 0);
  assert.ok(["idle", "syncing", "offline", "error", "revoked"].includes(s.sync.view));
  assert.equal(s.lan, false);
  assert.equal(s.visible, true, "a malformed hide notice hides nothing");
});
