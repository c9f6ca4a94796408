import { test } from "node:test";
import assert from "node:assert/strict";
import { panelFixture, row, rows } from "./panel_fixture.mjs";
import { viewKey } from "../panel_store.js";

const key = (k, mods = {}) => ({ key: k, code: "", ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods });

test("only the answer to the latest text is shown, whatever order answers arrive in", async () => {
  const waiting = [];
  const fx = panelFixture({ items: [row("a", { preview: "abc" }), row("b", { preview: "xyz" })] });
  await fx.start();
  fx.handlers.query = (a) => new Promise((res) => waiting.push({ a, res }));
  fx.store.setQuery("a");
  fx.store.setQuery("ab");
  fx.store.setQuery("abc");
  assert.deepEqual(waiting.map((w) => w.a.text), ["a", "ab", "abc"]);
  waiting[2].res({ items: [row("a", { preview: "abc" })], total: 1 });
  await fx.flush();
  waiting[0].res({ items: [row("z")], total: 1 });
  waiting[1].res({ items: [row("y")], total: 1 });
  await fx.flush();
  assert.deepEqual(fx.ids(), ["a"]);
});

test("panel events with an older epoch change nothing", async () => {
  const fx = panelFixture();
  await fx.start();
  fx.emit("panel_shown", { seq: 1, passive: false, source: "hotkey", epoch: 5 });
  await fx.flush();
  fx.emit("panel_hidden", { forPaste: false, seq: 2, transient: false, epoch: 4 });
  await fx.flush();
  assert.equal(fx.st().visible, true);
  assert.equal(fx.store.currentEpoch, 5);
  fx.emit("panel_hidden", { forPaste: false, seq: 3, transient: false, epoch: 5 });
  await fx.flush();
  assert.equal(fx.st().visible, false);
  assert.equal(fx.store.currentEpoch, null);
});

test("paging asks from the rows loaded and appends new ids only", async () => {
  const fx = panelFixture({ items: rows(260) });
  await fx.start();
  assert.equal(fx.ids().length, 50);
  assert.equal(fx.st().hasMore, true);
  await fx.store.loadMore();
  const q = fx.named("query").at(-1).args;
  assert.equal(q.offset, 50);
  assert.equal(q.limit, 200);
  assert.equal(fx.ids().length, 250);
  await fx.store.loadMore();
  assert.equal(fx.ids().length, 260);
  assert.equal(fx.st().hasMore, false);
  const before = fx.calls.length;
  await fx.store.loadMore();
  assert.equal(fx.calls.length, before);
  // A refresh asks for every row loaded so far.
  await fx.store.refresh();
  assert.equal(fx.named("query").at(-1).args.limit, 260);
});

test("a page that fails keeps the rows shown, says so, and is asked again from the same offset once retried", async () => {
  let failing = true;
  const fx = panelFixture({ items: rows(260) });
  const answer = fx.handlers.query;
  fx.handlers.query = (a) => (a.offset > 0 && failing ? Promise.reject(new Error("database error")) : answer(a));
  await fx.start();
  await fx.store.loadMore();
  assert.equal(fx.ids().length, 50);
  assert.deepEqual([fx.st().loadMoreError, fx.st().isLoadingMore, fx.st().hasMore, fx.st().loadError], [true, false, true, false]);
  failing = false;
  await fx.store.loadMore();
  assert.equal(fx.named("query").at(-1).args.offset, 50);
  assert.equal(fx.ids().length, 250);
  assert.equal(fx.st().loadMoreError, false);
  // A new view starts without the failure.
  failing = true;
  await fx.store.loadMore();
  assert.equal(fx.st().loadMoreError, true);
  await fx.store.setQuery("item");
  assert.equal(fx.st().loadMoreError, false);
});

test("the favourites scope filters on the page, searches in pages of 500, never pages", async () => {
  const items = rows(1200, (i) => ({ pinned: i % 400 === 0, category: i === 800 ? "link" : "text" }));
  const fx = panelFixture({ items });
  await fx.start();
  await fx.store.setScope("favorites");
  assert.deepEqual(fx.ids(), ["r0", "r400", "r800"]);
  assert.equal(fx.st().total, 3);
  await fx.store.setCategory("link");
  assert.deepEqual(fx.ids(), ["r800"]);
  await fx.store.setCategory(null);
  const n = fx.named("query").length;
  await fx.store.setQuery("item r");
  const pages = fx.named("query").slice(n);
  assert.deepEqual(pages.map((c) => [c.args.offset, c.args.limit, c.args.category]), [[0, 500, null], [500, 500, null]]);
  assert.deepEqual(fx.ids(), ["r0", "r400", "r800"]);
  const m = fx.calls.length;
  await fx.store.loadMore();
  assert.equal(fx.calls.length, m);
});

test("Tab cycles through all and the categories that have items", async () => {
  const fx = panelFixture({ items: [row("t"), row("i", { category: "image", kind: "image" })] });
  await fx.start();
  const seen = [];
  for (let i = 0; i < 3; i += 1) {
    fx.store.handleKeyDown(key("Tab"));
    await fx.flush();
    seen.push(fx.st().category);
  }
  assert.deepEqual(seen, ["text", "image", null]);
  await fx.store.setCategory("code");
  fx.store.handleKeyDown(key("Tab", { shiftKey: true }));
  await fx.flush();
  assert.equal(fx.st().category, "image");
  // Counts answer limit 0 per category.
  const countCall = fx.named("query").find((c) => c.args.limit === 0);
  assert.deepEqual(countCall.args, { text: "", category: "text", offset: 0, limit: 0 });
});

test("delete, undo within the window, and a second delete committing the first", async () => {
  const fx = panelFixture();
  await fx.start();
  fx.store.selectIndex(2);
  fx.store.removeSelected();
  await fx.flush();
  assert.deepEqual(fx.ids(), ["r0", "r1", "r3", "r4"]);
  assert.equal(fx.st().total, 4);
  assert.equal(fx.st().selectedIndex, 2);
  assert.deepEqual(fx.named("schedule_delete")[0].args, { ids: ["r2"], delayMs: 5000 });
  // The next refresh keeps the pending row out and the total corrected.
  await fx.store.refresh();
  assert.deepEqual(fx.ids(), ["r0", "r1", "r3", "r4"]);
  assert.equal(fx.st().total, 4);
  await fx.timers.advance(3000);
  assert.deepEqual(fx.store.handleKeyDown(key("z", { ctrlKey: true })), { handled: true });
  await fx.flush();
  assert.deepEqual(fx.ids(), ["r0", "r1", "r2", "r3", "r4"]);
  assert.equal(fx.st().selectedIndex, 2);
  assert.deepEqual(fx.named("cancel_delete")[0].args, { ids: ["r2"] });
  assert.equal(fx.named("commit_pending_deletes").length, 0);
  // Two deletes in a row: the first is committed at once.
  fx.store.removeItem("r0");
  fx.store.removeItem("r1");
  await fx.flush();
  assert.equal(fx.named("commit_pending_deletes").length, 1);
  assert.equal(fx.st().undo.id, "r1");
  await fx.timers.advance(5000);
  assert.equal(fx.named("commit_pending_deletes").length, 2);
  assert.equal(fx.st().undo, null);
});

test("held notices keep a delete pending for the native ten minutes", async () => {
  const fx = panelFixture();
  await fx.start();
  fx.store.removeItem("r0");
  fx.store.holdNotices(true);
  await fx.timers.advance(60_000);
  assert.equal(fx.named("commit_pending_deletes").length, 0);
  assert.deepEqual(fx.named("schedule_delete").map((c) => c.args.delayMs), [5000, 600000]);
  fx.store.holdNotices(false);
  await fx.timers.advance(4999);
  assert.equal(fx.named("commit_pending_deletes").length, 0);
  await fx.timers.advance(1);
  assert.equal(fx.named("commit_pending_deletes").length, 1);
  assert.deepEqual(fx.named("schedule_delete").map((c) => c.args.delayMs), [5000, 600000, 5000]);
});

test("a pending delete lowers the totals of the views it was seen in", async () => {
  const fx = panelFixture({ items: [row("a", { preview: "apple" }), row("b", { preview: "banana" }), row("c", { preview: "apricot" })] });
  await fx.start();
  await fx.store.setQuery("ap");
  fx.store.removeItem("a");
  await fx.flush();
  assert.equal(fx.st().total, 1);
  await fx.store.setQuery("ban");
  assert.equal(fx.st().total, 1, "not seen here: the native total stands");
  await fx.store.setQuery("");
  assert.equal(fx.st().total, 2, "unnarrowed view: every pending delete counts");
});

test("pin commands run one after the other and one refresh follows the last", async () => {
  const order = [];
  const resolvers = [];
  const fx = panelFixture({ handlers: {
    set_pinned: ({ id }) => { order.push(id); return new Promise((res) => resolvers.push(res)); },
  } });
  await fx.start();
  fx.store.togglePinItem("r0");
  fx.store.togglePinItem("r1");
  await fx.flush();
  assert.deepEqual(fx.st().items.slice(0, 2).map((r) => r.pinned), [true, true]);
  assert.deepEqual(order, ["r0"]);
  const queries = fx.named("query").length;
  resolvers[0](true);
  await fx.flush();
  assert.deepEqual(order, ["r0", "r1"]);
  assert.equal(fx.named("query").length, queries);
  resolvers[1](true);
  await fx.flush();
  assert.equal(fx.named("query").length, queries + 1);
});

test("paste outcomes", async () => {
  const cases = [
    { name: "ok without a hide resets the page", answer: { status: "ok" },
      check: (fx) => { assert.equal(fx.st().query, ""); assert.equal(fx.st().toast, null); } },
    { name: "copied_only shows its message and the mark", answer: { status: "copied_only", message: "elevated target" },
      check: (fx) => { assert.equal(fx.st().toast.status, "copied_only"); assert.equal(fx.st().pasteMark.status, "copied_only"); } },
    { name: "rejected becomes a failure of the same kind", answer: { status: "rejected", reject: { code: "file_missing", names: ["a.txt"], count: 1 } },
      check: (fx) => assert.deepEqual(fx.st().toast.error, { kind: "file_missing", names: ["a.txt"], count: 1 }) },
    { name: "a cancelled failure is silent", fail: { kind: "cancelled" }, check: (fx) => assert.equal(fx.st().toast, null) },
    { name: "busy shows a failed notice", fail: { kind: "busy" }, check: (fx) => assert.equal(fx.st().toast.error.kind, "busy") },
    { name: "a command error shows its text", fail: { code: "internal", message: "paste is not available in this build" },
      check: (fx) => assert.equal(fx.st().toast.message, "paste is not available in this build") },
    { name: "a result for another epoch has no effect", answer: { status: "copied_only", message: "x", epoch: 2 },
      check: (fx) => assert.equal(fx.st().toast, null) },
  ];
  for (const c of cases) {
    const fx = panelFixture({ handlers: { paste: () => (c.fail ? Promise.reject(c.fail) : Promise.resolve(c.answer)) } });
    await fx.start();
    fx.emit("panel_shown", { seq: 1, passive: false, source: "hotkey", epoch: 3 });
    await fx.store.setQuery("item");
    const started = fx.store.handleKeyDown(key("Enter", { shiftKey: true }));
    assert.ok(started.paste, c.name);
    await started.paste.settled;
    await fx.flush();
    assert.deepEqual(fx.named("paste")[0].args, { id: "r0", plain: true, epoch: 3 }, c.name);
    c.check(fx);
  }
});

test("no paste without a current epoch; edited text goes as plain text", async () => {
  const fx = panelFixture();
  await fx.start();
  fx.emit("panel_hidden", { forPaste: false, seq: 1, transient: false, epoch: 1 });
  await fx.flush();
  assert.equal(fx.store.startPaste(0, false), undefined);
  fx.emit("panel_shown", { seq: 2, passive: false, source: "hotkey", epoch: 2 });
  await fx.flush();
  await fx.store.startPaste(0, false, "edited").settled;
  assert.deepEqual(fx.named("paste")[0].args, { id: "r0", plain: true, epoch: 2, text: "edited" });
});

test("an image only present as a thumbnail is downloaded before the paste", async () => {
  const image = row("img", { kind: "image", category: "image", preview: "" });
  let finish;
  const fx = panelFixture({ items: [image], handlers: {
    account_info: () => Promise.resolve({ loggedIn: true, lan: null, status: { state: "idle", pendingOps: 0 } }),
    list_devices: () => Promise.resolve([{}, {}]),
    media_states: () => Promise.resolve({ img: { state: "thumbnailOnly" } }),
    download_original: () => new Promise((res, rej) => { finish = { res, rej }; }),
  } });
  await fx.start();
  fx.emit("panel_shown", { seq: 1, passive: false, source: "hotkey", epoch: 2 });
  await fx.flush();
  const p = fx.store.pasteSelected(false);
  await fx.flush();
  assert.equal(fx.st().pendingPasteId, "img");
  assert.equal(fx.named("paste").length, 0);
  await fx.timers.advance(250);
  assert.ok(fx.named("media_states").length >= 2, "polls while downloading");
  finish.res(null);
  await p.settled;
  assert.equal(fx.named("paste").length, 1);
  assert.equal(fx.st().pendingPasteId, null);

  // Leaving the window calls the waiting paste off with the "left" notice.
  const q = fx.store.pasteSelected(false);
  await fx.flush();
  fx.store.abandonPendingPaste();
  await q.settled;
  assert.equal(fx.st().toast.download, "left");
  assert.equal(fx.named("paste").length, 1);

  // Thirty seconds without an answer give the time-out notice.
  fx.store.dismissToast();
  const r = fx.store.pasteSelected(false);
  await fx.flush();
  await fx.timers.advance(30_000);
  await r.settled;
  assert.equal(fx.st().toast.download, "timeout");
  assert.equal(fx.named("paste").length, 1);
});

test("key bindings", async () => {
  const cases = [
    ["Alt+2 pastes the second row", key("2", { altKey: true, code: "Digit2" }), (fx, r) => { assert.ok(r.paste); assert.equal(r.paste.id, "r1"); }],
    ["Ctrl+, opens the settings", key(",", { ctrlKey: true }), (fx) => assert.equal(fx.named("open_settings").length, 1)],
    ["Ctrl+Shift+P switches to favourites", key("P", { ctrlKey: true, shiftKey: true }), (fx) => assert.equal(fx.st().scope, "favorites")],
    ["Ctrl+P pins the selected row", key("p", { ctrlKey: true }), (fx) => assert.equal(fx.st().items[0].pinned, true)],
    ["ArrowDown moves by one", key("ArrowDown"), (fx) => assert.equal(fx.st().selectedIndex, 1)],
    ["PageDown moves by eight, clamped", key("PageDown"), (fx) => assert.equal(fx.st().selectedIndex, 4)],
    ["End selects the last row", key("End"), (fx) => assert.equal(fx.st().selectedIndex, 4)],
    ["Space opens the detail", key(" "), (fx) => assert.equal(fx.st().expandedId, "r0")],
    ["ArrowRight opens the detail", key("ArrowRight"), (fx) => assert.equal(fx.st().expandedId, "r0")],
    ["Delete removes the selected row", key("Delete"), (fx) => assert.equal(fx.st().undo.id, "r0")],
    ["a character outside the search box goes into it", key("q"), (fx, r) => { assert.equal(r.focusSearch, true); assert.equal(fx.st().query, "q"); }],
    ["a character inside the search box is left to it", [key("q"), { searchFocused: true }], (fx, r) => assert.equal(r.handled, false)],
    ["keys during a composition are ignored", key("Enter", { keyCode: 229 }), (fx, r) => { assert.equal(r.handled, false); assert.equal(fx.named("paste").length, 0); }],
    ["Alt+Ctrl+1 is not a quick paste", key("1", { altKey: true, ctrlKey: true, code: "Digit1" }), (fx) => assert.equal(fx.named("paste").length, 0)],
    ["Ctrl+Z without a pending delete is left alone", key("z", { ctrlKey: true }), (fx, r) => assert.equal(r.handled, false)],
  ];
  for (const [name, ev, check] of cases) {
    const fx = panelFixture();
    await fx.start();
    fx.emit("panel_shown", { seq: 1, passive: false, source: "hotkey", epoch: 2 });
    await fx.flush();
    const [e, ctx] = Array.isArray(ev) ? ev : [ev, {}];
    const r = fx.store.handleKeyDown(e, ctx);
    await fx.flush();
    await r.paste?.settled;
    try { check(fx, r); } catch (err) { err.message = `${name}: ${err.message}`; throw err; }
  }
});

test("macOS bindings: Delete does nothing, Cmd+Backspace deletes", async () => {
  const fx = panelFixture({ platform: "MacIntel" });
  await fx.start();
  assert.equal(fx.store.handleKeyDown(key("Delete")).handled, false);
  assert.equal(fx.store.handleKeyDown(key("Backspace", { metaKey: true })).handled, true);
  assert.equal(fx.st().undo.id, "r0");
});

test("Escape clears the search text, then hides the panel", async () => {
  const fx = panelFixture();
  await fx.start();
  fx.emit("panel_shown", { seq: 1, passive: false, source: "hotkey", epoch: 2 });
  await fx.store.setQuery("item");
  fx.store.handleKeyDown(key("Escape"));
  await fx.flush();
  assert.equal(fx.st().query, "");
  assert.equal(fx.named("hide_panel").length, 0);
  fx.store.handleKeyDown(key("Escape"));
  await fx.flush();
  assert.deepEqual(fx.named("hide_panel")[0].args, { epoch: 2 });
});

test("a non-transient hide resets the view; a transient one keeps it", async () => {
  const fx = panelFixture();
  await fx.start();
  fx.emit("panel_shown", { seq: 1, passive: false, source: "hotkey", epoch: 2 });
  await fx.store.setQuery("item r1");
  fx.emit("panel_hidden", { forPaste: true, seq: 2, transient: true, epoch: 2 });
  await fx.flush();
  assert.equal(fx.st().query, "item r1");
  fx.emit("panel_shown", { seq: 3, passive: true, source: "paste", epoch: 3 });
  fx.emit("panel_hidden", { forPaste: false, seq: 4, transient: false, epoch: 3 });
  await fx.flush();
  assert.equal(fx.st().query, "");
  assert.equal(fx.st().visible, false);
  fx.emit("panel_shown", { seq: 5, passive: false, source: "favorites", epoch: 4 });
  await fx.flush();
  assert.equal(fx.st().scope, "favorites");
});

test("a hide that never finishes clears hiding after its delay and a second", async () => {
  const fx = panelFixture();
  await fx.start();
  fx.emit("panel_will_hide", { seq: 1, reason: "blur", delayMs: 85, epoch: 1 });
  assert.equal(fx.st().hiding, true);
  await fx.timers.advance(1084);
  assert.equal(fx.st().hiding, true);
  await fx.timers.advance(1);
  assert.equal(fx.st().hiding, false);
});

test("a failed panel-state read is retried three times, 500 ms apart", async () => {
  const fx = panelFixture({ handlers: { get_panel_state: () => Promise.reject({ code: "internal", message: "x" }) } });
  await fx.start();
  await fx.timers.advance(2000);
  assert.equal(fx.named("get_panel_state").length, 4);
});

test("a failed load shows the error state; malformed answers count as failures", async () => {
  const fx = panelFixture({ handlers: { query: () => Promise.resolve({ items: "nope" }) } });
  await fx.start();
  assert.equal(fx.st().loadError, true);
  assert.deepEqual(fx.st().items, []);
});

test("the view key joins its parts with NUL", () => {
  const k = viewKey({ query: "a", scope: "all", category: null, filters: { app: { id: "x", name: "X" } } });
  assert.equal(k, "a\0all\0\0x\0\0\0");
});

test("resuming recording falls back to the stored setting when the save fails", async () => {
  const fx = panelFixture({ handlers: {
    get_settings: () => Promise.resolve({ paused: true }),
    set_settings: () => Promise.reject({ code: "internal", message: "x" }),
  } });
  await fx.start();
  assert.equal(fx.st().paused, true);
  await fx.store.resumeRecording();
  assert.equal(fx.st().paused, true);
  assert.deepEqual(fx.named("set_settings")[0].args, { patch: { paused: false } });
});

// The program answers every query with rows parsed anew and announces every change with
// `items_changed`, which reloads the list. Whatever the answer repeats keeps the row the view
// already drew.
test("a reload keeps the rows that read as before, and the list itself when nothing changed", async () => {
  const cases = [
    { name: "nothing changed", change: () => {}, sameList: true, kept: ["r0", "r1", "r2", "r3", "r4"] },
    { name: "one row retitled", change: (db) => { db.items[2] = row("r2", { preview: "new" }); }, sameList: false,
      kept: ["r0", "r1", "r3", "r4"] },
    { name: "a new row on top", change: (db) => { db.items.unshift(row("n")); }, sameList: false,
      kept: ["r0", "r1", "r2", "r3", "r4"] },
    { name: "a row removed", change: (db) => { db.items.splice(1, 1); }, sameList: false, kept: ["r0", "r2", "r3", "r4"] },
    { name: "rows moved", change: (db) => { db.items.reverse(); }, sameList: false, kept: ["r0", "r1", "r2", "r3", "r4"] },
  ];
  for (const c of cases) {
    const fx = panelFixture({
      handlers: { query: (a) => Promise.resolve(JSON.parse(JSON.stringify({ items: fx.db.items.slice(a.offset, a.offset + a.limit), total: fx.db.items.length }))) },
    });
    await fx.start();
    fx.emit("panel_shown", { seq: 1, passive: false, source: "hotkey", epoch: 2 });
    await fx.flush();
    const before = fx.st().items;
    c.change(fx.db);
    fx.emit("items_changed", {});
    fx.emit("panel_hidden", { forPaste: false, seq: 2, transient: false, epoch: 3 });
    await fx.flush();
    const after = fx.st().items;
    assert.deepEqual(fx.ids(), fx.db.items.map((r) => r.id), c.name);
    assert.equal(after === before, c.sameList, c.name);
    const kept = after.filter((r) => before.includes(r)).map((r) => r.id).sort();
    assert.deepEqual(kept, c.kept, c.name);
  }
});

// A hide resets the page to the default view. It asks the program for the list only when the rows
// held may differ from it: another view, more than the first page, a failed or unfinished load.
test("a hide queries the list only when the rows held are not the default view's first page", async () => {
  const cases = [
    { name: "nothing changed since the last load", query: false },
    { name: "a search shown", before: (fx) => fx.store.setQuery("item"), query: true },
    { name: "a category shown", before: (fx) => fx.store.setCategory("link"), query: true },
    { name: "a second page loaded", items: rows(80), before: (fx) => fx.store.loadMore(), query: true },
    { name: "the last load failed", before: (fx) => { fx.handlers.query = () => Promise.reject(new Error("down")); return fx.store.refresh(); },
      query: true },
    { name: "a change announced, its reload unanswered", before: (fx) => { fx.handlers.query = () => new Promise(() => {}); fx.emit("items_changed", {}); },
      query: true },
  ];
  for (const c of cases) {
    const fx = panelFixture(c.items ? { items: c.items } : {});
    await fx.start();
    fx.emit("panel_shown", { seq: 1, passive: false, source: "hotkey", epoch: 2 });
    await fx.flush();
    fx.store.selectIndex(2);
    await c.before?.(fx);
    await fx.flush();
    const asked = fx.named("query").length;
    const token = fx.st().scrollResetToken;
    fx.emit("panel_hidden", { forPaste: false, seq: 2, transient: false, epoch: 3 });
    await fx.flush();
    assert.equal(fx.named("query").length > asked, c.query, c.name);
    assert.equal(fx.st().selectedIndex, 0, c.name);
    assert.equal(fx.st().query, "", c.name);
    assert.equal(fx.st().scrollResetToken, token + 1, c.name);
  }
});
