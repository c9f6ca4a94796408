// The sync page's behaviour without its DOM: the two state readers that the settings window runs
// for its whole life (LAN state, cloud account), the LAN view with its join flow and devices, the
// cloud view, the media section's polling and the pairing offer. Records are those the LAN, account
// and media commands answer; anything malformed is treated as absent.

import { createStore } from "./shared.js";
import { accountErrorKey } from "./i18n.js";

export const JOIN_SEARCH_MS = 3000;
export const POLL_MS = 5000;
export const PAIRING_POLL_MS = 2000;
export const ONLINE_WINDOW_MS = 3 * 60 * 1000;
export const ADMIT_GRACE_MS = 60 * 1000;
export const PAIRING_INPUT_MAX_BYTES = 2048;
export const QR_LINK_MAX_BYTES = 2048;

const utf8Length = (s) => new TextEncoder().encode(String(s ?? "")).length;
const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const arrayOf = (v, pred) => (Array.isArray(v) ? v.filter(pred) : []);
const isDevice = (d) => isObject(d) && typeof d.id === "string";

/**
 * Merges `patch` into the store unless each of its values equals the state's (as JSON): a poll or
 * a status read that answers the same again must not redraw the window.
 */
export function setChanged(store, patch) {
  const state = store.getState();
  if (Object.keys(patch).some((k) => JSON.stringify(patch[k]) !== JSON.stringify(state[k]))) store.setState(patch);
}

// ---------------------------------------------------------------------------------------------
// State readers

/**
 * The LAN state: every `group_changed` replaces it; an older read's answer is dropped. A state the
 * same as the one held changes nothing (the program announces the group again as its links come
 * and go), so that the window is not drawn anew for it.
 */
export class PeerStateReader {
  constructor(bridge) {
    this.bridge = bridge;
    this.version = 0;
    this.store = createStore({ state: null, failed: false });
  }

  getState() { return this.store.getState(); }
  subscribe(fn) { return this.store.subscribe(fn); }

  connect() {
    const off = this.bridge.on("group_changed", (p) => {
      if (!isObject(p)) return;
      this.version += 1;
      setChanged(this.store, { state: normPeerState(p), failed: false });
    });
    this.bridge.subscriptionsReady().then(() => this.read());
    return off;
  }

  async read() {
    const v = ++this.version;
    try {
      const answer = await this.bridge.peer.state();
      if (v === this.version) setChanged(this.store, { state: normPeerState(answer), failed: false });
    } catch {
      if (v === this.version) this.store.setState({ failed: true });
    }
  }
}

export function normPeerState(p) {
  const group = isObject(p?.group) ? p.group : null;
  return { group, problem: typeof p?.problem === "string" ? p.problem : null };
}

/**
 * The cloud account: `account_info` at start and after each `sync_status`, whose status replaces
 * the shown one at once unless either side is revoked; issue "account_read" marks the read failed.
 */
export class AccountReader {
  constructor(bridge) {
    this.bridge = bridge;
    this.seq = 0;
    this.store = createStore({ info: null, failed: false });
  }

  getState() { return this.store.getState(); }
  subscribe(fn) { return this.store.subscribe(fn); }

  connect() {
    const off = this.bridge.on("sync_status", (status) => {
      if (!isObject(status) || typeof status.state !== "string") return;
      if (status.issue === "account_read") setChanged(this.store, { failed: true });
      const { info } = this.getState();
      if (info && status.state !== "revoked" && info.status?.state !== "revoked") {
        setChanged(this.store, { info: { ...info, status } });
      }
      this.read();
    });
    this.read();
    return off;
  }

  async read() {
    const seq = ++this.seq;
    try {
      const info = await this.bridge.account.info();
      if (seq !== this.seq) return;
      if (isObject(info)) setChanged(this.store, { info, failed: info.status?.issue === "account_read" });
      else setChanged(this.store, { failed: true });
    } catch {
      if (seq === this.seq) setChanged(this.store, { failed: true });
    }
  }
}

/** "cloud" with an account logged in or revoked, else "lan". */
export function syncView(info) {
  return info && (info.loggedIn || info.status?.state === "revoked") ? "cloud" : "lan";
}

// ---------------------------------------------------------------------------------------------
// Pairing offer

/** A pairing code without its dashes, regrouped in fours. */
export function groupCode(code) {
  const plain = String(code ?? "").replace(/-/g, "");
  return plain.match(/.{1,4}/gsu)?.join("-") ?? "";
}

export const linkFitsQr = (link) => utf8Length(link) <= QR_LINK_MAX_BYTES;

/** Time left read out: minutes above 30 s, "last" below. */
export function countdownReading(msLeft) {
  const s = Math.max(0, Math.ceil(msLeft / 1000));
  if (s > 30) return { key: "pairingCountdownMinutes", values: { n: Math.ceil(s / 60) } };
  return { key: "pairingCountdownLast", values: {} };
}

/**
 * One shown pairing run, cloud (`pairing_show`) or LAN (`peer_pairing_show`): the code, the link
 * and its QR rule, copying, the countdown and the status reads. A run that ends "done" or "failed"
 * hides the offer. Cloud runs in the "verify" phase show the digits and wait for `confirm`.
 */
export class PairingOffer {
  constructor(bridge, { lan, timers = globalThis }) {
    this.bridge = bridge;
    this.lan = lan;
    this.timers = timers;
    this.offs = [];
    this.interval = null;
    this.expiryTimer = null;
    this.reading = false;
    this.store = createStore({ loading: false, offer: null, status: null, now: timers.now?.() ?? Date.now(),
      copied: null, error: null, hidden: true, confirming: false, ended: null });
  }

  getState() { return this.store.getState(); }
  subscribe(fn) { return this.store.subscribe(fn); }
  now() { return this.timers.now?.() ?? Date.now(); }

  async show() {
    this.stop();
    this.store.setState({ loading: true, offer: null, status: null, error: null, copied: null, hidden: false, ended: null });
    let answer;
    try {
      answer = this.lan ? await this.bridge.peer.pairingShow() : await this.bridge.account.pairingShow(null);
    } catch (e) {
      this.store.setState({ loading: false, error: accountErrorKey(e) });
      return;
    }
    if (!isObject(answer) || typeof answer.pairingId !== "string" || typeof answer.code !== "string") {
      this.store.setState({ loading: false, error: { key: "accountErr_internal", values: {} } });
      return;
    }
    const offer = { pairingId: answer.pairingId, code: answer.code, link: typeof answer.link === "string" ? answer.link : "",
      expiresAtMs: Number(answer.expiresAtMs) || 0 };
    this.store.setState({ loading: false, offer, now: this.now() });
    this.follow(offer.pairingId);
    const left = offer.expiresAtMs - this.now();
    this.expiryTimer = this.timers.setTimeout(() => { this.expiryTimer = null; this.readStatus(); }, Math.max(0, left));
  }

  /** Follows a run this device joins (entered from another device's code): digits, no code. */
  attach(pairingId, expiresAtMs) {
    this.stop();
    const offer = { pairingId, code: "", link: "", expiresAtMs: Number(expiresAtMs) || this.now() + 10 * 60 * 1000 };
    this.store.setState({ loading: false, offer, status: null, error: null, copied: null, hidden: false, now: this.now() });
    this.follow(pairingId);
    this.readStatus();
  }

  follow(id) {
    this.offs.push(this.bridge.on("pairing_changed", (p) => { if (p?.pairingId === id) this.readStatus(); }));
    // Ticks every second; the status is read every two seconds when no read runs. The state's
    // clock moves only when the offer runs out: a state change redraws the window, code and QR
    // included, and the seconds of the countdown with its spoken reading are rewritten in place
    // by the window's clock.
    this.lastPoll = this.now();
    this.interval = this.timers.setInterval(() => {
      const now = this.now();
      const { offer, now: drawn } = this.getState();
      if (offerTimeShape(offer, now) !== offerTimeShape(offer, drawn)) this.store.setState({ now });
      if (!this.reading && now - this.lastPoll >= PAIRING_POLL_MS) this.readStatus();
    }, 1000);
  }

  async readStatus() {
    const offer = this.getState().offer;
    if (!offer || this.reading) return;
    this.reading = true;
    this.lastPoll = this.now();
    try {
      const status = this.lan ? await this.bridge.peer.pairingStatus(offer.pairingId) : await this.bridge.account.pairingStatus(offer.pairingId);
      if (this.getState().offer?.pairingId !== offer.pairingId || !isObject(status)) return;
      // Only what the offer draws of the status counts as a change: the answer carries more than
      // that (the run's expiry, its role, whether a server is being retried), and a change redraws
      // the whole window, QR code included.
      if (offerStatusShape(status) !== offerStatusShape(this.getState().status)) this.store.setState({ status });
      if (status.phase === "done" || status.phase === "failed") {
        this.stop();
        this.store.setState({ hidden: true, ended: offerEnd(status) });
      }
    } catch {
      // The next tick reads again.
    } finally {
      this.reading = false;
    }
  }

  expired() {
    const offer = this.getState().offer;
    return !offer || this.now() >= offer.expiresAtMs;
  }

  /** Copies the code or the link through the program; nothing once the offer has expired. */
  async copy(what) {
    const offer = this.getState().offer;
    if (!offer || this.expired()) return;
    const text = what === "link" ? offer.link : offer.code;
    try {
      await this.bridge.account.copyRecoveryCode(text);
      this.store.setState({ copied: what === "link" ? "pairingLinkCopied" : "pairingCodeCopied" });
    } catch {
      this.store.setState({ copied: "pairingLinkCopyFailed" });
    }
  }

  /** The user confirmed that both devices show the same digits. */
  async confirm() {
    const { offer, status } = this.getState();
    if (!offer || status?.phase !== "verify" || this.getState().confirming) return;
    this.store.setState({ confirming: true });
    try {
      await this.bridge.account.pairingConfirm(offer.pairingId);
      await this.readStatus();
    } catch (e) {
      this.store.setState({ error: accountErrorKey(e) });
    } finally {
      this.store.setState({ confirming: false });
    }
  }

  async cancel() {
    const offer = this.getState().offer;
    this.stop();
    this.store.setState({ hidden: true });
    if (!offer) return;
    try {
      if (this.lan) await this.bridge.peer.pairingCancel(offer.pairingId);
      else await this.bridge.account.pairingCancel(offer.pairingId);
    } catch { /* the run ends by itself when it expires */ }
  }

  stop() {
    for (const off of this.offs) off();
    this.offs = [];
    if (this.interval !== null) this.timers.clearInterval(this.interval);
    if (this.expiryTimer !== null) this.timers.clearTimeout(this.expiryTimer);
    this.interval = null;
    this.expiryTimer = null;
  }
}

/**
 * The note left when a run ends: the added device's name, or the failure's text (the failure
 * words are account error codes).
 */
export function offerEnd(status) {
  if (status?.phase === "done") {
    return typeof status.peerName === "string" && status.peerName
      ? { key: "deviceAdded", values: { name: status.peerName } } : { key: "peerDeviceAddedUnnamed", values: {} };
  }
  return accountErrorKey({ code: typeof status?.failure === "string" ? status.failure : "internal" });
}

/** What an offer draws of its run's status (offerView): the phase, the digits, the peer's name. */
export function offerStatusShape(status) {
  return isObject(status) ? JSON.stringify([status.phase ?? null, status.digits ?? null, status.peerName ?? null]) : "";
}

/**
 * What of a shown offer's drawing depends on the time, beyond what the window's clock rewrites in
 * place (the seconds and their spoken reading): whether it ran out.
 */
export function offerTimeShape(offer, now) {
  if (!offer) return "";
  return String(offer.expiresAtMs - now <= 0);
}

/**
 * What a shown offer draws at `now` (the state's clock unless given): the grouped code, the QR
 * rule, the time left (and when it runs out, for rewriting the countdown in place) and the digits.
 */
export function offerView(state, now = state.now) {
  const { offer, status } = state;
  if (!offer) return null;
  const msLeft = Math.max(0, offer.expiresAtMs - now);
  const s = Math.ceil(msLeft / 1000);
  const phase = status?.phase ?? "waiting_peer";
  return {
    code: groupCode(offer.code),
    qr: linkFitsQr(offer.link) ? offer.link : null,
    expired: msLeft <= 0,
    expiresAtMs: offer.expiresAtMs,
    left: `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`,
    reading: countdownReading(msLeft),
    digits: (phase === "verify" || phase === "waiting_peer_confirm") && typeof status?.digits === "string" ? status.digits : null,
    canConfirm: phase === "verify",
    phase,
    peerName: typeof status?.peerName === "string" ? status.peerName : null,
  };
}

// ---------------------------------------------------------------------------------------------
// Joining a LAN group

const JOIN_FAILURE_TEXT = { rejected: "joinRejected", expired: "joinExpired", network: "joinNetwork" };

/** Hosts sorted by name in the page's collation, then id. */
export function sortHosts(hosts, locale) {
  const collator = new Intl.Collator(locale);
  return arrayOf(hosts, (h) => isObject(h) && typeof h.id === "string")
    .map((h) => ({ id: h.id, name: typeof h.name === "string" ? h.name : "", platform: typeof h.platform === "string" ? h.platform : "" }))
    .sort((a, b) => collator.compare(a.name, b.name) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

/**
 * The join flow: nearby hosts from the scan, a request to a chosen host or a typed code, then the
 * pairing run followed to its end. Scan calls run one after the other.
 */
export class JoinFlow {
  constructor(bridge, { locale = "en", timers = globalThis, onJoined = () => {} } = {}) {
    this.bridge = bridge;
    this.locale = locale;
    this.timers = timers;
    this.onJoined = onJoined;
    this.scanChain = Promise.resolve();
    this.offs = [];
    this.searchTimer = null;
    this.pollTimer = null;
    this.store = createStore({ open: false, mode: "nearby", searching: true, hosts: [], otherDevices: 0,
      scanFailed: false, pairingId: null, host: null, status: null, end: null, inputError: null, busy: false });
  }

  getState() { return this.store.getState(); }
  subscribe(fn) { return this.store.subscribe(fn); }

  open() {
    this.store.setState({ open: true, mode: "nearby", searching: true, hosts: [], otherDevices: 0, scanFailed: false,
      pairingId: null, host: null, status: null, end: null, inputError: null });
    this.offs.push(this.bridge.on("nearby_hosts_changed", (p) => this.takeHosts(p)));
    this.offs.push(this.bridge.on("pairing_changed", (p) => { if (p?.pairingId && p.pairingId === this.getState().pairingId) this.readStatus(); }));
    this.searchTimer = this.timers.setTimeout(() => { this.searchTimer = null; this.store.setState({ searching: false }); }, JOIN_SEARCH_MS);
    this.startScan();
  }

  startScan() {
    this.store.setState({ scanFailed: false });
    this.scanChain = this.scanChain.then(async () => {
      try { this.takeHosts(await this.bridge.peer.joinScanStart()); } catch { this.store.setState({ scanFailed: true }); }
    });
    return this.scanChain;
  }

  takeHosts(p) {
    if (!isObject(p)) return;
    this.store.setState({ hosts: sortHosts(p.hosts, this.locale), otherDevices: Number(p.otherDevices) || 0 });
  }

  /** The nearby list's empty text, or null while hosts are listed. */
  emptyText() {
    const { hosts, searching, otherDevices, scanFailed } = this.getState();
    if (scanFailed) return { key: "joinNearbyScanFailed", values: {} };
    if (hosts.length > 0) return null;
    if (searching) return { key: "joinNearbySearching", values: {} };
    if (otherDevices === 1) return { key: "joinNearbyHostOfflineOne", values: {} };
    if (otherDevices > 1) return { key: "joinNearbyHostOffline", values: { n: otherDevices } };
    return { key: "joinNearbyEmpty", values: {} };
  }

  useCode() { this.store.setState({ mode: "code", inputError: null }); }

  async chooseHost(hostId) {
    const host = this.getState().hosts.find((h) => h.id === hostId) ?? null;
    this.store.setState({ busy: true, end: null, host });
    try {
      const answer = await this.bridge.peer.joinRequest(hostId);
      const id = typeof answer === "string" ? answer : answer?.pairingId;
      if (typeof id !== "string") throw new Error("no pairing id");
      this.followRun(id);
    } catch (e) {
      this.store.setState({ end: { key: accountErrorKey(e).key === "accountErr_network" ? "joinNetwork" : "joinRejected", values: {} } });
    } finally {
      this.store.setState({ busy: false });
    }
  }

  async enterCode(input) {
    const text = String(input ?? "").trim();
    if (text === "" || utf8Length(text) > PAIRING_INPUT_MAX_BYTES) {
      this.store.setState({ inputError: "pairingInputInvalid" });
      return;
    }
    this.store.setState({ busy: true, inputError: null, end: null });
    try {
      const answer = await this.bridge.peer.pairingEnter(text);
      if (typeof answer?.pairingId !== "string") throw new Error("no pairing id");
      this.followRun(answer.pairingId);
    } catch (e) {
      const { key } = accountErrorKey(e);
      this.store.setState({ inputError: e?.code === "bad_request" ? "pairingInputInvalid" : key });
    } finally {
      this.store.setState({ busy: false });
    }
  }

  followRun(pairingId) {
    this.store.setState({ pairingId, status: null });
    const tick = () => { this.pollTimer = this.timers.setTimeout(async () => { await this.readStatus(); if (this.getState().pairingId === pairingId && !this.getState().end) tick(); }, PAIRING_POLL_MS); };
    this.readStatus();
    tick();
  }

  async readStatus() {
    const id = this.getState().pairingId;
    if (!id) return;
    let status;
    try { status = await this.bridge.peer.pairingStatus(id); } catch { return; }
    if (this.getState().pairingId !== id || !isObject(status)) return;
    setChanged(this.store, { status });
    if (status.phase === "done") {
      const name = status.peerName ?? this.getState().host?.name ?? null;
      this.close({ cancelRun: false });
      this.onJoined(name);
    } else if (status.phase === "failed") {
      this.store.setState({ end: { key: JOIN_FAILURE_TEXT[status.failure] ?? "joinRejected", values: {} } });
    }
  }

  retry() {
    const host = this.getState().host;
    this.store.setState({ end: null, pairingId: null, status: null });
    if (host) this.chooseHost(host.id);
  }

  chooseOther() {
    this.store.setState({ end: null, pairingId: null, status: null, host: null, mode: "nearby" });
  }

  /** Leaves the flow; a run that has not ended is cancelled. */
  async close({ cancelRun = true } = {}) {
    const { pairingId, open } = this.getState();
    if (!open) return;
    for (const off of this.offs) off();
    this.offs = [];
    if (this.searchTimer !== null) this.timers.clearTimeout(this.searchTimer);
    if (this.pollTimer !== null) this.timers.clearTimeout(this.pollTimer);
    this.searchTimer = null;
    this.pollTimer = null;
    this.store.setState({ open: false, pairingId: null });
    this.scanChain = this.scanChain.then(() => this.bridge.peer.joinScanStop()).catch(() => {});
    if (cancelRun && pairingId) {
      try {
        const status = await this.bridge.peer.pairingStatus(pairingId);
        if (status?.phase !== "done" && status?.phase !== "failed") await this.bridge.peer.pairingCancel(pairingId);
      } catch {
        await this.bridge.peer.pairingCancel(pairingId).catch(() => {});
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Devices

/** The LAN group's devices: `peer_list_devices`, replaced by each `devices_changed`. */
export class PeerDevices {
  constructor(bridge) {
    this.bridge = bridge;
    this.seq = 0;
    this.store = createStore({ devices: null, failed: false, removing: null, error: null });
  }

  getState() { return this.store.getState(); }
  subscribe(fn) { return this.store.subscribe(fn); }

  connect() {
    const off = this.bridge.on("devices_changed", (p) => {
      if (!Array.isArray(p?.devices)) return;
      this.seq += 1;
      setChanged(this.store, { devices: arrayOf(p.devices, isDevice), failed: false });
    });
    this.bridge.subscriptionsReady().then(() => this.read());
    return off;
  }

  async read() {
    const seq = ++this.seq;
    try {
      const list = await this.bridge.peer.listDevices();
      if (seq === this.seq) setChanged(this.store, { devices: arrayOf(list, isDevice), failed: false });
    } catch {
      if (seq === this.seq) this.store.setState({ failed: true });
    }
  }

  async remove(id) {
    this.store.setState({ removing: id, error: null });
    try {
      await this.bridge.peer.removeDevice(id);
    } catch (e) {
      this.store.setState({ error: accountErrorKey(e) });
    } finally {
      this.store.setState({ removing: null });
    }
  }

  /** Removes every other device one by one; a partial failure names the ones left. */
  async removeOthers(t) {
    const others = (this.getState().devices ?? []).filter((d) => !d.isSelf);
    let ok = 0;
    const failed = [];
    let error = "";
    for (const d of others) {
      try { await this.bridge.peer.removeDevice(d.id); ok += 1; } catch (e) {
        failed.push(d.name || d.id);
        const { key, values } = accountErrorKey(e);
        error = t ? t(key, values) : key;
      }
    }
    const result = failed.length ? { key: "devicesRemoveOthersPartial", values: { ok, names: failed.join(", "), error } } : null;
    this.store.setState({ error: result });
    return result;
  }
}

/** A cloud device counts as online when it is this one and the status is idle or syncing, or was seen within 3 minutes. */
export function cloudDeviceOnline(device, status, nowMs) {
  if (device?.current) return status?.state === "idle" || status?.state === "syncing";
  return typeof device?.lastSeen === "number" && nowMs - device.lastSeen < ONLINE_WINDOW_MS;
}

// ---------------------------------------------------------------------------------------------
// Polling while the window is visible

/**
 * Runs `read` at once and every 5 seconds while visible, not at all while hidden. `setVisible`
 * follows the document's visibility.
 */
export function visiblePoller(read, { timers = globalThis, ms = POLL_MS } = {}) {
  let id = null;
  const stop = () => { if (id !== null) timers.clearInterval(id); id = null; };
  return {
    setVisible(visible) {
      if (!visible) { stop(); return; }
      if (id !== null) return;
      read();
      id = timers.setInterval(read, ms);
    },
    stop,
    get running() { return id !== null; },
  };
}

/** The media section's state: usage and limits, read by a poller while the window is visible. */
export class MediaSection {
  constructor(bridge) {
    this.bridge = bridge;
    this.store = createStore({ blockedImages: 0, usage: null, maxItemBytes: null });
  }

  getState() { return this.store.getState(); }
  subscribe(fn) { return this.store.subscribe(fn); }

  async read() {
    const [usage, limits] = await Promise.all([
      this.bridge.media.usage().catch(() => null), this.bridge.media.limits().catch(() => null)]);
    const patch = {};
    if (isObject(usage)) {
      patch.blockedImages = Number(usage.blockedImages) || 0;
      patch.usage = isObject(usage.usage) ? usage.usage : null;
    }
    if (isObject(limits)) patch.maxItemBytes = typeof limits.maxItemBytes === "number" ? limits.maxItemBytes : null;
    setChanged(this.store, patch);
  }
}

/** A file-size choice is disabled when that many MiB exceed the server's largest item. */
export const fileLimitDisabled = (mb, maxItemBytes) => typeof maxItemBytes === "number" && mb * 1024 * 1024 > maxItemBytes;
