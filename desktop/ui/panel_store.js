// `PanelStore`: everything the panel does with the program. Ordering comes from generations
// (stale answers are dropped), the panel epoch (commands and events of a panel that is gone are
// ignored) and two command chains (deletes, pins). No action throws to its caller.
import { PasteError } from "./bridge.js";
import { createStore, fileStamp, isRemoteMedia } from "./shared.js";
import { SyncIndicator } from "./panel_sync.js";

export const FIRST_PAGE = 50;
export const NEXT_PAGE = 200;
export const PAGE_STEP = 8;
export const PREVIEW_LIMIT = 50_000;
export const HIDE_GRACE_MS = 1000;
export const UNDO_MS = 5000;
export const TOAST_MS = 4000;
export const HELD_DELETE_MS = 600_000;
export const DOWNLOAD_WAIT_MS = 30_000;
export const POLL_DOWNLOAD_MS = 250;
export const POLL_UPLOAD_MS = 1000;
export const PASTE_MARK_MS = 1200;
export const DEVICE_COUNT_MS = 30_000;
export const PANEL_STATE_RETRIES = 3;
export const PANEL_STATE_RETRY_MS = 500;
export const SYNC_GATHER_MS = 150;
export const FAVORITES_PAGE = 500;

export const CATEGORIES = Object.freeze(["text", "link", "image", "file", "code"]);

const SOURCE_FILTER_KEYS = (filters) => ({
  sourceApp: filters?.app?.id,
  deviceId: filters?.device?.id,
  sinceMs: filters?.time?.sinceMs,
  untilMs: filters?.time?.untilMs,
});

export const filtersActive = (filters) => Boolean(filters?.app || filters?.device || filters?.time);

/** Two states with the same key show the same list. */
export function viewKey({ query, scope, category, filters }) {
  const f = SOURCE_FILTER_KEYS(filters);
  const part = (v) => (v === undefined || v === null ? "" : String(v));
  return [query, scope, part(category), part(f.sourceApp), part(f.deviceId), part(f.sinceMs), part(f.untilMs)]
    .join("\0");
}

const isRow = (r) => r !== null && typeof r === "object" && typeof r.id === "string";
const rowsOf = (v) => (Array.isArray(v) ? v.filter(isRow) : null);

/**
 * The rows of an answer, each replaced by the row already held when it reads the same, and the
 * held list itself when nothing changed: the view keeps what it drew for a row it already has,
 * so a reload that finds the list as it was (as at every hide) draws nothing.
 */
export function sameRows(held, rows) {
  if (held.length === 0) return rows;
  const byId = new Map(held.map((r) => [r.id, r]));
  let changed = held.length !== rows.length;
  const out = rows.map((r, i) => {
    const old = byId.get(r.id);
    const keep = old !== undefined && JSON.stringify(old) === JSON.stringify(r);
    if (!keep || held[i] !== old) changed = true;
    return keep ? old : r;
  });
  return changed ? out : held;
}
const norm = (s) => String(s ?? "").trim().toLowerCase();

class Abandoned extends Error {}

/** Whether a favourite row passes the page-side filters of the favourites scope. */
export function favoritePasses(row, category, filters) {
  if (category && row.category !== category) return false;
  if (filters?.app && norm(row.sourceApp) !== norm(filters.app.id)) return false;
  if (filters?.device) {
    if (filters.device.id === "") {
      if (row.isLocal !== true) return false;
    } else if (row.isLocal === true || row.deviceId !== filters.device.id) return false;
  }
  const since = filters?.time?.sinceMs;
  const until = filters?.time?.untilMs;
  if (typeof since === "number" && row.lastUsedAt < since) return false;
  if (typeof until === "number" && row.lastUsedAt >= until) return false;
  return true;
}

const INITIAL = Object.freeze({
  items: [], total: 0, hasMore: false, query: "", scope: "all", category: null, filters: {},
  selectedIndex: 0, isLoading: false, freshLoad: false, isLoadingMore: false, isComposing: false,
  loaded: false, loadError: false, loadMoreError: false, previewPayload: null, previewLoading: false, lastPasteResult: null,
  toast: null, showCounter: 0, scrollResetToken: 0, pinned: false, hiding: false, visible: true,
  onScreen: true, accessibilityTrusted: null, paused: false, wide: false, expandedId: null,
  categoryCounts: {}, undo: null, pasteMark: null, cloud: false, lan: false, sync: null,
  deviceCount: null, media: {}, saving: [], pendingPasteId: null, cancelledPaste: null,
});

export class PanelStore {
  /**
   * @param {import("./bridge.js").DesktopBridge} bridge
   * @param {{ setTimeout: Function, clearTimeout: Function }} [timers]
   * @param {() => number} [now]
   */
  constructor(bridge, { timers = globalThis, now = () => Date.now() } = {}) {
    this.bridge = bridge;
    this.timers = timers;
    this.now = now;
    this.store = createStore({ ...INITIAL });
    this.alive = true;
    this.timerIds = new Set();
    this.unsubscribers = [];
    this.tokenSeq = 0;

    this.highestEpoch = null;
    this.currentEpoch = null;
    this.panelEvents = 0;
    this.hideCount = 0;
    this.nonTransientHides = 0;
    this.lastHideTransient = false;
    this.loadGen = 0;
    this.previewGen = 0;
    this.countsGen = 0;
    this.accountGen = 0;
    this.peerGen = 0;
    this.panelStateSeq = 0;
    this.rowsLoaded = 0;
    this.listKey = null;
    this.pendingDelete = null;
    this.pendingIds = new Map();
    this.deleteChain = Promise.resolve();
    this.committing = 0;
    this.pinChain = Promise.resolve();
    this.pinsInFlight = 0;
    this.downloads = new Map();
    this.failedDownloads = new Set();
    this.saveAfterDownload = new Set();
    this.waitingPaste = null;
    this.poll = null;
    this.mediaReq = 0;
    this.mediaLastReq = new Map();
    this.noticesHeld = false;
    this.toastTimer = null;
    this.markTimer = null;
    this.hidingTimer = null;
    this.syncGatherTimer = null;
    this.lastDeviceCountAt = -Infinity;
    this.loggedInSeen = false;
    this.accountLan = false;
    this.groupExists = false;
    this.sync = new SyncIndicator({ timers, now, onChange: (sync) => this.set({ sync }) });
    this.store.setState({ sync: this.sync.state });
  }

  getState() { return this.store.getState(); }
  subscribe(fn) { return this.store.subscribe(fn); }

  set(patch) {
    if (this.alive) this.store.setState(patch);
  }

  token() { return ++this.tokenSeq; }

  after(ms, fn) {
    const id = this.timers.setTimeout(() => {
      this.timerIds.delete(id);
      if (this.alive) fn();
    }, ms);
    this.timerIds.add(id);
    return id;
  }

  cancelTimer(id) {
    if (id === null || id === undefined) return;
    this.timers.clearTimeout(id);
    this.timerIds.delete(id);
  }

  get key() { return viewKey(this.getState()); }
  get listIsCurrent() { return this.listKey === this.key; }
  get selectedRow() {
    const s = this.getState();
    return s.items[s.selectedIndex] ?? null;
  }

  // -------------------------------------------------------------------------------------------
  // Connection

  connect() {
    this.alive = true;
    this.refreshAccessibility();
    this.readCounts();
    // Every payload the panel reads is an object; anything else is not an event of this program.
    const on = (name, fn) => this.unsubscribers.push(this.bridge.on(name, (p) => {
      if (this.alive && p !== null && typeof p === "object" && !Array.isArray(p)) fn(p);
    }));
    on("items_changed", () => { this.refresh(); this.readCounts(); });
    on("panel_shown", (p) => this.onPanelShown(p));
    on("panel_will_hide", (p) => this.onPanelWillHide(p));
    on("panel_hide_cancelled", (p) => { if (this.acceptPanelEvent(p)) this.set({ hiding: false }); });
    on("panel_hidden", (p) => this.onPanelHidden(p));
    on("accessibility_changed", (p) => { if (typeof p.trusted === "boolean") this.set({ accessibilityTrusted: p.trusted }); });
    on("settings_changed", (p) => { if (typeof p.paused === "boolean") this.set({ paused: p.paused }); });
    on("sync_status", (p) => this.onSyncStatus(p));
    on("group_changed", (p) => {
      this.groupExists = p.group !== null && typeof p.group === "object";
      this.updateLan();
    });
    this.bridge.settings.get().then((s) => {
      if (this.alive && typeof s?.paused === "boolean") this.set({ paused: s.paused });
    }, () => {});
    this.readAccount();
    this.readPeer();
    this.readPanelState();
    return () => this.disconnect();
  }

  disconnect() {
    if (!this.alive) return;
    for (const off of this.unsubscribers.splice(0)) off();
    this.callOffWaitingPaste();
    this.commitPendingDelete();
    for (const id of this.timerIds) this.timers.clearTimeout(id);
    this.timerIds.clear();
    this.poll = null;
    this.sync.dispose();
    this.alive = false;
  }

  // -------------------------------------------------------------------------------------------
  // Loading views

  loadView(patch, { resetScroll }) {
    const s = this.getState();
    const next = { ...patch, selectedIndex: 0, expandedId: null };
    if (resetScroll) next.scrollResetToken = s.scrollResetToken + 1;
    this.set(next);
    return this.load({ limit: FIRST_PAGE, keepSelection: false });
  }

  setQuery(text) {
    const query = String(text ?? "");
    if (query === this.getState().query) return Promise.resolve();
    return this.loadView({ query }, { resetScroll: false });
  }

  setScope(scope) {
    if (scope !== "all" && scope !== "favorites") return Promise.resolve();
    if (scope === this.getState().scope) return Promise.resolve();
    return this.loadView({ scope }, { resetScroll: true });
  }

  setCategory(category) {
    const c = CATEGORIES.includes(category) ? category : null;
    if (c === this.getState().category) return Promise.resolve();
    return this.loadView({ category: c }, { resetScroll: true });
  }

  setFilters(filters) {
    const f = {};
    if (filters?.app) f.app = filters.app;
    if (filters?.device) f.device = filters.device;
    if (filters?.time) f.time = filters.time;
    return this.loadView({ filters: f }, { resetScroll: true });
  }

  refresh() {
    const s = this.getState();
    return this.load({
      limit: Math.max(FIRST_PAGE, this.rowsLoaded), keepSelection: true, keepFirst: !s.visible,
    });
  }

  async load({ limit, keepSelection, keepFirst = false }) {
    const gen = ++this.loadGen;
    const s = this.getState();
    const key = viewKey(s);
    this.set({ isLoading: true, freshLoad: !keepSelection });
    let items;
    let total;
    let hasMore = false;
    try {
      if (s.scope === "favorites") {
        items = await this.favorites(gen, s);
        total = items.length;
      } else {
        const answer = await this.bridge.query({
          text: s.query, category: s.category, offset: 0, limit, ...SOURCE_FILTER_KEYS(s.filters),
        });
        items = rowsOf(answer?.items);
        if (!items) throw new Error("malformed query answer");
        total = typeof answer.total === "number" ? answer.total : items.length;
        hasMore = items.length > 0 && items.length < total;
      }
    } catch (e) {
      if (gen !== this.loadGen || e instanceof Abandoned) return;
      this.rowsLoaded = 0;
      this.listKey = key;
      this.set({ items: [], total: 0, hasMore: false, isLoading: false, freshLoad: false, loaded: true,
        loadError: true, loadMoreError: false, selectedIndex: 0, previewPayload: null, previewLoading: false });
      return;
    }
    if (gen !== this.loadGen || !this.alive) return;
    this.rowsLoaded = items.length;
    ({ items, total } = this.withoutPending(items, total, key, s));
    const now = this.getState();
    items = sameRows(now.items, items);
    let selectedIndex = 0;
    const keep = keepSelection && this.listKey === key && !(keepFirst && now.selectedIndex === 0);
    if (keep) {
      const current = now.items[now.selectedIndex];
      const at = current ? items.findIndex((r) => r.id === current.id) : -1;
      selectedIndex = at >= 0 ? at : Math.max(0, Math.min(now.selectedIndex, items.length - 1));
    }
    const selected = items[selectedIndex];
    this.listKey = key;
    this.set({
      items, total, hasMore, selectedIndex, isLoading: false, freshLoad: false, loaded: true, loadError: false,
      loadMoreError: false, previewPayload: selected && now.previewPayload?.id === selected.id ? now.previewPayload : null,
      expandedId: selected && now.expandedId === selected.id ? now.expandedId : null,
    });
    this.loadPreview();
    this.readMediaStates(items.map((r) => r.id));
  }

  async favorites(gen, s) {
    const pinned = rowsOf(await this.bridge.pinnedRows());
    if (!pinned) throw new Error("malformed pinned rows");
    const rows = pinned.filter((r) => favoritePasses(r, s.category, s.filters));
    if (s.query === "") return rows;
    const wanted = new Set(rows.map((r) => r.id));
    const found = new Set();
    let offset = 0;
    while (found.size < wanted.size) {
      if (gen !== this.loadGen) throw new Abandoned();
      const page = await this.bridge.query({ text: s.query, category: null, offset, limit: FAVORITES_PAGE });
      const items = rowsOf(page?.items);
      if (!items) throw new Error("malformed query answer");
      if (items.length === 0) break;
      for (const r of items) if (wanted.has(r.id)) found.add(r.id);
      offset += items.length;
      if (typeof page.total !== "number" || offset >= page.total) break;
    }
    if (gen !== this.loadGen) throw new Abandoned();
    return rows.filter((r) => found.has(r.id));
  }

  /** Takes rows of pending deletes out of an answer and corrects its total. */
  withoutPending(items, total, key, s) {
    if (this.pendingIds.size === 0) return { items, total };
    const kept = items.filter((r) => !this.pendingIds.has(r.id));
    if (s.scope === "favorites") return { items: kept, total: Math.max(0, total - (items.length - kept.length)) };
    for (const r of items) this.pendingIds.get(r.id)?.views.add(key);
    const unnarrowed = s.query === "" && !filtersActive(s.filters);
    let less = 0;
    for (const p of this.pendingIds.values()) {
      if (s.category && p.category !== s.category) continue;
      if (unnarrowed || p.views.has(key)) less += 1;
    }
    return { items: kept, total: Math.max(0, total - less) };
  }

  async loadMore() {
    const s = this.getState();
    if (s.isLoading || s.isLoadingMore || this.committing > 0 || !s.hasMore || s.scope === "favorites") return;
    const gen = this.loadGen;
    const key = viewKey(s);
    this.set({ isLoadingMore: true, loadMoreError: false });
    try {
      const answer = await this.bridge.query({
        text: s.query, category: s.category, offset: this.rowsLoaded, limit: NEXT_PAGE, ...SOURCE_FILTER_KEYS(s.filters),
      });
      const rows = rowsOf(answer?.items);
      if (!rows) throw new Error("malformed query answer");
      if (gen !== this.loadGen || !this.alive) return;
      const total = typeof answer.total === "number" ? answer.total : this.getState().total;
      this.rowsLoaded += rows.length;
      const corrected = this.withoutPending(rows, total, key, s);
      const now = this.getState();
      const have = new Set(now.items.map((r) => r.id));
      const items = [...now.items, ...corrected.items.filter((r) => !have.has(r.id))];
      this.set({ items, total: corrected.total, hasMore: rows.length > 0 && this.rowsLoaded < total, isLoadingMore: false });
      this.readMediaStates(rows.map((r) => r.id));
    } catch {
      // The rows shown stay. The list's end says the page could not be loaded, and the next try
      // waits for the user: another page asked at once would fail at the same place.
      if (gen !== this.loadGen || !this.alive) {
        this.set({ isLoadingMore: false });
        return;
      }
      this.set({ isLoadingMore: false, loadMoreError: true });
    }
  }

  // -------------------------------------------------------------------------------------------
  // Category counts

  async readCounts() {
    const gen = ++this.countsGen;
    const answers = await Promise.all(CATEGORIES.map((category) =>
      this.bridge.query({ text: "", category, offset: 0, limit: 0 }).then(
        (a) => (typeof a?.total === "number" ? a.total : null), () => null)));
    if (gen !== this.countsGen || !this.alive) return;
    const counts = { ...this.getState().categoryCounts };
    CATEGORIES.forEach((c, i) => {
      if (answers[i] === null) return;
      let pending = 0;
      for (const p of this.pendingIds.values()) if (p.category === c) pending += 1;
      counts[c] = Math.max(0, answers[i] - pending);
    });
    this.set({ categoryCounts: counts });
  }

  async cycleCategory(step) {
    if (Object.keys(this.getState().categoryCounts).length === 0) await this.readCounts();
    const { category, categoryCounts } = this.getState();
    const cycle = [null, ...CATEGORIES.filter((c) => c === category || (categoryCounts[c] ?? 0) > 0)];
    const at = cycle.indexOf(category);
    const next = cycle[(at + step + cycle.length * 2) % cycle.length];
    return this.setCategory(next);
  }

  // -------------------------------------------------------------------------------------------
  // Selection, layout and preview

  detailVisible(row) {
    const s = this.getState();
    return Boolean(row) && (s.wide || s.expandedId === row.id);
  }

  selectIndex(index) {
    const s = this.getState();
    if (s.items.length === 0) return;
    const i = Math.max(0, Math.min(Math.trunc(index), s.items.length - 1));
    const row = s.items[i];
    this.set({ selectedIndex: i, expandedId: s.expandedId === row.id ? s.expandedId : null });
    this.loadPreview();
  }

  moveSelection(step) {
    const s = this.getState();
    const i = Math.max(0, Math.min(s.selectedIndex + step, s.items.length - 1));
    if (i !== s.selectedIndex) this.selectIndex(i);
  }

  setComposing(flag) { this.set({ isComposing: Boolean(flag) }); }

  setWide(flag) {
    const wide = Boolean(flag);
    if (wide === this.getState().wide) return;
    this.set(wide ? { wide, expandedId: null } : { wide });
    this.loadPreview();
  }

  toggleExpand() {
    const row = this.selectedRow;
    if (!row) return;
    if (this.getState().expandedId === row.id) this.collapseExpanded();
    else this.expandSelected();
  }

  expandSelected() {
    const row = this.selectedRow;
    if (!row || this.getState().wide || !this.listIsCurrent) return;
    this.set({ expandedId: row.id });
    this.loadPreview();
  }

  collapseExpanded() {
    if (this.getState().expandedId !== null) this.set({ expandedId: null });
  }

  async loadPreview({ force = false } = {}) {
    const row = this.selectedRow;
    if (!this.detailVisible(row)) return;
    if (!force && this.getState().previewPayload?.id === row.id) return;
    const gen = ++this.previewGen;
    this.set({ previewLoading: true, previewPayload: force ? this.getState().previewPayload : null });
    try {
      const payload = await this.bridge.getPayload(row.id);
      if (gen !== this.previewGen) return;
      const ok = payload && typeof payload === "object" && payload.id === row.id;
      this.set({ previewPayload: ok ? payload : null, previewLoading: false });
    } catch {
      if (gen === this.previewGen) this.set({ previewPayload: null, previewLoading: false });
    }
  }

  // -------------------------------------------------------------------------------------------
  // Pins

  togglePinSelected() {
    const row = this.selectedRow;
    if (row) this.togglePinItem(row.id);
  }

  togglePinItem(id) {
    if (!this.listIsCurrent) return;
    const s = this.getState();
    const row = s.items.find((r) => r.id === id);
    if (!row) return;
    const on = !row.pinned;
    this.set({ items: s.items.map((r) => (r.id === id ? { ...r, pinned: on } : r)) });
    this.pinsInFlight += 1;
    this.pinChain = this.pinChain
      .then(() => this.bridge.setPinned(id, on))
      .catch(() => {})
      .then(() => {
        this.pinsInFlight -= 1;
        if (this.pinsInFlight === 0 && this.alive) this.refresh();
      });
  }

  // -------------------------------------------------------------------------------------------
  // Deletes with undo

  /** Runs a delete command after the ones before it; resolves its answer, or undefined on failure. */
  queueDelete(run) {
    const result = this.deleteChain.then(run);
    this.deleteChain = result.catch(() => {});
    return result.catch(() => undefined);
  }

  removeSelected() {
    const row = this.selectedRow;
    if (row) this.removeItem(row.id);
  }

  removeItem(id) {
    if (!this.listIsCurrent) return;
    const s0 = this.getState();
    const index = s0.items.findIndex((r) => r.id === id);
    if (index < 0) return;
    if (this.waitingPaste?.id === id) this.callOffWaitingPaste();
    this.commitPendingDelete();
    const s = this.getState();
    const at = s.items.findIndex((r) => r.id === id);
    if (at < 0) return;
    const row = s.items[at];
    const key = this.key;
    this.pendingIds.set(id, { category: row.category, views: new Set([key]) });
    const delayMs = this.noticesHeld ? HELD_DELETE_MS : UNDO_MS;
    const timer = this.noticesHeld ? null : this.after(UNDO_MS, () => this.commitPendingDelete());
    this.pendingDelete = { id, row, index: at, timer, viewKey: key };
    this.queueDelete(() => this.bridge.scheduleDelete([id], delayMs));
    const items = s.items.filter((r) => r.id !== id);
    const selectedId = s.items[s.selectedIndex]?.id;
    let selectedIndex = selectedId === id ? at : items.findIndex((r) => r.id === selectedId);
    selectedIndex = Math.max(0, Math.min(selectedIndex < 0 ? at : selectedIndex, items.length - 1));
    const counts = { ...s.categoryCounts };
    if (typeof counts[row.category] === "number") counts[row.category] = Math.max(0, counts[row.category] - 1);
    this.set({
      items, selectedIndex, total: Math.max(0, s.total - 1), categoryCounts: counts,
      expandedId: s.expandedId === id ? null : s.expandedId,
      undo: { id, row, token: this.token() },
    });
    this.loadPreview();
  }

  commitPendingDelete() {
    const pd = this.pendingDelete;
    if (!pd) return Promise.resolve();
    this.pendingDelete = null;
    this.cancelTimer(pd.timer);
    this.set({ undo: null });
    this.committing += 1;
    return this.queueDelete(() => this.bridge.commitPendingDeletes()).then(() => {
      this.committing -= 1;
      this.pendingIds.delete(pd.id);
      if (!this.alive) return;
      this.refresh();
      this.readCounts();
    });
  }

  async undoDelete() {
    const pd = this.pendingDelete;
    if (!pd) return;
    this.pendingDelete = null;
    this.cancelTimer(pd.timer);
    this.set({ undo: null });
    const answer = await this.queueDelete(() => this.bridge.cancelDelete([pd.id]));
    this.pendingIds.delete(pd.id);
    if (!this.alive) return;
    const stillPending = typeof answer === "number" ? answer : 0;
    const s = this.getState();
    if (stillPending > 0 && this.listKey === pd.viewKey && this.key === pd.viewKey && !s.items.some((r) => r.id === pd.id)) {
      const at = Math.max(0, Math.min(pd.index, s.items.length));
      const items = [...s.items.slice(0, at), pd.row, ...s.items.slice(at)];
      const counts = { ...s.categoryCounts };
      if (typeof counts[pd.row.category] === "number") counts[pd.row.category] += 1;
      this.set({ items, selectedIndex: at, total: s.total + 1, categoryCounts: counts });
      this.loadPreview();
    }
    this.refresh();
    this.readCounts();
  }

  /** Pointer over the notices or focus inside them keeps a delete pending. */
  holdNotices(flag) {
    const held = Boolean(flag);
    if (held === this.noticesHeld) return;
    this.noticesHeld = held;
    if (!held && this.getState().toast && this.toastTimer === null) this.armToast();
    if (held) { this.cancelTimer(this.toastTimer); this.toastTimer = null; }
    const pd = this.pendingDelete;
    if (!pd) return;
    this.cancelTimer(pd.timer);
    pd.timer = held ? null : this.after(UNDO_MS, () => this.commitPendingDelete());
    this.queueDelete(() => this.bridge.scheduleDelete([pd.id], held ? HELD_DELETE_MS : UNDO_MS));
  }

  // -------------------------------------------------------------------------------------------
  // Notices

  showToast(toast) {
    this.cancelTimer(this.toastTimer);
    this.toastTimer = null;
    this.set({ toast: { id: this.token(), ...toast } });
    if (!this.noticesHeld) this.armToast();
  }

  armToast() {
    this.toastTimer = this.after(TOAST_MS, () => {
      this.toastTimer = null;
      this.set({ toast: null });
    });
  }

  dismissToast() {
    this.cancelTimer(this.toastTimer);
    this.toastTimer = null;
    this.set({ toast: null });
  }

  markPasted(id, status) {
    this.cancelTimer(this.markTimer);
    this.set({ pasteMark: { id, status, token: this.token() } });
    this.markTimer = this.after(PASTE_MARK_MS, () => {
      this.markTimer = null;
      this.set({ pasteMark: null });
    });
  }

  // -------------------------------------------------------------------------------------------
  // Pasting

  pasteSelected(plain = false) {
    return this.startPaste(this.getState().selectedIndex, plain);
  }

  pasteByIndex(index, plain = false) {
    return this.startPaste(index, plain);
  }

  /** Starts a paste of the row at `index`; nothing when it cannot start. */
  startPaste(index, plain = false, text = undefined) {
    const s = this.getState();
    const row = s.items[index];
    if (!row || !this.listIsCurrent || this.currentEpoch === null) return undefined;
    const waiting = this.waitingPaste;
    if (waiting) {
      if (waiting.id === row.id && !plain && !waiting.plain && text === undefined) return undefined;
      this.callOffWaitingPaste();
    }
    const settled = this.runPaste(row, Boolean(plain), text, this.currentEpoch);
    return { id: row.id, settled };
  }

  needsDownloadFirst(row, plain, text) {
    if (text !== undefined) return false;
    const s = this.getState();
    if (!s.cloud && !s.lan) return false;
    return (row.kind === "image" && !plain) || row.kind === "file";
  }

  async runPaste(row, plain, text, epoch) {
    const hidesAtStart = this.hideCount;
    const fullHidesAtStart = this.nonTransientHides;
    let calledOff = false;
    const outcome = await (async () => {
      if (this.needsDownloadFirst(row, plain, text)) {
        const go = await this.downloadBeforePaste(row, plain, epoch);
        if (go === "called_off") { calledOff = true; return null; }
        if (go !== "go") return null;
      }
      const args = text === undefined ? { plain, epoch } : { plain: true, epoch, text };
      try {
        const result = await this.bridge.paste(row.id, args);
        return this.onPasteResult(row, result, epoch, hidesAtStart, fullHidesAtStart);
      } catch (e) {
        return this.onPasteError(row, e, epoch, fullHidesAtStart);
      }
    })();
    const hides = this.hideCount - hidesAtStart;
    if (this.alive && (calledOff || (hides === 1 && this.lastHideTransient && this.highestEpoch === epoch + 1
        && !this.getState().onScreen))) {
      this.readPanelState();
    }
    return outcome;
  }

  inEpochRange(result, epoch) {
    if (typeof result?.epoch === "number") return this.highestEpoch >= epoch && this.highestEpoch <= result.epoch;
    return this.highestEpoch === epoch;
  }

  onPasteResult(row, result, epoch, hidesAtStart, fullHidesAtStart) {
    if (!this.alive || !result || typeof result !== "object" || !this.inEpochRange(result, epoch)) return result;
    const fullHide = this.nonTransientHides !== fullHidesAtStart;
    switch (result.status) {
      case "ok":
        this.dismissToast();
        this.set({ lastPasteResult: result });
        if (this.hideCount === hidesAtStart) this.resetOnHide();
        else if (this.lastHideTransient) this.markPasted(row.id, "ok");
        break;
      case "rejected": {
        const reject = result.reject ?? {};
        const error = { kind: typeof reject.code === "string" ? reject.code : "internal" };
        if (Array.isArray(reject.names)) error.names = reject.names.filter((n) => typeof n === "string");
        if (typeof reject.count === "number") error.count = reject.count;
        this.set({ lastPasteResult: result });
        this.showToast({ status: "failed", message: "", error, file: row.kind === "file" });
        if (error.kind === "item_missing" || error.kind === "media_missing") this.refresh();
        if (error.kind === "file_missing" && this.selectedRow?.id === row.id) this.loadPreview({ force: true });
        break;
      }
      case "copied_only":
      case "failed":
        this.set({ lastPasteResult: result });
        if (fullHide) this.dismissToast();
        else {
          this.showToast({ status: result.status, message: typeof result.message === "string" ? result.message : "" });
          if (result.status === "copied_only") this.markPasted(row.id, "copied_only");
        }
        break;
      default:
        break;
    }
    return result;
  }

  onPasteError(row, e, epoch, fullHidesAtStart) {
    const silent = { status: "failed" };
    if (!this.alive) return silent;
    if ((e instanceof PasteError && e.kind === "cancelled") || this.highestEpoch !== epoch) return silent;
    if (e instanceof PasteError) {
      this.showToast({ status: "failed", message: e.message, error: e.info, file: row.kind === "file" });
      if (e.kind === "item_missing" || e.kind === "media_missing") this.refresh();
    } else if (this.nonTransientHides === fullHidesAtStart) {
      const message = e && typeof e === "object" && typeof e.message === "string" ? e.message : String(e);
      this.showToast({ status: "failed", message });
    }
    return { status: "failed", message: String(e?.message ?? e) };
  }

  /** "go", "called_off", or "stop" when a notice (or nothing) tells the user why not. */
  async downloadBeforePaste(row, plain, epoch) {
    let state;
    try {
      const answer = await this.bridge.media.states([row.id]);
      state = answer && typeof answer === "object" ? answer[row.id] : undefined;
    } catch {
      return this.currentEpoch === epoch ? "go" : "stop";
    }
    if (this.currentEpoch !== epoch) return "stop";
    if (!isRemoteMedia(state)) return "go";
    this.dismissToast();
    this.set({ pendingPasteId: row.id });
    let settle;
    const ended = new Promise((resolve) => { settle = resolve; });
    const waiting = { id: row.id, plain, token: this.token(), abandon: (why) => settle({ why }) };
    this.waitingPaste = waiting;
    const timer = this.after(DOWNLOAD_WAIT_MS, () => settle({ why: "timeout" }));
    this.startDownload(row.id).then((code) => settle({ code }));
    const end = await ended;
    this.cancelTimer(timer);
    if (this.waitingPaste === waiting) {
      this.waitingPaste = null;
      this.set({ pendingPasteId: null });
    }
    if (end.why === "called_off") return "called_off";
    if (end.why === "timeout") {
      if (this.alive) this.showToast({ status: "failed", message: "", download: "timeout", file: row.kind === "file" });
      return "stop";
    }
    if (this.currentEpoch !== epoch) return "stop";
    if (end.code === "cancelled") return "called_off";
    if (end.code) {
      this.showToast({ status: "failed", message: "", download: end.code, file: row.kind === "file" });
      return "stop";
    }
    return "go";
  }

  /** Calls off a paste that waits for a download; true when one was waiting. */
  callOffWaitingPaste() {
    const w = this.waitingPaste;
    if (!w) return false;
    this.waitingPaste = null;
    this.set({ pendingPasteId: null, cancelledPaste: { id: w.id, token: w.token } });
    w.abandon("called_off");
    return true;
  }

  cancelPendingPaste() {
    const w = this.waitingPaste;
    if (w) this.cancelDownload(w.id);
  }

  /** The window lost the focus: a waiting paste is given up with the "left" notice. */
  abandonPendingPaste() {
    const w = this.waitingPaste;
    if (!this.callOffWaitingPaste()) return;
    const row = this.getState().items.find((r) => r.id === w.id);
    this.showToast({ status: "failed", message: "", download: "left", file: row?.kind === "file" });
  }

  // -------------------------------------------------------------------------------------------
  // Downloads, media states and saving

  setMedia(id, state) {
    const media = { ...this.getState().media };
    if (state) media[id] = state;
    else delete media[id];
    this.set({ media });
  }

  /** Joins or starts the download; resolves null on success or the download code. */
  startDownload(id) {
    const running = this.downloads.get(id);
    if (running) return running.result;
    const entry = { cancelled: false, result: null };
    this.downloads.set(id, entry);
    this.setMedia(id, { state: "downloading", bytesDone: 0, bytesTotal: 0 });
    this.schedulePoll();
    entry.result = this.bridge.media.download(id).then(() => null, (e) => e?.code ?? "internal").then((code) => {
      this.downloads.delete(id);
      const c = entry.cancelled && code ? "cancelled" : code;
      if (c && c !== "cancelled" && c !== "in_progress") this.failedDownloads.add(id);
      if (!c) this.failedDownloads.delete(id);
      this.setMedia(id, c ? { state: this.failedDownloads.has(id) ? "failed" : "thumbnailOnly" } : null);
      if (this.alive) this.readMediaStates([id]);
      return c;
    });
    return entry.result;
  }

  async downloadMedia(id) {
    if (this.saveAfterDownload.has(id)) return this.saveToDownloads(id);
    const code = await this.startDownload(id);
    if (!code || code === "cancelled" || !this.getState().visible || !this.alive) return;
    const row = this.getState().items.find((r) => r.id === id);
    this.showToast({ status: "failed", message: "", download: code, file: row?.kind === "file" });
  }

  cancelDownload(id) {
    if (this.waitingPaste?.id === id) this.callOffWaitingPaste();
    const entry = this.downloads.get(id);
    if (entry) entry.cancelled = true;
    if (isRemoteMedia(this.getState().media[id])) this.setMedia(id, { state: "thumbnailOnly" });
    this.bridge.media.cancel(id).catch(() => {});
  }

  async readMediaStates(ids) {
    if (!Array.isArray(ids) || ids.length === 0) return;
    const seq = ++this.mediaReq;
    for (const id of ids) this.mediaLastReq.set(id, seq);
    let answer;
    try {
      answer = await this.bridge.media.states(ids);
    } catch {
      this.schedulePoll();
      return;
    }
    if (!this.alive || !answer || typeof answer !== "object") return;
    const media = { ...this.getState().media };
    let reloadPreview = false;
    for (const id of ids) {
      if (this.mediaLastReq.get(id) !== seq) continue;
      this.mediaLastReq.delete(id);
      const st = answer[id];
      const running = this.downloads.get(id);
      if (st && st.state === "downloading" && running?.cancelled) this.bridge.media.cancel(id).catch(() => {});
      if (running && !running.cancelled) {
        media[id] = st?.state === "downloading" ? st : (media[id] ?? { state: "downloading", bytesDone: 0, bytesTotal: 0 });
      } else if (!st || typeof st !== "object" || typeof st.state !== "string") {
        if (isRemoteMedia(media[id]) && this.getState().previewPayload?.id === id
          && this.getState().items.find((r) => r.id === id)?.kind === "file") reloadPreview = true;
        delete media[id];
        this.failedDownloads.delete(id);
      } else if (st.state === "thumbnailOnly" && this.failedDownloads.has(id)) {
        media[id] = { state: "failed" };
      } else {
        media[id] = st;
      }
    }
    this.set({ media });
    if (reloadPreview) this.loadPreview({ force: true });
    this.schedulePoll();
  }

  schedulePoll() {
    if (!this.alive) return;
    const s = this.getState();
    const states = Object.values(s.media);
    let period = null;
    if (this.downloads.size > 0 || states.some((m) => m.state === "downloading")) period = POLL_DOWNLOAD_MS;
    else if (s.visible && states.some((m) => m.state === "uploading")) period = POLL_UPLOAD_MS;
    if (period === null) {
      if (this.poll) this.cancelTimer(this.poll.id);
      this.poll = null;
      return;
    }
    if (this.poll && this.poll.period <= period) return;
    if (this.poll) this.cancelTimer(this.poll.id);
    const id = this.after(period, () => {
      this.poll = null;
      const ids = [...new Set([...Object.keys(this.getState().media), ...this.downloads.keys()])];
      if (ids.length) this.readMediaStates(ids);
    });
    this.poll = { id, period };
  }

  async saveToDownloads(id) {
    const s = this.getState();
    const row = s.items.find((r) => r.id === id);
    if (!row || row.kind === "text" || s.saving.includes(id)) return;
    this.set({ saving: [...s.saving, id] });
    const notice = (toast) => { if (this.alive && this.getState().visible) this.showToast(toast); };
    try {
      let state;
      try {
        state = (await this.bridge.media.states([id]))?.[id];
      } catch { state = undefined; }
      if (isRemoteMedia(state)) {
        this.saveAfterDownload.add(id);
        const code = await this.startDownload(id);
        this.saveAfterDownload.delete(id);
        if (code === "cancelled") return;
        if (code) { notice({ status: "failed", message: "", download: code, file: row.kind === "file" }); return; }
      }
      try {
        await this.bridge.media.saveToDownloads(id, fileStamp(new Date(this.now())));
        notice({ status: "copied_only", message: "", save: "ok" });
      } catch (e) {
        notice({ status: "failed", message: "", save: e?.code ?? "failed" });
      }
    } finally {
      this.set({ saving: this.getState().saving.filter((x) => x !== id) });
    }
  }

  // -------------------------------------------------------------------------------------------
  // The panel itself

  acceptPanelEvent(payload) {
    const epoch = payload?.epoch;
    if (epoch !== undefined && typeof epoch !== "number") return false;
    if (typeof epoch === "number") {
      if (this.highestEpoch !== null && epoch < this.highestEpoch) return false;
      this.highestEpoch = epoch;
    }
    this.panelEvents += 1;
    return true;
  }

  onPanelShown(p) {
    if (!this.acceptPanelEvent(p)) return;
    if (typeof p.epoch === "number") this.currentEpoch = p.epoch;
    const passive = p.passive === true;
    if (!passive) this.callOffWaitingPaste();
    this.cancelTimer(this.hidingTimer);
    this.set({ hiding: false, visible: true, onScreen: true });
    this.sync.setVisible(true);
    if (!passive) {
      const s = this.getState();
      if (s.isLoading) { this.loadGen += 1; this.refresh(); }
      if (s.previewLoading) { this.previewGen += 1; this.loadPreview({ force: true }); }
      this.dismissToast();
      this.set({ lastPasteResult: null, showCounter: this.getState().showCounter + 1 });
      if (p.source === "favorites") this.setScope("favorites");
    }
    this.refreshAccessibility();
    this.readAccount();
    this.refreshDeviceCount();
  }

  onPanelWillHide(p) {
    if (!this.acceptPanelEvent(p)) return;
    this.callOffWaitingPaste();
    this.startHidingWait(typeof p.delayMs === "number" ? p.delayMs : 0);
  }

  startHidingWait(delayMs) {
    this.cancelTimer(this.hidingTimer);
    this.set({ hiding: true });
    this.hidingTimer = this.after(delayMs + HIDE_GRACE_MS, () => {
      this.hidingTimer = null;
      this.set({ hiding: false });
    });
  }

  onPanelHidden(p) {
    if (!this.acceptPanelEvent(p)) return;
    const transient = p.transient === true;
    this.set({ onScreen: false });
    this.callOffWaitingPaste();
    this.hideCount += 1;
    this.lastHideTransient = transient;
    if (!transient) this.nonTransientHides += 1;
    this.currentEpoch = null;
    this.cancelTimer(this.hidingTimer);
    this.set({ hiding: false });
    if (!transient) {
      this.set({ pinned: false, visible: false });
      this.sync.setVisible(false);
      this.resetOnHide();
    }
  }

  resetOnHide() {
    this.commitPendingDelete();
    this.holdNotices(false);
    this.dismissToast();
    this.cancelTimer(this.markTimer);
    this.markTimer = null;
    this.set({ pasteMark: null, isComposing: false });
    const view = { query: "", scope: "all", category: null, filters: {} };
    if (this.holdsCurrent(view)) {
      // Every change of the history comes with `items_changed`, which reloads the list at once:
      // a list of this view that no load has overtaken reads as a new query would, so the hide
      // asks nothing of the program and the view keeps what it drew.
      const s = this.getState();
      const selected = s.items[0];
      this.set({ selectedIndex: 0, expandedId: null, scrollResetToken: s.scrollResetToken + 1,
        previewPayload: selected && s.previewPayload?.id === selected.id ? s.previewPayload : null });
      this.loadPreview();
      if (Object.keys(s.media).length > 0) this.readMediaStates(s.items.map((r) => r.id));
      return Promise.resolve();
    }
    return this.loadView(view, { resetScroll: true });
  }

  /** Whether the rows held are the first page of the view as the program has it now. */
  holdsCurrent(view) {
    const s = this.getState();
    const key = viewKey({ ...s, ...view });
    return viewKey(s) === key && this.listKey === key && s.loaded && !s.loadError && !s.isLoading
      && !s.isLoadingMore && this.rowsLoaded <= FIRST_PAGE && this.pendingIds.size === 0 && this.committing === 0;
  }

  async hideAndReset() {
    if (this.currentEpoch === null) return;
    const epoch = this.highestEpoch;
    const hides = this.hideCount;
    let answer;
    try {
      answer = await this.bridge.hidePanel({ epoch: this.currentEpoch });
    } catch {
      return;
    }
    if (!this.alive) return;
    if (answer === "cancelled") this.readPanelState();
    else if (this.highestEpoch === epoch && this.hideCount === hides) this.resetOnHide();
  }

  async setPinned(flag) {
    if (this.currentEpoch === null) return;
    const epoch = this.currentEpoch;
    let answer;
    try {
      answer = await this.bridge.setPanelPinned(Boolean(flag), epoch);
    } catch {
      answer = false;
    }
    if (!this.alive) return;
    if (answer !== true || this.currentEpoch !== epoch) this.readPanelState();
    else this.set({ pinned: Boolean(flag) });
  }

  togglePinned() { return this.setPinned(!this.getState().pinned); }

  openSettings(page) { this.bridge.openSettings(page).catch(() => {}); }

  async readPanelState(attempt = 0) {
    const seq = ++this.panelStateSeq;
    await this.bridge.subscriptionsReady();
    const events = this.panelEvents;
    let snap;
    try {
      snap = await this.bridge.getPanelState();
      if (!snap || typeof snap !== "object" || typeof snap.epoch !== "number") throw new Error("malformed panel state");
    } catch {
      if (seq !== this.panelStateSeq || !this.alive) return;
      this.set({ hiding: false });
      if (attempt < PANEL_STATE_RETRIES) this.after(PANEL_STATE_RETRY_MS, () => this.readPanelState(attempt + 1));
      return;
    }
    if (!this.alive || seq !== this.panelStateSeq || events !== this.panelEvents) return;
    if (this.highestEpoch !== null && snap.epoch < this.highestEpoch) return;
    this.highestEpoch = snap.epoch;
    const visible = snap.visible === true;
    this.currentEpoch = visible ? snap.epoch : null;
    this.set({ pinned: snap.pinned === true, visible, onScreen: visible, hiding: false });
    if (snap.hiding === true) this.startHidingWait(0);
  }

  async refreshAccessibility() {
    try {
      const a = await this.bridge.accessibilityStatus();
      const trusted = typeof a === "boolean" ? a : a?.trusted;
      if (typeof trusted === "boolean") this.set({ accessibilityTrusted: trusted });
    } catch { /* stays unknown */ }
  }

  async resumeRecording() {
    this.set({ paused: false });
    try {
      await this.bridge.settings.set({ paused: false });
    } catch {
      try {
        const s = await this.bridge.settings.get();
        this.set({ paused: s?.paused === true });
      } catch {
        this.set({ paused: true });
      }
    }
  }

  // -------------------------------------------------------------------------------------------
  // Sync flags

  updateLan() {
    this.set({ lan: this.accountLan || (this.groupExists && !this.getState().cloud) });
  }

  async readAccount() {
    const gen = ++this.accountGen;
    let info;
    try {
      info = await this.bridge.account.info();
    } catch {
      return;
    }
    if (gen !== this.accountGen || !this.alive || !info || typeof info !== "object") return;
    const loggedIn = info.loggedIn === true;
    this.accountLan = loggedIn && info.lan !== null && info.lan !== undefined;
    this.set({ cloud: loggedIn });
    this.updateLan();
    if (loggedIn) {
      this.sync.update(info.status);
      if (!this.loggedInSeen) {
        this.loggedInSeen = true;
        this.refreshDeviceCount(true);
      }
    } else {
      this.loggedInSeen = false;
      this.sync.update({ state: "offline", pendingOps: 0 });
      this.set({ deviceCount: null });
    }
  }

  async readPeer() {
    const gen = ++this.peerGen;
    try {
      const st = await this.bridge.peer.state();
      if (gen !== this.peerGen || !this.alive) return;
      this.groupExists = st?.group !== null && typeof st?.group === "object";
      this.updateLan();
    } catch { /* LAN sync counts as off */ }
  }

  async refreshDeviceCount(force = false) {
    if (!this.getState().cloud && !force) return;
    const at = this.now();
    if (!force && at - this.lastDeviceCountAt < DEVICE_COUNT_MS) return;
    this.lastDeviceCountAt = at;
    try {
      const list = await this.bridge.account.listDevices();
      if (this.alive && Array.isArray(list)) this.set({ deviceCount: list.length });
    } catch { /* keeps the last count */ }
  }

  onSyncStatus(status) {
    const s = this.getState();
    if (!s.cloud || status.issue === "account_read") return;
    this.sync.update(status);
    this.cancelTimer(this.syncGatherTimer);
    this.syncGatherTimer = this.after(SYNC_GATHER_MS, () => { this.syncGatherTimer = null; this.readAccount(); });
    if (status.state === "idle") this.refreshDeviceCount();
  }

  // -------------------------------------------------------------------------------------------
  // Keys

  /**
   * @param {KeyboardEvent|object} e
   * @param {{ searchFocused?: boolean }} [context]
   * @returns {{ handled: boolean, paste?: object, focusSearch?: boolean }}
   */
  handleKeyDown(e, { searchFocused = false } = {}) {
    const no = { handled: false };
    const s = this.getState();
    if (e.isComposing || e.keyCode === 229 || s.isComposing) return no;
    const mac = this.bridge.platform === "mac";
    const mod = mac ? e.metaKey : e.ctrlKey;
    const anyMod = e.ctrlKey || e.metaKey || e.altKey;
    const key = e.key;
    const lower = typeof key === "string" ? key.toLowerCase() : "";
    const digit = /^Digit([1-9])$/.exec(e.code ?? "")?.[1] ?? (/^[1-9]$/.test(key) ? key : null);
    if (e.altKey && !e.ctrlKey && !e.metaKey && digit) {
      return { handled: true, paste: this.pasteByIndex(Number(digit) - 1, e.shiftKey) };
    }
    if (mod && !e.altKey && !e.shiftKey && key === ",") { this.openSettings(); return { handled: true }; }
    if (mod && !e.altKey && !e.shiftKey && lower === "z") {
      if (!this.pendingDelete) return no;
      this.undoDelete();
      return { handled: true };
    }
    if (mod && !e.altKey && lower === "p") {
      if (e.shiftKey) this.setScope(s.scope === "favorites" ? "all" : "favorites");
      else this.togglePinSelected();
      return { handled: true };
    }
    const plainKey = !anyMod && !e.shiftKey;
    switch (key) {
      case "ArrowDown": this.moveSelection(1); return { handled: true };
      case "ArrowUp": this.moveSelection(-1); return { handled: true };
      case "PageDown": this.moveSelection(PAGE_STEP); return { handled: true };
      case "PageUp": this.moveSelection(-PAGE_STEP); return { handled: true };
      case "Home": this.selectIndex(0); return { handled: true };
      case "End": this.selectIndex(s.items.length - 1); return { handled: true };
      case "Tab": this.cycleCategory(e.shiftKey ? -1 : 1); return { handled: true };
      case "Enter": return { handled: true, paste: this.pasteSelected(e.shiftKey) };
      case "Escape":
        if (this.waitingPaste) this.cancelPendingPaste();
        else if (s.query !== "") this.setQuery("");
        else this.hideAndReset();
        return { handled: true };
      case " ":
        if (plainKey && s.query === "") { this.toggleExpand(); return { handled: true }; }
        return no;
      case "ArrowRight": {
        const row = this.selectedRow;
        if (plainKey && !s.wide && row && s.expandedId !== row.id) { this.expandSelected(); return { handled: true }; }
        return no;
      }
      case "ArrowLeft":
        if (plainKey && s.expandedId !== null) { this.collapseExpanded(); return { handled: true }; }
        return no;
      case "Delete":
        if (!mac && plainKey && s.query === "") { this.removeSelected(); return { handled: true }; }
        return no;
      case "Backspace":
        if (mac && mod && s.query === "") { this.removeSelected(); return { handled: true }; }
        return no;
      default:
        break;
    }
    if (typeof key === "string" && [...key].length === 1 && !anyMod && !searchFocused) {
      this.setQuery(s.query + key);
      return { handled: true, focusSearch: true };
    }
    return no;
  }
}
