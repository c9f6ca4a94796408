// A row of keyboard hints: key caps drawn with the hotkey formatting, each followed by its text.
import { h, keys, replaceChildren } from "./shared.js";

/**
 * @param {Array<[string, string]>} hints pairs of a hotkey text ("Mod+Z", "Enter", "↑↓") and a text key
 * @param {{ t: (key: string) => string, platform: string }} context
 */
export function hintItems(hints, { t, platform }) {
  return hints.map(([hotkey, key]) => h("span", { class: "hint" }, keys(hotkey, platform), h("span", { class: "hint-text" }, t(key))));
}

export function hintBar(hints, context, extra = []) {
  return h("div", { class: "hint-bar", attrs: { "aria-hidden": "true" } }, hintItems(hints, context), extra);
}

/** Redraws an existing bar in place. */
export function updateHintBar(bar, hints, context, extra = []) {
  replaceChildren(bar, hintItems(hints, context), extra);
}
