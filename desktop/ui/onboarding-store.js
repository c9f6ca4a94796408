// The onboarding window's step machine. It follows what the user does through the program's
// events (a copy, the panel shown and hidden, a paste finished), tells the program which practice
// step runs so the panel can coach, and ends the window with `close_onboarding`.

import { createStore } from "./shared.js";
import { rejectionText } from "./settings-store.js";
import { findFreeHotkey } from "./settings-logic.js";

export const STEP_PAUSE_MS = 1200;
export const COPY_HINT_MS = 20000;
export const SUMMON_HELP_MS = 10000;
export const SAMPLE_MAX_CHARS = 500;

const PRACTICE_STEPS = Object.freeze(["copy", "summon", "paste"]);

/** The text an item contributes to the practice: empty for images, the first file's name, else its text. */
export function sampleText(payload) {
  if (!payload || typeof payload !== "object") return "";
  if (payload.kind === "image") return "";
  if (payload.kind === "file") {
    const first = Array.isArray(payload.files) ? payload.files[0] : null;
    return typeof first?.name === "string" ? first.name : "";
  }
  return typeof payload.text === "string" ? [...payload.text].slice(0, SAMPLE_MAX_CHARS).join("") : "";
}

const flat = (s) => String(s ?? "").replace(/[\r\n]+/g, "").trim();

export class OnboardingStore {
  /**
   * @param {import("./bridge.js").DesktopBridge} bridge
   * @param {{ settingsStore?: import("./settings-store.js").SettingsStore, timers?: object }} [options]
   */
  constructor(bridge, { settingsStore = null, timers = globalThis } = {}) {
    this.bridge = bridge;
    this.settingsStore = settingsStore;
    this.timers = timers;
    this.alive = false;
    this.offs = [];
    this.running = new Set();
    this.payloadSeq = 0;
    this.lastPhase = null;
    this.phaseChain = Promise.resolve();
    this.closing = null;
    this.suggestSeq = 0;
    this.store = createStore({
      loaded: false, step: "welcome", steps: PRACTICE_STEPS, done: {}, hotkey: "", hotkeyRegistered: true,
      hotkeyError: null, paused: false, copied: null, copyHint: false, summonHelp: false,
      summonShortcutHint: false, pasteIssue: null, input: "", suggestion: null, changingHotkey: false,
    });
  }

  getState() { return this.store.getState(); }
  subscribe(fn) { return this.store.subscribe(fn); }
  set(patch) { if (this.alive) this.store.setState(patch); }

  isPractice(step = this.getState().step) { return this.getState().steps.includes(step); }

  /** The progress row: {n, total}, or null on the steps that hide it. */
  progress() {
    const { step, steps } = this.getState();
    const at = steps.indexOf(step);
    return at < 0 ? null : { n: at + 1, total: steps.length };
  }

  start() {
    this.alive = true;
    const on = (name, fn) => this.offs.push(this.bridge.on(name, (p) => { if (this.alive) fn(p); }));
    on("items_changed", (p) => this.onItemsChanged(p));
    on("panel_shown", (p) => this.onPanelShown(p));
    on("panel_hidden", (p) => this.onPanelHidden(p));
    on("paste_finished", (p) => this.onPasteFinished(p));
    on("settings_changed", (p) => this.onSettingsChanged(p));
    return this.bridge.subscriptionsReady().then(() => this.firstRead());
  }

  async firstRead() {
    const [settings, status] = await Promise.all([
      this.bridge.settings.get().catch(() => null),
      this.bridge.getHotkeyStatus().catch(() => null),
    ]);
    if (!this.alive) return;
    const patch = { loaded: true };
    if (settings && typeof settings === "object") patch.paused = settings.paused === true;
    Object.assign(patch, this.hotkeyFrom(status, settings));
    this.set(patch);
    this.refreshSuggestion();
  }

  hotkeyFrom(status, settings) {
    if (status && typeof status === "object" && typeof status.hotkey === "string") {
      return { hotkey: status.hotkey, hotkeyRegistered: status.registered === true && !status.error };
    }
    if (settings && typeof settings.hotkey === "string") return { hotkey: settings.hotkey };
    return {};
  }

  async readHotkeyStatus() {
    let status = null;
    try { status = await this.bridge.getHotkeyStatus(); } catch { status = null; }
    if (!this.alive || !status) return;
    this.set(this.hotkeyFrom(status, null));
    this.refreshSuggestion();
  }

  /**
   * While the hotkey is not registered, and while the summon step's help offers its fix, looks for
   * a free one other than the current.
   */
  async refreshSuggestion() {
    const seq = ++this.suggestSeq;
    const { hotkeyRegistered, hotkey, summonHelp } = this.getState();
    if (hotkeyRegistered && !summonHelp) { this.set({ suggestion: null }); return; }
    const found = await findFreeHotkey(this.bridge, { current: hotkey });
    if (seq === this.suggestSeq) this.set({ suggestion: found });
  }

  onSettingsChanged(p) {
    if (!p || typeof p !== "object") return;
    const patch = {};
    if (typeof p.paused === "boolean") patch.paused = p.paused;
    this.set(patch);
    if (typeof p.hotkey === "string" && p.hotkey !== this.getState().hotkey) this.readHotkeyStatus();
  }

  // -------------------------------------------------------------------------------------------
  // Steps

  begin() {
    if (this.getState().loaded && this.getState().step === "welcome") this.enter("setup");
  }

  next() {
    const { step, done } = this.getState();
    if (step === "setup") this.enter(this.getState().steps[0]);
    else if (this.isPractice(step) && done[step]) this.advance(step);
  }

  advance(step) {
    const { steps } = this.getState();
    const at = steps.indexOf(step);
    this.enter(at >= 0 && at + 1 < steps.length ? steps[at + 1] : "done");
  }

  complete(step) {
    const { step: shown, done } = this.getState();
    if (shown !== step || done[step]) return;
    this.set({ done: { ...done, [step]: true } });
    this.later(STEP_PAUSE_MS, () => { if (this.getState().step === step) this.next(); });
  }

  enter(step) {
    this.stopTimers();
    this.set({ step, copyHint: false, summonHelp: false, pasteIssue: null });
    this.sendPhase(step === "summon" || step === "paste" ? step : null);
    if (step === "copy") this.later(COPY_HINT_MS, () => this.set({ copyHint: true }));
    if (step === "summon") {
      this.set({ summonShortcutHint: false });
      this.later(SUMMON_HELP_MS, () => { this.set({ summonHelp: true }); this.refreshSuggestion(); });
      this.readHotkeyStatus();
    }
  }

  sendPhase(phase) {
    if (phase === this.lastPhase) return;
    this.lastPhase = phase;
    this.phaseChain = this.phaseChain.then(() => this.bridge.setOnboardingPhase(phase)).catch(() => {});
  }

  later(ms, fn) {
    const id = this.timers.setTimeout(() => { this.running.delete(id); if (this.alive) fn(); }, ms);
    this.running.add(id);
  }

  stopTimers() {
    for (const id of this.running) this.timers.clearTimeout(id);
    this.running.clear();
  }

  // -------------------------------------------------------------------------------------------
  // Events

  async onItemsChanged(p) {
    const id = typeof p?.insertedId === "string" ? p.insertedId : (typeof p?.touchedId === "string" ? p.touchedId : null);
    if (!id || !this.isPractice() || this.getState().done.paste) return;
    const seq = ++this.payloadSeq;
    let copied;
    try {
      const payload = await this.bridge.getPayload(id);
      copied = { id, kind: typeof payload?.kind === "string" ? payload.kind : "text", text: sampleText(payload) };
    } catch {
      copied = { id, kind: "text", text: "" };
    }
    if (!this.alive || seq !== this.payloadSeq) return;
    this.set({ copied });
    this.complete("copy");
  }

  onPanelShown(p) {
    if (!p || p.passive === true) return;
    const { step } = this.getState();
    if (step === "summon") {
      if (p.source !== "hotkey") { this.set({ summonShortcutHint: true }); return; }
      if (this.getState().done.summon) return;
      this.set({ done: { ...this.getState().done, summon: true } });
      this.advance("summon");
    } else if (step === "paste") {
      this.set({ pasteIssue: null });
    }
  }

  onPanelHidden(p) {
    if (!p || p.forPaste === true || p.transient === true) return;
    const { step, done, pasteIssue } = this.getState();
    if (step === "paste" && !done.paste && !pasteIssue) this.set({ pasteIssue: "closed" });
  }

  async onPasteFinished(detail) {
    const { step, done } = this.getState();
    if (step !== "paste" || done.paste || !detail || typeof detail !== "object") return;
    const status = detail.result?.status;
    if (detail.error || (status !== "ok" && status !== "copied_only")) {
      this.set({ pasteIssue: "retry" });
      return;
    }
    const { copied } = this.getState();
    let text = "";
    if (copied && copied.id === detail.itemId) text = copied.text;
    else {
      try { text = sampleText(await this.bridge.getPayload(detail.itemId)); } catch { text = ""; }
      if (!this.alive) return;
    }
    this.set({ input: flat(text), pasteIssue: null });
    this.complete("paste");
  }

  /** Typing in the practice field completes the paste step once it holds the copied text. */
  setInput(text) {
    this.set({ input: String(text ?? "") });
    const { step, done, copied } = this.getState();
    if (step !== "paste" || done.paste || copied?.kind !== "text") return;
    const want = flat(copied.text);
    if (want !== "" && flat(text).includes(want)) this.complete("paste");
  }

  // -------------------------------------------------------------------------------------------
  // Actions

  resumeRecording() {
    this.set({ paused: false });
    if (this.settingsStore) this.settingsStore.save({ paused: false });
    else this.bridge.settings.set({ paused: false }).catch(() => {});
  }

  /** Changes the hotkey from the summon step: directly, keeping a failure's text. */
  async changeHotkey(spec) {
    this.set({ changingHotkey: true });
    try {
      await this.bridge.settings.set({ hotkey: spec });
      this.set({ hotkeyError: null });
    } catch (e) {
      this.set({ hotkeyError: rejectionText(e) });
    }
    this.set({ changingHotkey: false });
    await this.readHotkeyStatus();
  }

  /** Ends the window; only one close runs at a time and a failed one may be tried again. */
  close(status, showPanel = false) {
    if (this.closing) return this.closing;
    this.stopTimers();
    this.closing = this.bridge.closeOnboarding(status, showPanel)
      .then(() => true, () => false)
      .finally(() => { this.closing = null; });
    return this.closing;
  }

  skipGuide() { return this.close("skipped", false); }
  skipAndUse() { return this.close("skipped", true); }
  finish() { return this.close("completed", false); }

  async openSync() {
    try { await this.bridge.openSettings("sync"); } catch { /* the guide still ends */ }
    return this.close("completed", false);
  }

  dispose() {
    this.alive = false;
    this.stopTimers();
    for (const off of this.offs) off();
    this.offs = [];
  }
}
