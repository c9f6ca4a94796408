// The onboarding window: welcome, setup, the three practice steps and done, drawn from the
// onboarding store. Steps fade out before the next one shows.

import { DesktopBridge } from "./bridge.js";
import { translator, settingsErrorText } from "./i18n.js";
import { h, replaceChildren, button, switchControl, banner, keys, formatHotkey, resolveLocale, applyDocumentLocale, MOTION, motionReduced } from "./shared.js";
import { SettingsStore } from "./settings-store.js";
import { OnboardingStore } from "./onboarding-store.js";
import { historyLimitChoices, findFreeHotkey, failedHotkeyOf } from "./settings-logic.js";
import { hotkeyRecorder, segmented, settingRow } from "./settings-widgets.js";

const COPY_KEY = { mac: "Cmd+C", win: "Ctrl+C", linux: "Ctrl+C" };

export async function startOnboardingPage({ bridge = new DesktopBridge(), root = globalThis.document.getElementById("app"),
  locale: given, timers = globalThis } = {}) {
  const doc = globalThis.document;
  // A later answer of the program may replace a locale taken from the page's global; one that
  // comes before the first draw is kept for it.
  let locale = null;
  let t = null;
  let drawn = false;
  let later = null;
  const useLocale = (l) => {
    locale = l;
    t = translator(l);
    applyDocumentLocale(l);
    if (drawn) render();
  };
  const first = await resolveLocale({ given, bridge, onLater: (l) => { if (t) useLocale(l); else later = l; } });
  useLocale(later ?? first);
  const platform = bridge.platform;
  const settings = new SettingsStore(bridge);
  const store = new OnboardingStore(bridge, { settingsStore: settings, timers });
  const offs = [];
  let shownStep = store.getState().step;
  let own = false;
  let setupSuggestion = null;

  offs.push(bridge.on("settings_changed", (p) => settings.applyExternal(p)));
  settings.load();
  store.start();

  // The setup step's suggestion follows the settings store's hotkey error and failed saves.
  let suggestSeq = 0;
  const suggestSetup = async () => {
    const seq = ++suggestSeq;
    const st = settings.getState();
    const failed = failedHotkeyOf(st.error);
    if (!st.hotkeyError && !failed) { setupSuggestion = null; render(); return; }
    const found = await findFreeHotkey(bridge, { current: st.settings.hotkey, failed });
    if (seq === suggestSeq) { setupSuggestion = found; render(); }
  };
  offs.push(settings.subscribe((s, prev) => { if (s.error !== prev.error || s.hotkeyError !== prev.hotkeyError) suggestSetup(); }));

  // Enter anywhere acts as "next", except on controls that take it themselves.
  const onKey = (e) => {
    if (e.key !== "Enter" || e.repeat || e.isComposing || e.keyCode === 229) return;
    const target = e.target;
    if (target?.closest?.("button, a, [role=switch], .hotkey-field, input, textarea")) return;
    const { step } = store.getState();
    if (step === "welcome") store.begin();
    // The last step's one move is to finish, once it shows.
    else if (step === "done") { if (shownStep === "done") store.finish(); }
    else store.next();
  };
  doc.addEventListener("keydown", onKey);
  offs.push(() => doc.removeEventListener("keydown", onKey));

  let fadeTimer = null;
  const onStore = (st) => {
    if (st.step !== shownStep && fadeTimer === null) {
      const fade = motionReduced() ? 0 : MOTION.page;
      root.classList.add("is-leaving");
      fadeTimer = timers.setTimeout(() => {
        fadeTimer = null;
        shownStep = store.getState().step;
        own = false;
        root.classList.remove("is-leaving");
        render();
        if (shownStep === "paste") root.querySelector(".practice-field")?.focus();
      }, fade);
      return;
    }
    render();
  };
  offs.push(store.subscribe(onStore));
  offs.push(settings.subscribe(() => render()));

  function render() {
    drawn = true;
    const st = store.getState();
    root.setAttribute("aria-busy", String(!st.loaded));
    // The practice text and field keep the focus and what is selected in them through a redraw
    // (a hint that appears, a setting that changes).
    const active = doc.activeElement;
    const focusKey = active?.dataset?.focusKey ?? null;
    const keep = focusKey ? [active.selectionStart, active.selectionEnd, active.selectionDirection] : null;
    const progress = store.progress();
    const step = shownStep;
    replaceChildren(root,
      h("header", { class: "onb-header" },
        progress && step === st.step && h("div", { class: "onb-progress", attrs: { "aria-label": t("onbProgress", progress) } },
          st.steps.map((s, i) => h("span", { class: ["onb-dot", i + 1 === progress.n && "is-current", st.done[s] && "is-done"] }))),
        step !== "done" && button({ label: t("onbSkipGuide"), variant: "ghost", size: "sm", className: "onb-skip", onClick: () => store.skipGuide() })),
      h("main", { class: ["onb-step", `onb-${step}`] }, stepBody(step, st)));
    if (keep) {
      const again = root.querySelector(`[data-focus-key="${focusKey}"]`);
      again?.focus({ preventScroll: true });
      again?.setSelectionRange(keep[0], keep[1], keep[2]);
    }
  }

  const hk = (spec) => keys(spec, platform);
  const hkText = (spec) => formatHotkey(spec, platform);

  function hotkeyFix(st) {
    return h("div", { class: "onb-fix" },
      st.suggestion && button({ label: t("onbHotkeySwitch", { hotkey: hkText(st.suggestion) }), variant: "primary", onClick: () => store.changeHotkey(st.suggestion) }),
      button({ label: t("onbHotkeyOwn"), variant: "ghost", onClick: () => { own = !own; render(); } }),
      own && hotkeyRecorder({ value: st.hotkey, platform, t, hint: true, label: t("settingsHotkeyLabel"), id: "onb-own-hotkey", onCommit: (spec) => store.changeHotkey(spec) }),
      st.hotkeyError && h("div", { class: "field-error" }, settingsErrorText(locale, st.hotkeyError)));
  }

  function stepBody(step, st) {
    const s = settings.getState();
    switch (step) {
      case "welcome":
        return [h("h1", {}, t("onbWelcomeTitle")), h("p", { class: "onb-body" }, t("onbWelcomeBody")),
          button({ label: t("onbStart"), variant: "primary", disabled: !st.loaded, onClick: () => store.begin() }),
          h("a", { href: "#", class: "onb-link", onClick: (e) => { e.preventDefault(); store.skipAndUse(); } }, t("onbSkipAndUse"))];
      case "setup": {
        const err = s.error;
        const hotkeyErr = err && (err.startsWith("HOTKEY_") || err.startsWith("INVALID_HOTKEY"));
        return [h("h1", {}, t("onbSetupTitle")), h("p", { class: "onb-body" }, t("onbSetupBody")),
          s.loadError && banner({ tone: "danger", title: t("settingsLoadError") }),
          hotkeyRecorder({ value: s.settings.hotkey, platform, t, hint: false, label: t("settingsHotkeyLabel"), id: "onb-hotkey", onCommit: (spec) => settings.save({ hotkey: spec }) }),
          setupSuggestion && button({ label: t("hotkeySuggest", { hotkey: hkText(setupSuggestion) }), onClick: () => settings.save({ hotkey: setupSuggestion }) }),
          hotkeyErr ? h("div", { class: "field-error" }, settingsErrorText(locale, err))
            : (s.hotkeyError && h("div", { class: "field-error" }, t("onbHotkeyTaken"))),
          settingRow({ label: t("onbSetupHistory"), control: segmented({ label: t("onbSetupHistory"), value: s.settings.maxItems,
            options: historyLimitChoices(s.settings.maxItems).map((c) => ({ value: c.value, label: t(c.key, c.values) })),
            onChange: (v) => settings.save({ maxItems: Number(v) }) }) }),
          settingRow({ label: t("onbLaunchAtLogin"), control: switchControl({ checked: Boolean(s.settings.launchAtLogin), label: t("onbLaunchAtLogin"),
            onChange: (v) => settings.save({ launchAtLogin: v }) }) }),
          err && !hotkeyErr && h("div", { class: "field-error" }, settingsErrorText(locale, err)),
          button({ label: t("onbNext"), variant: "primary", onClick: () => store.next() })];
      }
      case "copy": {
        const done = st.done.copy;
        // Selected whole on focus, and by a click: the engines put the caret where a press lands
        // once the press is over (after the focus selected it), so a press here selects it itself.
        const sentence = h("textarea", { class: "practice-text", readOnly: true, rows: 2, value: t("onbPracticeSentence"),
          dataset: { focusKey: "practice-text" }, attrs: { "aria-label": t("onbPracticeSentence") },
          onFocus: (e) => e.target.select(),
          onMousedown: (e) => {
            if (e.button !== 0) return;
            e.preventDefault();
            e.target.focus({ preventScroll: true });
            e.target.select();
          } });
        const samples = [t("onbHistorySample1"), t("onbHistorySample2"), t("onbHistorySample3")];
        const copiedRow = done && st.copied ? (st.copied.kind === "image" ? t("onbImageItem") : st.copied.text) : null;
        return [h("h1", {}, done ? t("onbSaved") : t("onbCopyTitle")),
          h("p", { class: "onb-body" }, done ? t("onbSavedBody") : t("onbCopyBody", { key: hkText(COPY_KEY[platform] ?? "Ctrl+C") })),
          st.paused && !done && banner({ tone: "warn", title: t("panelPausedBanner"), primary: { label: t("panelResumeRecording"), onClick: () => store.resumeRecording() } }),
          sentence,
          h("div", { class: "onb-history", attrs: { "aria-label": t("onbHistoryLabel") } },
            h("div", { class: "setting-hint" }, t("onbHistoryLabel")),
            copiedRow !== null && h("div", { class: "onb-row is-new" }, h("span", { class: "onb-row-text" }, copiedRow), h("span", { class: "badge" }, t("onbSaved"))),
            samples.map((x) => h("div", { class: "onb-row" }, h("span", { class: "onb-row-text" }, x)))),
          st.copyHint && !done && h("p", { class: "setting-hint" }, t("onbCopyHint")),
          done && button({ label: t("onbNext"), variant: "primary", onClick: () => store.next() })];
      }
      case "summon":
        return [h("h1", {}, t("onbSummonTitle", { hotkey: hkText(st.hotkey) })), h("p", { class: "onb-body" }, t("onbSummonBody")),
          h("div", { class: "onb-keys" }, hk(st.hotkey)),
          st.done.summon && h("span", { class: "badge" }, t("onbSummoned")),
          st.summonShortcutHint && h("p", { class: "setting-hint" }, t("onbSummonShortcutHint")),
          !st.hotkeyRegistered && [h("div", { class: "field-error" }, t("onbHotkeyTaken")), hotkeyFix(st)],
          st.hotkeyRegistered && st.summonHelp && h("details", { class: "onb-help" }, h("summary", {}, t("onbNoReaction")),
            h("p", {}, t("onbHelpTaken")), hotkeyFix(st))];
      case "paste": {
        const done = st.done.paste;
        const body = done ? t("onbPasteDoneBody") : st.pasteIssue === "retry" ? t("onbPasteRetry", { hotkey: hkText(st.hotkey) })
          : st.pasteIssue === "closed" ? t("onbPasteClosed", { hotkey: hkText(st.hotkey) }) : t("onbPasteBody");
        const field = h("input", { type: "text", class: "practice-field", value: st.input, placeholder: t("onbFieldPlaceholder"),
          dataset: { focusKey: "practice-field" },
          attrs: { "aria-label": t("onbFieldLabel") }, onInput: (e) => store.setInput(e.target.value) });
        return [h("h1", {}, done ? t("onbPasteDoneTitle") : t("onbPasteTitle")), h("p", { class: "onb-body", attrs: { role: "status" } }, body),
          h("label", { class: "field-label" }, t("onbFieldLabel")), field];
      }
      default:
        return [h("h1", {}, t("onbDoneTitle")), h("p", { class: "onb-body" }, t("onbDoneBody", { hotkey: hkText(st.hotkey) })),
          h("dl", { class: "key-table" },
            h("dt", {}, hk(st.hotkey)), h("dd", {}, t("onbKeyOpen")),
            h("dt", {}, hk("Enter")), h("dd", {}, t("onbKeyPaste")),
            h("dt", {}, hk("Shift+Enter")), h("dd", {}, t("onbKeyPlain"))),
          h("p", { class: "setting-hint" }, t("onbTypeToSearch")),
          button({ label: t("onbFinish"), variant: "primary", onClick: () => store.finish() }),
          h("a", { href: "#", class: "onb-link", onClick: (e) => { e.preventDefault(); store.openSync(); } }, t("onbSyncLink"))];
    }
  }

  render();
  return {
    store, settings,
    dispose() {
      store.dispose();
      for (const off of offs) off();
      if (fadeTimer !== null) timers.clearTimeout(fadeTimer);
    },
  };
}
