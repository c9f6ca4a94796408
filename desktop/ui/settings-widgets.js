// Controls that the settings and onboarding pages share: the hotkey recorder, the segmented
// choice, the labelled setting row, the suffix editor and the countdown. Each takes plain values and callbacks and
// keeps only the transient state of its own gestures (recording, typed text).

import { h, keys, button, replaceChildren } from "./shared.js";
import {
  judgeKeyPress, recorderHintKey, splitSuffixInput, addSuffixTokens, toggleSuffixGroup, SUFFIX_GROUPS, timeLeft,
} from "./settings-logic.js";

/**
 * The hotkey recorder: a read-only field with the hotkey in display form, a Record button and a
 * hint line. A commit calls `onCommit(spec)`.
 */
export function hotkeyRecorder({ value, platform, t, onCommit, hint = true, disabled = false, label, id }) {
  let recording = false;
  let hintKey = null;
  const shown = h("span", { class: "hotkey-value" });
  const fieldEl = h("div", {
    class: "hotkey-field", tabIndex: 0, id,
    attrs: { role: "textbox", "aria-readonly": "true", "aria-label": label, "data-focus-key": id ? undefined : "hotkey-field" },
  }, shown);
  const hintEl = h("div", { class: "field-hint", attrs: { "aria-live": "polite" } });
  const draw = () => {
    fieldEl.classList.toggle("is-recording", recording);
    replaceChildren(shown, recording ? t("settingsHotkeyListening") : (value ? keys(value, platform) : t("shortcutsNotSet")));
    capture.querySelector(".btn-label").textContent = recording ? t("settingsHotkeyCancel") : t("settingsHotkeyCapture");
    const hk = hintKey ?? (hint ? (platform === "mac" ? "settingsHotkeyHintMac" : "settingsHotkeyHint") : null);
    hintEl.textContent = hk ? t(hk) : "";
    hintEl.hidden = !hk;
  };
  const start = () => { if (disabled) return; recording = true; hintKey = null; draw(); fieldEl.focus(); };
  const stop = () => { recording = false; draw(); };
  const capture = button({ label: t("settingsHotkeyCapture"), size: "sm", disabled, onClick: () => (recording ? stop() : start()) });
  fieldEl.addEventListener("click", () => { if (!recording) start(); });
  fieldEl.addEventListener("blur", () => { if (recording) stop(); });
  fieldEl.addEventListener("keydown", (e) => {
    if (!recording) {
      if (e.key === "Enter" || e.key === " ") { e.preventDefault(); start(); }
      return;
    }
    const verdict = judgeKeyPress(e);
    if (verdict.action === "ime") { hintKey = recorderHintKey("ime", platform); draw(); return; }
    e.preventDefault();
    e.stopPropagation();
    if (verdict.action === "stop") { stop(); return; }
    if (verdict.action === "ignore") return;
    if (verdict.action === "commit") { recording = false; hintKey = null; value = verdict.spec; draw(); onCommit?.(verdict.spec); return; }
    hintKey = recorderHintKey(verdict.action, platform);
    draw();
  });
  const el = h("div", { class: "hotkey-recorder" }, h("div", { class: "hotkey-line" }, fieldEl, capture), hintEl);
  draw();
  return el;
}

/** A segmented choice: buttons in a radio group. */
export function segmented({ label, options, value, onChange }) {
  return h("div", { class: "segmented", attrs: { role: "radiogroup", "aria-label": label } },
    options.map((o) => h("button", {
      type: "button", class: ["seg", String(o.value) === String(value) && "active"], disabled: o.disabled,
      attrs: { role: "radio", "aria-checked": String(String(o.value) === String(value)) },
      onClick: () => { if (String(o.value) !== String(value)) onChange(o.value); },
    }, o.label)));
}

/** A labelled row: label and hint on the left, the control on the right. */
export function settingRow({ label, hint, control, extra }) {
  return h("div", { class: "setting-row" },
    h("div", { class: "setting-text" }, h("div", { class: "setting-label" }, label), hint && h("div", { class: "setting-hint" }, hint)),
    control && h("div", { class: "setting-control" }, control), extra);
}

export const section = (title, ...children) => h("section", { class: "settings-section" }, title && h("h2", { class: "section-title" }, title), children);

/**
 * The suffix editor over one list. `onChange(list)` saves; messages (at most three errors and three
 * hints) stay until the next input.
 */
export function suffixEditor({ list, t, onChange, include = false }) {
  let messages = { errors: [], hints: [] };
  const chips = h("div", { class: "suffix-chips" });
  const msgs = h("div", { class: "suffix-messages", attrs: { "aria-live": "polite" } });
  const input = h("input", { type: "text", class: "suffix-input", placeholder: t("suffixInputPlaceholder"),
    attrs: { "aria-label": t("suffixInputLabel"), "data-focus-key": "suffix-input" } });
  const noneText = t("suffixNone");
  const apply = (result) => {
    messages = { errors: result.errors ?? [], hints: result.hints ?? [] };
    if (result.list.length !== list.length || result.list.some((s, i) => s !== list[i])) {
      list = result.list;
      onChange(list);
    }
    draw();
  };
  const addTyped = () => {
    const tokens = splitSuffixInput(input.value);
    const typed = input.value.trim() === noneText ? [noneText] : tokens;
    input.value = "";
    if (typed.length) apply(addSuffixTokens(list, typed, noneText));
  };
  input.addEventListener("keydown", (e) => {
    if (e.isComposing || e.keyCode === 229) return;
    if (e.key === "Enter") { e.preventDefault(); addTyped(); }
    if (e.key === "Backspace" && input.value === "" && list.length) apply({ list: list.slice(0, -1) });
  });
  input.addEventListener("paste", (e) => {
    const text = e.clipboardData?.getData("text") ?? "";
    if (/[\s,;，；]/u.test(text)) { e.preventDefault(); input.value += text; addTyped(); }
  });
  const draw = () => {
    replaceChildren(chips, list.map((s) => h("span", { class: "chip" }, s === "" ? noneText : `.${s}`,
      h("button", { type: "button", class: "chip-remove", attrs: { "aria-label": t("suffixRemove", { suffix: s === "" ? noneText : s }) },
        onClick: () => apply({ list: list.filter((x) => x !== s) }) }, "×"))));
    replaceChildren(msgs,
      messages.errors.map((m) => h("div", { class: "field-error" }, t(m.key, m.values))),
      messages.hints.map((m) => h("div", { class: "field-hint" }, t(m.key, m.values))),
      include && list.length === 0 && h("div", { class: "field-hint" }, t("fileFilterEmptyInclude")),
      h("div", { class: "field-hint" }, t("fileFilterNote")));
  };
  const groups = h("div", { class: "suffix-groups" }, h("span", { class: "setting-hint" }, t("suffixQuickAdd")),
    SUFFIX_GROUPS.map((g) => button({ label: t(g.key), size: "sm", variant: "ghost",
      attrs: { "aria-pressed": String(g.suffixes.every((s) => list.includes(s))) },
      onClick: () => apply(toggleSuffixGroup(list, g)) })));
  draw();
  return h("div", { class: "suffix-editor" }, chips, input, msgs, groups);
}

// ---------------------------------------------------------------------------------------------
// Countdown

const TIME_SLOT = "\u0000";

/**
 * The text of `key` with its {time} (the time left, m:ss) in a box of its own, `.countdown`, which
 * names its expiry (data-expires-at) for the window's clock. The box is as wide as its characters
 * and contains its layout and paint, so that the clock's rewrite of the seconds relays out and
 * repaints that box alone (`setCountdown`).
 */
export function countdown({ t, key, expiresAtMs, now }) {
  const time = timeLeft(expiresAtMs, now);
  const box = h("span", { class: "countdown", style: { width: countdownWidth(time) },
    attrs: { "data-expires-at": String(Number(expiresAtMs)) } }, h("span", { class: "countdown-time" }, time));
  const [before, ...after] = t(key, { time: TIME_SLOT }).split(TIME_SLOT);
  return [before, box, after.join(time)].filter((part) => part !== "");
}

const countdownWidth = (time) => `${time.length}ch`;

/**
 * Shows `time` in a countdown box, the width changing only with the number of characters. The
 * text is a block of its own inside the box and is replaced whole: the engine relays out the
 * whole line around a box whose own text node is replaced, and changing a text node's characters
 * in place makes it ask for display refreshes on every change, which a replaced one does not.
 */
export function setCountdown(box, time) {
  const text = box.querySelector(".countdown-time") ?? box;
  if (text.textContent === time) return;
  text.textContent = time;
  const width = countdownWidth(time);
  if (box.style.width !== width) box.style.width = width;
}
