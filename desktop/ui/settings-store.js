// The settings as the settings and onboarding pages show and change them. One store per page.
//
// The form shown is always the last confirmed form with every pending patch merged over it in the
// order sent, so a control shows its new value at once and falls back to the confirmed one when its
// save fails. Saves run one at a time; a load overtaken by a newer load or save is dropped.

import { createStore, SETTINGS_DEFAULTS } from "./shared.js";

export const INVALID_SUFFIX_LISTS = "invalid settings: file suffix lists";
export const INVALID_SETTINGS = "invalid settings: not an object";

const isStringArray = (v) => Array.isArray(v) && v.every((s) => typeof s === "string");

/** The reason a settings answer cannot be shown, or null when it can. */
export function settingsProblem(value) {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return INVALID_SETTINGS;
  if (!isStringArray(value.syncFileExclude) || !isStringArray(value.syncFileInclude)) return INVALID_SUFFIX_LISTS;
  return null;
}

/** The text of a rejection: settings errors are plain texts, other failures carry a message. */
export function rejectionText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  return String(e);
}

export class SettingsStore {
  constructor(bridge) {
    this.bridge = bridge;
    this.confirmed = { ...SETTINGS_DEFAULTS };
    this.pending = [];
    this.inFlight = 0;
    this.readSeq = 0;
    this.errorSeq = 0;
    this.queue = Promise.resolve();
    this.store = createStore({
      settings: this.confirmed, loaded: false, loading: false, loadError: null, hotkeyError: null,
      saving: false, saved: false, savedSeq: 0, error: null,
    });
  }

  getState() { return this.store.getState(); }
  subscribe(fn) { return this.store.subscribe(fn); }

  shown() {
    let form = this.confirmed;
    for (const { patch } of this.pending) form = { ...form, ...patch };
    return form;
  }

  publish(extra = {}) {
    this.store.setState({ ...extra, settings: this.shown() });
  }

  /** Reads the settings and the hotkey error together; a hotkey-error failure counts as none. */
  async read() {
    const [settings, hotkeyError] = await Promise.all([
      this.bridge.settings.get(),
      this.bridge.getHotkeyError().then((v) => (typeof v === "string" ? v : null), () => null),
    ]);
    const problem = settingsProblem(settings);
    if (problem) throw new Error(problem);
    return { settings, hotkeyError };
  }

  async load() {
    const seq = ++this.readSeq;
    this.store.setState({ loading: true, loadError: null });
    try {
      const { settings, hotkeyError } = await this.read();
      if (seq !== this.readSeq) return;
      this.confirmed = settings;
      this.publish({ loaded: true, loading: false, hotkeyError });
    } catch (e) {
      if (seq !== this.readSeq) return;
      this.store.setState({ loading: false, loadError: rejectionText(e) });
    }
  }

  /** Resolves once this save and the read after it are done; never rejects. */
  save(patch) {
    const entry = { patch };
    this.pending.push(entry);
    this.inFlight += 1;
    this.readSeq += 1;
    this.publish({ saving: true, saved: false, error: null });
    const run = async () => {
      let failure = null;
      try {
        await this.bridge.settings.set(patch);
      } catch (e) {
        failure = rejectionText(e);
      }
      const seq = ++this.readSeq;
      let fresh = null;
      try { fresh = await this.read(); } catch { fresh = null; }
      this.pending.splice(this.pending.indexOf(entry), 1);
      this.inFlight -= 1;
      const extra = {};
      if (fresh && seq === this.readSeq) {
        this.confirmed = fresh.settings;
        extra.hotkeyError = fresh.hotkeyError;
        extra.loaded = true;
        extra.loadError = null;
      } else if (!failure) {
        this.confirmed = { ...this.confirmed, ...patch };
      }
      if (this.inFlight === 0) {
        extra.saving = false;
        if (failure) Object.assign(extra, { saved: false, error: failure });
        else Object.assign(extra, { saved: true, savedSeq: this.getState().savedSeq + 1, error: null });
      }
      this.publish(extra);
    };
    this.queue = this.queue.then(run);
    return this.queue;
  }

  /**
   * A `settings_changed` payload; one whose suffix lists are broken is ignored. The hotkey error is
   * read again with it: the program also sends the event once the hotkey's registration at start
   * has its outcome, which a page opened before then has not seen (a failed read keeps the shown one).
   */
  applyExternal(payload) {
    if (settingsProblem(payload)) return;
    this.confirmed = payload;
    this.publish();
    this.refreshHotkeyError();
  }

  async refreshHotkeyError() {
    const seq = ++this.errorSeq;
    let value;
    try { value = await this.bridge.getHotkeyError(); } catch { return; }
    if (seq === this.errorSeq) this.store.setState({ hotkeyError: typeof value === "string" ? value : null });
  }

  clearStatus() {
    this.store.setState({ saved: false, error: null });
  }
}
