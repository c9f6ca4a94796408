// A small history behind a fake bridge, answering the panel's commands the way the program does.
import { fakeBridge, flush } from "./fake_bridge.mjs";
import { fakeTimers } from "./fake_timers.mjs";
import { PanelStore } from "../panel_store.js";

export function row(id, extra = {}) {
  return {
    id, category: "text", preview: `item ${id}`, charCount: 6, sourceApp: "gedit", pinned: false,
    lastUsedAt: 1_700_000_000_000, createdAt: 1_700_000_000_000, deviceId: "", isLocal: true,
    kind: "text", ...extra,
  };
}

/** Rows "r0".."r{n-1}", newest first. */
export const rows = (n, extra = () => ({})) => Array.from({ length: n }, (_, i) => row(`r${i}`, extra(i)));

export function panelFixture({ items = rows(5), handlers = {}, platform = "Linux x86_64" } = {}) {
  const db = { items: [...items], epoch: 1 };
  const match = (r, a) => (!a.category || r.category === a.category)
    && (!a.text || r.preview.includes(a.text))
    && (a.filters?.sourceApp === undefined || r.sourceApp === a.filters.sourceApp);
  const base = {
    query: (a) => {
      const all = db.items.filter((r) => match(r, a));
      return Promise.resolve({ items: all.slice(a.offset, a.offset + a.limit), total: all.length });
    },
    pinned_rows: () => Promise.resolve(db.items.filter((r) => r.pinned)),
    get_payload: ({ id }) => Promise.resolve({ kind: "text", id, text: `full ${id}` }),
    get_panel_state: () => Promise.resolve({ epoch: db.epoch, visible: true, hiding: false, pinned: false }),
    get_settings: () => Promise.resolve({ paused: false }),
    account_info: () => Promise.resolve({ loggedIn: false, lan: null, status: { state: "offline", pendingOps: 0 } }),
    peer_state: () => Promise.resolve({ group: null, problem: null }),
    get_accessibility_status: () => Promise.resolve(true),
    media_states: () => Promise.resolve({}),
    set_pinned: ({ id, on }) => { const r = db.items.find((x) => x.id === id); if (r) r.pinned = on; return Promise.resolve(true); },
    schedule_delete: () => Promise.resolve(null),
    cancel_delete: ({ ids }) => Promise.resolve(ids.length),
    commit_pending_deletes: () => Promise.resolve(null),
    hide_panel: () => Promise.resolve("hidden"),
    set_panel_pinned: () => Promise.resolve(true),
    open_settings: () => Promise.resolve(null),
    paste: () => Promise.resolve({ status: "ok" }),
    ...handlers,
  };
  const f = fakeBridge(base, { navigatorPlatform: platform });
  const timers = fakeTimers();
  const store = new PanelStore(f.bridge, { timers, now: timers.now });
  const start = async () => {
    store.connect();
    store.refresh();
    await flush(60);
  };
  const st = () => store.getState();
  const ids = () => st().items.map((r) => r.id);
  return { ...f, db, timers, store, start, st, ids, flush: () => flush(60) };
}
