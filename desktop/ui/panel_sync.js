// The sync dot's state: turns the stream of cloud sync statuses into what the dot shows, holding
// back short-lived states so the dot does not flicker.
import { MOTION } from "./shared.js";

export const RING_MS = 660;
export const SETTLE_MS = 320;
const JUST_SYNCED_MS = 10_000;
const SETTLE_REPLAY_MS = 200;

export class SyncIndicator {
  constructor({ timers = globalThis, now = () => Date.now(), onChange = () => {} } = {}) {
    this.timers = timers;
    this.now = now;
    this.onChange = onChange;
    this.visible = true;
    this.settled = false;
    this.syncingShownAt = null;
    this.lastRing = -Infinity;
    this.pendingTimer = null;
    this.justSyncedTimer = null;
    this.state = {
      view: "idle", breathing: false, pendingOps: 0, issue: null, lanMember: false, paused: false,
      ringToken: 0, settleToken: 0, justSynced: false, transferred: 0,
    };
  }

  set(patch) {
    this.state = { ...this.state, ...patch };
    this.onChange(this.state);
  }

  clearPending() {
    if (this.pendingTimer !== null) this.timers.clearTimeout(this.pendingTimer);
    this.pendingTimer = null;
  }

  later(ms, fn) {
    this.clearPending();
    this.pendingTimer = this.timers.setTimeout(() => { this.pendingTimer = null; fn(); }, ms);
  }

  update(status) {
    if (!status || typeof status !== "object" || typeof status.state !== "string") return;
    const base = {
      lanMember: status.lanRole === "member",
      pendingOps: typeof status.pendingOps === "number" ? status.pendingOps : 0,
      issue: typeof status.issue === "string" ? status.issue : null,
    };
    const paused = status.paused === true;
    if (!paused && (status.state === "revoked" || status.state === "error" || base.issue === "keychain")) {
      this.clearPending();
      this.syncingShownAt = null;
      this.set({ ...base, view: status.state === "revoked" ? "revoked" : "error", breathing: false, paused: false });
      if (!this.settled && this.visible) {
        this.settled = true;
        this.set({ settleToken: this.state.settleToken + 1 });
      }
      return;
    }
    this.settled = false;
    if (paused) {
      this.clearPending();
      this.syncingShownAt = null;
      this.set({ ...base, view: "offline", paused: true, breathing: false });
      return;
    }
    this.set({ ...base, paused: false });
    if (status.state === "syncing") {
      if (this.state.view === "syncing" || this.pendingTimer !== null && this.pendingKind === "syncing") return;
      this.pendingKind = "syncing";
      this.later(MOTION.syncShowDelay, () => {
        this.syncingShownAt = this.now();
        this.set({ view: "syncing", breathing: true });
      });
      return;
    }
    if (status.state === "idle") {
      const transferred = typeof status.lastSyncTransferred === "number" ? status.lastSyncTransferred : 0;
      const showIdle = () => {
        const wasBreathing = this.syncingShownAt !== null;
        this.syncingShownAt = null;
        this.set({ view: "idle", breathing: false });
        if (wasBreathing && transferred > 0) this.markJustSynced(transferred);
      };
      if (this.state.view === "syncing" && this.state.breathing && this.syncingShownAt !== null) {
        const shown = this.now() - this.syncingShownAt;
        this.pendingKind = "idle";
        if (shown >= MOTION.syncMinVisible) { this.clearPending(); showIdle(); } else this.later(MOTION.syncMinVisible - shown, showIdle);
        return;
      }
      this.clearPending();
      this.set({ view: "idle", breathing: false });
      return;
    }
    if (status.state === "offline") {
      if (this.state.view === "offline" || this.pendingKind === "offline" && this.pendingTimer !== null) return;
      this.pendingKind = "offline";
      this.later(MOTION.offlineGrace, () => {
        this.syncingShownAt = null;
        this.set({ view: "offline", breathing: false });
      });
    }
  }

  markJustSynced(n) {
    const at = this.now();
    if (this.visible && at - this.lastRing >= MOTION.ringCooldown) {
      this.lastRing = at;
      this.set({ ringToken: this.state.ringToken + 1 });
    }
    if (this.justSyncedTimer !== null) this.timers.clearTimeout(this.justSyncedTimer);
    this.set({ justSynced: true, transferred: n });
    this.justSyncedTimer = this.timers.setTimeout(() => {
      this.justSyncedTimer = null;
      this.set({ justSynced: false, transferred: 0 });
    }, JUST_SYNCED_MS);
  }

  setVisible(visible) {
    const was = this.visible;
    this.visible = visible;
    if (visible && !was && (this.state.view === "revoked" || this.state.view === "error") && !this.settled) {
      this.timers.setTimeout(() => {
        if (this.settled || !this.visible) return;
        this.settled = true;
        this.set({ settleToken: this.state.settleToken + 1 });
      }, SETTLE_REPLAY_MS);
    }
  }

  dispose() {
    this.clearPending();
    if (this.justSyncedTimer !== null) this.timers.clearTimeout(this.justSyncedTimer);
  }
}

/** Tooltip key and parameters of the dot, first match wins. */
export function syncTooltip(state, deviceCount) {
  if (state.issue === "keychain") return ["syncTooltipKeychain"];
  if (state.paused) return ["syncTooltipPaused"];
  if (state.view === "revoked") return ["syncTooltipRevoked"];
  if (state.view === "error") return ["syncTooltipError"];
  if (state.view === "syncing") return ["syncTooltipSyncing"];
  if (state.view === "offline") {
    if (state.lanMember) return ["syncTooltipHostOffline"];
    if (state.pendingOps > 0) return ["syncTooltipOfflinePending", { count: state.pendingOps }];
    return ["syncTooltipOffline"];
  }
  const known = typeof deviceCount === "number";
  if (state.justSynced && state.transferred > 0) return ["syncTooltipJustSyncedItems", { n: state.transferred }];
  if (state.justSynced && known) return ["syncTooltipJustSynced", { count: deviceCount }];
  if (state.justSynced) return ["syncTooltipJustSyncedNoCount"];
  if (known) return ["syncTooltipIdleDevices", { count: deviceCount }];
  return ["syncTooltipIdle"];
}
