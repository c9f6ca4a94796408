import { test } from "node:test";
import assert from "node:assert/strict";
import { listLayout, visibleRange, scrollToShow, pinnedHeader, shouldLoadMore, singleChange } from "../panel_list.js";
import { SyncIndicator, syncTooltip } from "../panel_sync.js";
import { fakeTimers } from "./fake_timers.mjs";

const day = (d, h = 12) => new Date(2026, 2, d, h).getTime();

test("row tops count day headers and the open detail", () => {
  const items = [{ lastUsedAt: day(5, 14) }, { lastUsedAt: day(5, 9) }, { lastUsedAt: day(4) }, { lastUsedAt: day(4) }];
  const l = listLayout(items, { headers: true, expandedIndex: 1, detailHeight: 100 });
  assert.deepEqual(l.tops, [30, 74, 30 + 88 + 100 + 30, 248 + 44]);
  assert.deepEqual(l.headers.map((h) => [h.top, h.index]), [[0, 0], [218, 2]]);
  assert.equal(l.height, 336);
  assert.deepEqual(listLayout(items, { headers: false }).tops, [0, 44, 88, 132]);
});

test("only rows in view and six either side are drawn, plus the selection", () => {
  const items = Array.from({ length: 1000 }, () => ({ lastUsedAt: day(5) }));
  const l = listLayout(items, { headers: false });
  const r = visibleRange(l, 44 * 100, 440, 900);
  assert.equal(r[0], 94);
  assert.equal(r.at(-2), 115);
  assert.equal(r.at(-1), 900);
  assert.deepEqual(visibleRange(l, 0, 88), [0, 1, 2, 3, 4, 5, 6, 7]);
});

test("scrolling to the selection keeps it under the pinned header", () => {
  const items = Array.from({ length: 50 }, () => ({ lastUsedAt: day(5) }));
  const l = listLayout(items);
  assert.equal(scrollToShow(l, 0, 500, 300), 0);
  assert.equal(scrollToShow(l, 20, 0, 300), 30 + 21 * 44 - 300);
  assert.equal(scrollToShow(l, 5, 0, 300), 0);
  assert.equal(scrollToShow(l, 5, 250, 300), 30 + 5 * 44 - 30);
  const two = listLayout([{ lastUsedAt: day(5) }, { lastUsedAt: day(4) }]);
  assert.deepEqual(pinnedHeader(two, 0), { header: two.headers[0], offset: 0 });
  assert.equal(pinnedHeader(two, 60).offset, 74 - 60 - 30);
  assert.equal(shouldLoadMore(l, 0, 300, 10, 50), false);
  assert.equal(shouldLoadMore(l, 0, 300, 30, 50), true);
});

test("the sync dot holds back short states", async () => {
  const timers = fakeTimers();
  const seen = [];
  const s = new SyncIndicator({ timers, now: timers.now, onChange: (st) => seen.push(st.view) });
  s.update({ state: "syncing", pendingOps: 1 });
  await timers.advance(399);
  assert.equal(s.state.view, "idle");
  await timers.advance(1);
  assert.equal(s.state.view, "syncing");
  assert.equal(s.state.breathing, true);
  await timers.advance(100);
  s.update({ state: "idle", pendingOps: 0, lastSyncTransferred: 3 });
  assert.equal(s.state.view, "syncing", "syncing stays at least 800 ms");
  await timers.advance(700);
  assert.equal(s.state.view, "idle");
  assert.equal(s.state.ringToken, 1);
  assert.deepEqual(syncTooltip(s.state, 2), ["syncTooltipJustSyncedItems", { n: 3 }]);
  await timers.advance(10_000);
  assert.deepEqual(syncTooltip(s.state, 2), ["syncTooltipIdleDevices", { count: 2 }]);
  s.update({ state: "offline", pendingOps: 4 });
  await timers.advance(2999);
  assert.equal(s.state.view, "idle");
  s.update({ state: "idle", pendingOps: 0 });
  await timers.advance(5000);
  assert.equal(s.state.view, "idle", "an offline spell under 3 s never shows");
  s.update({ state: "error", pendingOps: 0, message: "x" });
  assert.equal(s.state.view, "error");
  assert.equal(s.state.settleToken, 1);
  s.update({ state: "idle", pendingOps: 0, paused: true });
  assert.deepEqual([s.state.view, s.state.paused], ["offline", true]);
  assert.deepEqual(syncTooltip(s.state, 2), ["syncTooltipPaused"]);
  s.update({ state: "idle", pendingOps: 0, issue: "keychain" });
  assert.deepEqual(syncTooltip(s.state, null), ["syncTooltipKeychain"]);
});

test("a change of one row is told apart from any other", () => {
  const cases = [
    [["a", "b"], ["n", "a", "b"], { type: "insert", id: "n" }],
    [["a", "b"], ["a", "n", "b"], { type: "insert", id: "n" }],
    [["a", "b", "c"], ["a", "c"], { type: "remove", id: "b", index: 1 }],
    [["a", "b", "c"], ["c", "a", "b"], { type: "move", id: "c" }],
    [["a", "b", "c"], ["b", "c", "a"], { type: "move", id: "a" }],
    [["a", "b"], ["a", "b"], null],
    [["a", "b"], ["x", "y", "z"], null],
    [["a", "b", "c", "d"], ["b", "a", "d", "c"], null],
    [["a", "b"], ["x", "b"], null],
  ];
  for (const [before, after, want] of cases) assert.deepEqual(singleChange(before, after), want, `${before} -> ${after}`);
});
