// The settings window: sidebar with the sync card and the page list, one page at a time, the save
// indicator, the save error and the LAN join-request banner. Everything the window does goes
// through the bridge; the behaviour lives in the stores, this module draws them.

import { DesktopBridge } from "./bridge.js";
import { translator, settingsErrorText } from "./i18n.js";
import {
  h, replaceChildren, button, switchControl, banner, dialog, icon, resolveLocale, applyDocumentLocale, formatHotkey,
  createAppIconCache, prependAppIcon, createStore, watch,
} from "./shared.js";
import { SettingsStore } from "./settings-store.js";
import {
  SettingsNavigator, offeredPages, PAGE_LABELS, listKeyTarget, findFreeHotkey, failedHotkeyOf, extraHotkeyError,
  historyLimitChoices, ExportController, exportPercent, clearHistory, clearHistoryFailure, blacklistSet, privacyRows, resolveTypedApp,
  createSaveIndicator, sidebarCard, timeLeft, updateStatusText, updateErrorKey, panelKeyRows,
} from "./settings-logic.js";
import { hotkeyRecorder, segmented, settingRow, section, countdown, setCountdown } from "./settings-widgets.js";
import { PeerStateReader, AccountReader, countdownReading, setChanged } from "./sync-page-store.js";
import { createSyncPage } from "./sync-page.js";

const NARROW_MAX_PX = 559;

/** Draws the page into `root`; answers an object whose `dispose` removes every listener. */
export async function startSettingsPage({ bridge = new DesktopBridge(), root = globalThis.document.getElementById("app"),
  locale: given, timers = globalThis } = {}) {
  const doc = globalThis.document;
  root.setAttribute("aria-busy", "true");
  // A later answer of the program may replace a locale taken from the page's global.
  let ctx = null;
  const locale = await resolveLocale({ given, bridge, onLater: (l) => {
    if (!ctx) return;
    ctx.locale = l;
    ctx.t = translator(l);
    applyDocumentLocale(l);
    render();
  } });
  applyDocumentLocale(locale);
  const offs = [];
  ctx = {
    bridge, locale, t: translator(locale), platform: bridge.platform, timers, icons: createAppIconCache(bridge),
    settings: new SettingsStore(bridge), peer: new PeerStateReader(bridge), account: new AccountReader(bridge),
    ui: createStore({ narrow: false, joinRequests: [], admitting: [], expired: [], sourceApps: null, appsFailed: false,
      extra: null, extraError: null, suggestion: null, update: null, updateError: null, version: "", builtin: [],
      exportOpen: false, clearResult: null, aboutError: null, blacklistMsg: null, resolving: false, restarting: false }),
    save: (patch) => ctx.settings.save(patch),
    render: () => render(),
  };
  const set = (patch) => ctx.ui.setState(patch);
  const nav = new SettingsNavigator(bridge, {
    offered: () => offeredPages({ platform: ctx.platform, account: ctx.account.getState() }),
  });
  ctx.nav = nav;
  ctx.exporter = new ExportController(bridge);
  const indicator = createSaveIndicator(ctx.settings, { timers });

  // Start: the settings, the readers, navigation, and the page's own reads.
  offs.push(bridge.on("settings_changed", (p) => ctx.settings.applyExternal(p)));
  offs.push(ctx.peer.connect());
  offs.push(ctx.account.connect());
  offs.push(nav.connect());
  // Announcements that change nothing draw nothing.
  offs.push(bridge.on("join_requests_changed", (p) => { if (Array.isArray(p?.requests)) setChanged(ctx.ui, { joinRequests: p.requests }); }));
  offs.push(bridge.on("devices_changed", (p) => { if (Array.isArray(p?.devices)) admittedCheck(p.devices); }));
  offs.push(bridge.on("update_status_changed", (s) => takeUpdate(s)));
  ctx.settings.load();
  const sync = createSyncPage(ctx);
  offs.push(() => sync.dispose());

  bridge.subscriptionsReady().then(() => {
    bridge.peer.joinRequests().then((r) => { if (Array.isArray(r)) setChanged(ctx.ui, { joinRequests: r }); }, () => {});
    bridge.updates.status().then(takeUpdate, () => {});
  });
  bridge.appVersion().then((v) => set({ version: typeof v === "string" ? v : "" }), () => {});
  bridge.extraHotkeys().then((x) => set({ extra: x && typeof x === "object" ? x : null }), () => {});
  bridge.builtinExcludedApps().then((a) => set({ builtin: Array.isArray(a) ? a : [] }), () => {});
  let appsSeq = 0;
  const readApps = () => {
    const seq = ++appsSeq;
    bridge.listSourceApps().then((apps) => { if (seq === appsSeq) set({ sourceApps: Array.isArray(apps) ? apps : [], appsFailed: false }); },
      () => { if (seq === appsSeq) set({ appsFailed: true }); });
  };
  readApps();
  const onFocus = () => readApps();
  globalThis.addEventListener?.("focus", onFocus);
  offs.push(() => globalThis.removeEventListener?.("focus", onFocus));
  offs.push(watch(ctx.settings.store, (s) => JSON.stringify(s.settings.blacklist ?? []), () => readApps()));

  function takeUpdate(s) {
    if (!s || typeof s !== "object" || typeof s.state !== "string") return;
    const prev = ctx.ui.getState().update;
    const clear = (prev && prev.channel !== s.channel) || s.state === "checking" || s.state === "downloading";
    set({ update: s, ...(clear ? { updateError: null } : {}) });
  }

  function admittedCheck(devices) {
    const { admitting } = ctx.ui.getState();
    const connected = (name) => devices.some((d) => d.name === name && d.link === "connected");
    if (admitting.some((a) => !a.added && connected(a.name))) set({ admitting: admitting.map((a) => (a.added || !connected(a.name) ? a : { ...a, added: true })) });
  }

  // Hotkey suggestion: while a hotkey error is recorded or the last save failed to register.
  let suggestSeq = 0;
  const suggest = async () => {
    const seq = ++suggestSeq;
    const st = ctx.settings.getState();
    const failed = failedHotkeyOf(st.error);
    if (!st.hotkeyError && !failed) { set({ suggestion: null }); return; }
    const found = await findFreeHotkey(bridge, { current: st.settings.hotkey, failed });
    if (seq === suggestSeq) set({ suggestion: found });
  };
  offs.push(watch(ctx.settings.store, (s) => `${s.hotkeyError}|${s.error}`, suggest));

  // The window's clock, of every countdown it shows (the join requests', a pairing code's). It
  // redraws the window only when a request or an admission runs out (a pairing offer's store
  // changes its own state when the offer runs out); otherwise it rewrites the countdown boxes
  // alone (settings-widgets.js `countdown`), and the spoken reading of a pairing code's time on
  // the line that holds it (data-spoken): a redraw rebuilds every control, which would end a
  // hotkey recording or a typed input under way, and draws the pairing QR code anew.
  let now = Date.now();
  let timedShape = "";
  const tick = timers.setInterval(() => {
    const { joinRequests, admitting } = ctx.ui.getState();
    const countdowns = root.querySelectorAll(".countdown[data-expires-at]");
    if (!joinRequests.length && !admitting.length && !countdowns.length) return;
    now = Date.now();
    if (joinTimeShape() !== timedShape) { render(); return; }
    for (const el of countdowns) {
      const expiresAtMs = Number(el.dataset.expiresAt);
      setCountdown(el, timeLeft(expiresAtMs, now));
      const line = el.parentElement;
      if (line?.dataset.spoken === "pairing") {
        const reading = countdownReading(expiresAtMs - now);
        const label = ctx.t(reading.key, reading.values);
        if (line.getAttribute("aria-label") !== label) line.setAttribute("aria-label", label);
      }
    }
  }, 1000);
  offs.push(() => timers.clearInterval(tick));
  // What of the join banner depends on the time: which requests are live, which admissions shown.
  function joinTimeShape() {
    const { joinRequests, admitting } = ctx.ui.getState();
    return [joinRequests.map((r) => Number(r?.expiresAtMs) > now), admitting.map((a) => a.added || now < a.until)].join("|");
  }

  // Escape and Ctrl+W close the window, unless what has the focus took the key first (a hotkey
  // recording, a dialog, a tooltip).
  const onCloseKey = (e) => {
    if (e.defaultPrevented || e.isComposing || e.altKey || e.metaKey || e.shiftKey) return;
    const escape = e.key === "Escape" && !e.ctrlKey;
    if (!escape && !(e.ctrlKey && e.key.toLowerCase() === "w")) return;
    if (escape && root.querySelector('[role="dialog"]')) return;
    e.preventDefault();
    globalThis.close?.();
  };
  doc.addEventListener?.("keydown", onCloseKey);
  offs.push(() => doc.removeEventListener?.("keydown", onCloseKey));

  // Layout.
  const onResize = () => set({ narrow: (globalThis.innerWidth ?? 800) <= NARROW_MAX_PX });
  onResize();
  globalThis.addEventListener?.("resize", onResize);
  offs.push(() => globalThis.removeEventListener?.("resize", onResize));

  // Redraws, keeping the focused control and its caret.
  let scheduled = false;
  function render() {
    if (scheduled) return;
    scheduled = true;
    queueMicrotask(() => { scheduled = false; draw(); });
  }
  let focusAfterDraw = null;
  function draw() {
    const active = doc.activeElement;
    const focusKey = focusAfterDraw ?? active?.getAttribute?.("data-focus-key");
    focusAfterDraw = null;
    const caret = focusKey && "selectionStart" in active ? [active.value, active.selectionStart, active.selectionEnd] : null;
    const st = ctx.settings.getState();
    root.setAttribute("aria-busy", String(!st.loaded));
    root.classList.toggle("is-narrow", ctx.ui.getState().narrow);
    if (!st.loaded) {
      replaceChildren(root, st.loadError
        ? h("div", { class: "load-error" }, h("p", {}, ctx.t("settingsLoadError")),
          button({ label: ctx.t("settingsRetry"), variant: "primary", onClick: () => ctx.settings.load() }))
        : h("div", { class: "busy-shell", attrs: { "aria-label": ctx.t("settingsSaving") } }, h("span", { class: "spinner" })));
      return;
    }
    replaceChildren(root, sidebar(), h("main", { class: "settings-main" }, topBanners(), pageBody()));
    if (focusKey) {
      const again = root.querySelector(`[data-focus-key="${CSS.escape(focusKey)}"]`);
      if (again) {
        again.focus();
        if (caret && again.value === caret[0]) again.setSelectionRange(caret[1], caret[2]);
      }
    }
  }
  for (const s of [ctx.settings, ctx.peer, ctx.account, nav, ctx.exporter, indicator]) offs.push(s.subscribe(render));
  offs.push(ctx.ui.subscribe(render));
  offs.push(ctx.peer.subscribe(() => nav.offeredChanged()));
  offs.push(ctx.account.subscribe(() => nav.offeredChanged()));
  offs.push(sync.subscribe(render));

  // ------------------------------------------------------------------------------------------
  // Frame

  function sidebar() {
    const card = sidebarCard({ peer: ctx.peer.getState().state, account: ctx.account.getState().info });
    const pending = ctx.ui.getState().joinRequests.length;
    const pages = nav.offered();
    const current = nav.getState().page;
    const entries = pages.map((p) => ({ page: p }));
    const list = h("div", { class: "page-list", attrs: { role: "tablist", "aria-label": ctx.t("settingsNavLabel"),
      "aria-orientation": ctx.ui.getState().narrow ? "horizontal" : "vertical" } },
    pages.map((p, i) => h("button", {
      type: "button", class: ["page-entry", p === current && "is-active"], tabIndex: p === current ? 0 : -1,
      attrs: { role: "tab", "aria-selected": String(p === current), "data-page": p, "data-focus-key": `nav-${p}` },
      onClick: () => nav.choose(p),
      onKeydown: (e) => {
        const to = listKeyTarget(e.key, i, entries, { horizontal: ctx.ui.getState().narrow });
        if (to === null) return;
        e.preventDefault();
        nav.choose(pages[to]);
        focusAfterDraw = `nav-${pages[to]}`;
      },
    }, h("span", { class: "page-label" }, ctx.t(PAGE_LABELS[p])),
    p === "shortcuts" && ctx.settings.getState().hotkeyError && h("span", { class: "alert-mark", attrs: { "aria-hidden": "true" } }, "!"),
    p === "sync" && card.dot && h("span", { class: ["status-dot", `dot-${card.dot}`], attrs: { "aria-hidden": "true" } }),
    p === "sync" && pending > 0 && h("span", { class: "badge" }, String(pending)),
    p === "sync" && h("span", { class: "page-desc" }, [card.statusKey ? ctx.t(card.statusKey) : ctx.t(card.desc ?? "syncSummaryOff"),
      pending > 0 ? ` · ${ctx.t("syncSummaryPending", { n: pending })}` : ""].join("")))));
    return h("nav", { class: "settings-sidebar" },
      h("button", { type: "button", class: "mode-card", onClick: () => nav.choose("sync") },
        h("span", { class: "mode-title" }, ctx.t(card.title)),
        card.dot && h("span", { class: ["status-dot", `dot-${card.dot}`], attrs: { "aria-hidden": "true" } }),
        h("span", { class: "mode-desc" }, card.statusKey ? ctx.t(card.statusKey) : ctx.t(card.desc))),
      list, saveIndicator());
  }

  function saveIndicator() {
    const show = indicator.getState().show;
    return h("div", { class: "save-indicator", attrs: { role: "status", "aria-live": "polite" } },
      show === "saving" ? ctx.t("settingsSaving") : show === "saved" ? ctx.t("settingsSaved") : "");
  }

  function topBanners() {
    const err = ctx.settings.getState().error;
    return h("div", { class: "top-banners" },
      err && banner({ tone: "danger", title: settingsErrorText(ctx.locale, err), ghost: { label: ctx.t("confirm"), onClick: () => ctx.settings.clearStatus() } }),
      joinBanner());
  }

  function joinBanner() {
    const { joinRequests, admitting, expired } = ctx.ui.getState();
    now = Date.now();
    timedShape = joinTimeShape();
    const group = ctx.peer.getState().state?.group;
    if (!group || group.role !== "host") return null;
    const live = joinRequests.filter((r) => r && typeof r.requestId === "string" && Number(r.expiresAtMs) > now);
    const lapsed = joinRequests.filter((r) => r && Number(r.expiresAtMs) <= now && !expired.includes(r.deviceName));
    if (lapsed.length) queueMicrotask(() => set({ expired: [...ctx.ui.getState().expired, ...lapsed.map((r) => r.deviceName)] }));
    const shownAdmitting = admitting.filter((a) => a.added || now < a.until);
    if (!live.length && !shownAdmitting.length && !expired.length) return null;
    return h("div", { class: "join-banner", attrs: { role: "region", "aria-label": ctx.t("joinRequestsLabel") } },
      live.map((r) => h("div", { class: "join-request" },
        h("div", { class: "join-title" }, ctx.t("joinRequestTitle", { name: r.deviceName })),
        h("div", { class: "join-code" }, String(r.verifyCode ?? "")),
        h("div", { class: "setting-hint" }, ctx.t("joinRequestHint"), " · ",
          countdown({ t: ctx.t, key: "joinRequestLeft", expiresAtMs: r.expiresAtMs, now })),
        r.gone && h("div", { class: "field-error" }, ctx.t("joinRequestGone")),
        h("div", { class: "banner-actions" },
          button({ label: ctx.t("joinRequestReject"), variant: "ghost", size: "sm", onClick: () => respond(r, false) }),
          button({ label: ctx.t("joinRequestAllow"), variant: "primary", size: "sm", onClick: () => respond(r, true) })))),
      shownAdmitting.map((a) => h("div", { class: "setting-hint" }, a.added ? ctx.t("deviceAdded", { name: a.name }) : ctx.t("joinAdmitting", { name: a.name }))),
      expired.map((n) => h("div", { class: "setting-hint" }, ctx.t("joinRequestExpired", { name: n }))),
      (shownAdmitting.length > 0 || expired.length > 0) && button({ label: ctx.t("peerJoinedDismiss"), size: "sm", variant: "ghost",
        onClick: () => set({ admitting: [], expired: [] }) }));
  }

  async function respond(r, allow) {
    try {
      await bridge.peer.joinRespond(r.requestId, allow);
      if (allow) set({ admitting: [...ctx.ui.getState().admitting, { name: r.deviceName, until: Number(r.expiresAtMs) + 60_000, added: false }] });
      set({ joinRequests: ctx.ui.getState().joinRequests.filter((x) => x.requestId !== r.requestId) });
    } catch (e) {
      if (e?.code === "expired" || e?.code === "code_used") {
        set({ joinRequests: ctx.ui.getState().joinRequests.map((x) => (x.requestId === r.requestId ? { ...x, gone: true } : x)) });
      }
    }
  }

  function pageBody() {
    const page = nav.getState().page;
    const body = { general, shortcuts, clipboard, privacy, sync: () => sync.render(), about }[page] ?? general;
    return h("div", { class: "settings-page", attrs: { role: "tabpanel", "data-page": page } },
      h("h1", { class: "page-title" }, ctx.t(PAGE_LABELS[page])), body());
  }

  // ------------------------------------------------------------------------------------------
  // Pages

  const form = () => ctx.settings.getState().settings;
  const toggle = (key, label, hint, opts = {}) => settingRow({ label: ctx.t(label), hint: hint && ctx.t(hint),
    control: switchControl({ checked: Boolean(form()[key]), label: ctx.t(label), disabled: opts.disabled, onChange: (v) => ctx.save({ [key]: v }) }) });

  function general() {
    const peerState = ctx.peer.getState().state;
    const card = sidebarCard({ peer: peerState, account: ctx.account.getState().info });
    const pending = ctx.ui.getState().joinRequests.length;
    return [
      nav.offered().includes("sync") && h("button", { type: "button", class: "sync-summary", onClick: () => nav.choose("sync") },
        h("span", { class: "setting-label" }, ctx.t("navSync")),
        h("span", { class: "setting-hint" }, [card.statusKey ? ctx.t(card.statusKey) : ctx.t("syncSummaryOff"),
          peerState?.group ? ctx.t("syncSummaryDevices", { n: peerState.group.deviceCount }) : "",
          pending ? ctx.t("syncSummaryPending", { n: pending }) : ""].filter(Boolean).join(" · "))),
      section(null,
        toggle("launchAtLogin", "settingsLaunchAtLoginLabel", "settingsLaunchAtLoginHint"),
        toggle("collapseAfterPaste", "settingsCollapseAfterPasteLabel", "settingsCollapseAfterPasteHint"),
        toggle("collapseOnBlur", "settingsCollapseOnBlurLabel", "settingsCollapseOnBlurHint")),
      section(null, settingRow({ label: ctx.t("settingsOnboardingLabel"), hint: ctx.t("settingsOnboardingHint"),
        control: button({ label: ctx.t("settingsOnboardingRestart"), onClick: () => bridge.restartOnboarding().catch(() => {}) }) })),
    ];
  }

  function shortcuts() {
    const st = ctx.settings.getState();
    const { extra, extraError, suggestion } = ctx.ui.getState();
    const extraRow = (action, label, hint) => {
      const value = typeof extra?.[action] === "string" ? extra[action] : "";
      const inactive = Array.isArray(extra?.inactive) && extra.inactive.includes(action);
      const setExtra = (hotkey) => bridge.setExtraHotkey(action, hotkey).then(
        (x) => set({ extra: x && typeof x === "object" ? x : extra, extraError: null }),
        (e) => set({ extraError: { action, ...extraHotkeyError(e, ctx.platform) } }));
      return settingRow({ label: ctx.t(label), hint: inactive ? ctx.t("shortcutsInactive") : ctx.t(hint),
        control: h("div", { class: "hotkey-cell" },
          hotkeyRecorder({ value, platform: ctx.platform, t: ctx.t, hint: false, label: ctx.t(label), id: `extra-${action}`, onCommit: (spec) => setExtra(spec) }),
          value && button({ label: ctx.t("shortcutsClear"), size: "sm", variant: "ghost", onClick: () => setExtra(null) })),
        extra: extraError?.action === action && h("div", { class: "field-error" }, ctx.t(extraError.key, extraError.values)) });
    };
    return [
      st.hotkeyError && banner({ tone: "danger", title: ctx.t("hotkeyErrorBannerTitle"), body: ctx.t("hotkeyErrorBannerBody", { detail: st.hotkeyError }) }),
      section(ctx.t("shortcutsGlobalTitle"),
        settingRow({ label: ctx.t("settingsHotkeyLabel"),
          control: hotkeyRecorder({ value: st.settings.hotkey, platform: ctx.platform, t: ctx.t, label: ctx.t("settingsHotkeyLabel"), id: "panel-hotkey",
            onCommit: (spec) => ctx.save({ hotkey: spec }) }) }),
        suggestion && button({ label: ctx.t("hotkeySuggest", { hotkey: formatHotkey(suggestion, ctx.platform) }), variant: "secondary",
          onClick: () => ctx.save({ hotkey: suggestion }) }),
        extra && extraRow("openFavorites", "shortcutsOpenFavoritesLabel", "shortcutsOpenFavoritesHint"),
        extra && extraRow("togglePause", "shortcutsTogglePauseLabel", "shortcutsTogglePauseHint")),
      section(ctx.t("shortcutsPanelTitle"), h("p", { class: "setting-hint" }, ctx.t("shortcutsPanelHint")),
        h("dl", { class: "key-table" }, panelKeyRows(ctx.platform).map(([shown, key]) =>
          [h("dt", {}, shown.map((k) => h("kbd", { class: "kbd" }, formatHotkey(k, ctx.platform) || k))), h("dd", {}, ctx.t(key))]))),
    ];
  }

  function clipboard() {
    const st = ctx.settings.getState().settings;
    const peerGroup = ctx.peer.getState().state?.group;
    const loggedIn = ctx.account.getState().info?.loggedIn;
    const ex = ctx.exporter.getState();
    const { clearResult } = ctx.ui.getState();
    return [
      section(ctx.t("settingsRecordLabel"),
        settingRow({ label: ctx.t("settingsRecordTextLabel"), hint: ctx.t("settingsRecordTextHint") }),
        toggle("recordImages", "settingsRecordImagesLabel", "settingsRecordImagesHint"),
        toggle("recordFiles", "settingsRecordFilesLabel", "settingsRecordFilesHint")),
      section(null,
        toggle("paused", "settingsPausedLabel", "settingsPausedHint"),
        settingRow({ label: ctx.t("settingsMaxItemsLabel"), hint: ctx.t("settingsMaxItemsHint"),
          control: segmented({ label: ctx.t("settingsMaxItemsLabel"), value: st.maxItems,
            options: historyLimitChoices(st.maxItems).map((c) => ({ value: c.value, label: ctx.t(c.key, c.values) })),
            onChange: (v) => ctx.save({ maxItems: Number(v) }) }) }),
        peerGroup && !loggedIn && settingRow({ label: ctx.t("deleteScopeLabel"), hint: ctx.t("deleteScopeHint"),
          control: segmented({ label: ctx.t("deleteScopeLabel"), value: st.deleteScope ?? "everywhere",
            options: [{ value: "everywhere", label: ctx.t("deleteScopeEverywhere") }, { value: "this_device", label: ctx.t("deleteScopeThisDevice") }],
            onChange: (v) => ctx.save({ deleteScope: v }) }) })),
      section(null,
        settingRow({ label: ctx.t("exportHistoryLabel"), hint: ctx.t("exportHistoryHint"),
          control: button({ label: ctx.t("exportHistoryButton"), disabled: ex.running, onClick: openExport }) }),
        ex.running && h("div", { class: "export-progress" },
          h("div", { class: "setting-hint" }, ctx.t("exportHistoryRunning", { done: ex.done, total: ex.total })),
          h("progress", { max: 100, value: exportPercent(ex) }),
          button({ label: ctx.t("exportHistoryCancel"), size: "sm", variant: "ghost", onClick: () => ctx.exporter.cancel() })),
        ex.result && h("div", { class: "setting-hint", attrs: { role: "status" } },
          ctx.t(ex.result.key, ex.result.key === "exportHistoryFailed"
            ? { reason: ex.result.values.reason ? ctx.t(ex.result.values.reason) : "" } : ex.result.values)),
        settingRow({ label: ctx.t("clearHistoryLabel"), hint: ctx.t(peerGroup ? "clearHistoryHintPeer" : "clearHistoryHint"),
          control: button({ label: ctx.t("clearHistoryButton"), variant: "danger", onClick: () => openClear(Boolean(peerGroup)) }) }),
        clearResult && h("div", { class: "setting-hint", attrs: { role: "status" } }, ctx.t(clearResult.key, clearResult.values))),
    ];
  }

  function openExport() {
    const box = h("input", { type: "checkbox", id: "export-files" });
    const d = dialog({ title: ctx.t("exportHistoryConfirmTitle"), description: ctx.t("exportHistoryConfirmBody"),
      body: [h("label", { class: "check" }, box, ctx.t("exportHistoryIncludeFiles"))],
      footer: [button({ label: ctx.t("cancel"), variant: "ghost", onClick: () => d.close() }),
        button({ label: ctx.t("exportHistoryConfirm"), variant: "primary", onClick: () => { d.close(); ctx.exporter.start(box.checked); } })] });
  }

  function openClear(inGroup) {
    const errorEl = h("div", { class: "field-error", attrs: { role: "alert" } });
    const run = async (scope) => {
      try {
        const result = await clearHistory(bridge, { inGroup, scope });
        d.close();
        set({ clearResult: result });
      } catch (e) {
        const { key, values } = clearHistoryFailure(e);
        errorEl.textContent = ctx.t(key, values);
      }
    };
    const d = dialog({
      title: ctx.t(inGroup ? "clearHistoryConfirmTitlePeer" : "clearHistoryConfirmTitle"),
      description: ctx.t(inGroup ? "clearHistoryConfirmBodyPeer" : "clearHistoryConfirmBody"),
      body: [errorEl],
      footer: inGroup
        ? [button({ label: ctx.t("cancel"), variant: "ghost", onClick: () => d.close() }),
          button({ label: ctx.t("clearHistoryThisDevice"), onClick: () => run("this_device") }),
          button({ label: ctx.t("clearHistoryEverywhere"), variant: "danger", onClick: () => run("everywhere") })]
        : [button({ label: ctx.t("cancel"), variant: "ghost", onClick: () => d.close() }),
          button({ label: ctx.t("clearHistoryConfirm"), variant: "danger", onClick: () => run() })],
    });
  }

  function privacy() {
    const st = ctx.settings.getState().settings;
    const { sourceApps, appsFailed, builtin, blacklistMsg, resolving } = ctx.ui.getState();
    const rows = privacyRows(sourceApps ?? [], st.blacklist);
    const appRow = (id, ...children) => prependAppIcon(ctx.icons, id, h("div", { class: "app-row" }, ...children), { width: 20, height: 20 });
    const input = h("input", { type: "text", placeholder: ctx.t(ctx.platform === "linux" ? "settingsBlacklistPlaceholderLinux" : "settingsBlacklistPlaceholder"),
      attrs: { "aria-label": ctx.t("settingsBlacklistAddLabel"), "data-focus-key": "blacklist-input" } });
    const submit = async () => {
      set({ resolving: true, blacklistMsg: null });
      const found = await resolveTypedApp(bridge, input.value, sourceApps, ctx.platform);
      set({ resolving: false });
      if (!found) { set({ blacklistMsg: ctx.platform === "linux" ? "privacyAppNotFoundLinux" : "privacyAppNotFound" }); return; }
      const list = form().blacklist ?? [];
      if (list.some((e) => e.trim().toLowerCase() === found.id.trim().toLowerCase())) {
        set({ blacklistMsg: { key: "settingsBlacklistExists", values: { name: found.name } } });
        return;
      }
      input.value = "";
      ctx.save({ blacklist: [...list, found.id] });
    };
    input.addEventListener("keydown", (e) => { if (e.key === "Enter" && !e.isComposing) { e.preventDefault(); submit(); } });
    return [
      builtin.length > 0 && section(ctx.t("privacyBuiltinLabel"), h("p", { class: "setting-hint" }, ctx.t("privacyBuiltinHint")),
        builtin.filter((a) => a && typeof a.id === "string").map((a) => appRow(a.id,
          h("span", { class: "app-name" }, a.displayName || a.id), icon("pin", { size: 14 })))),
      section(ctx.t("settingsBlacklistLabel"), h("p", { class: "setting-hint" }, ctx.t("settingsBlacklistHint")),
        appsFailed && banner({ tone: "warn", title: ctx.t("privacyAppsLoadFailed"), primary: { label: ctx.t("settingsRetry"), onClick: readApps } }),
        !appsFailed && sourceApps && rows.length === 0 && h("p", { class: "setting-hint" }, ctx.t("privacyAppsEmpty")),
        rows.map((r) => appRow(r.id,
          h("div", { class: "setting-text" }, h("div", { class: "app-name" }, r.name),
            h("div", { class: "setting-hint" }, [r.showId ? r.id : "", r.count > 0 ? ctx.t("privacyAppCount", { count: r.count }) : ""].filter(Boolean).join(" · "))),
          switchControl({ checked: r.on, label: r.name, onChange: (v) => ctx.save({ blacklist: blacklistSet(form().blacklist, r.id, v) }) }))),
        rows.length > 0 && !rows.some((r) => r.on) && h("p", { class: "setting-hint" }, ctx.t("settingsBlacklistEmpty")),
        h("div", { class: "add-row" }, input, button({ label: resolving ? ctx.t("privacyAppResolving") : ctx.t("settingsBlacklistAdd"), loading: resolving, onClick: submit })),
        blacklistMsg && h("div", { class: "field-error" }, typeof blacklistMsg === "string" ? ctx.t(blacklistMsg) : ctx.t(blacklistMsg.key, blacklistMsg.values))),
    ];
  }

  function about() {
    const { version, update, updateError, aboutError, restarting } = ctx.ui.getState();
    const st = ctx.settings.getState().settings;
    const text = updateStatusText(update);
    const busy = restarting || (update && ["checking", "downloading"].includes(update.state));
    const fmt = (ms) => new Intl.DateTimeFormat(ctx.locale, { dateStyle: "medium", timeStyle: "short" }).format(new Date(ms));
    const shownChannel = st.updateChannel ?? update?.channel ?? "stable";
    const heldBeta = shownChannel === "stable" && String(update?.currentVersion ?? version).includes("-beta");
    const act = (fn, check) => fn().then((s) => { if (s && typeof s === "object") takeUpdate(s); },
      (e) => set({ updateError: updateErrorKey(e, { check }) ?? null }));
    // One restart at a time: the buttons stay disabled until the program answers.
    const restart = () => {
      if (ctx.ui.getState().restarting) return;
      set({ restarting: true });
      act(() => bridge.updates.restartToUpdate(), false).finally(() => set({ restarting: false }));
    };
    return [
      section(null, h("div", { class: "about-head" }, h("div", { class: "product" }, "Zorvane"),
        h("div", { class: "setting-hint" }, ctx.t("aboutVersion", { version }))),
      h("div", { class: "button-row" },
        button({ label: ctx.t("aboutOpenLogs"), onClick: () => bridge.openLogsDir().then(() => set({ aboutError: null }), (e) => set({ aboutError: String(e?.message ?? e) })) }),
        button({ label: ctx.t("aboutOpenData"), onClick: () => bridge.openDataDir().then(() => set({ aboutError: null }), (e) => set({ aboutError: String(e?.message ?? e) })) })),
      aboutError && h("div", { class: "field-error" }, aboutError)),
      text && section(ctx.t("updateSectionTitle"),
        h("div", { class: "setting-label", attrs: { role: "status" } }, ctx.t(text.key, text.values)),
        text.detail && h("div", { class: "setting-hint" }, text.detail),
        update.state !== "unsupported" && [
          update.lastCheckedAt && h("div", { class: "setting-hint" }, ctx.t("updateLastChecked", { time: fmt(update.lastCheckedAt) })),
          (update.state === "downloading" || update.state === "ready") && update.notes && h("details", {}, h("summary", {}, ctx.t("updateNotesLabel")), h("pre", { class: "notes" }, update.notes)),
          h("div", { class: "button-row" },
            update.state === "ready" && button({ label: ctx.t(restarting ? "updateRestarting" : "updateRestart"), variant: "primary", disabled: busy, onClick: restart }),
            button({ label: ctx.t("updateCheck"), disabled: busy, onClick: () => act(() => bridge.updates.check(), true) })),
          updateError && h("div", { class: "field-error" }, ctx.t(updateError)),
          settingRow({ label: ctx.t("updateChannelLabel"), hint: heldBeta ? ctx.t("updateChannelHeld", { version: update.currentVersion ?? version }) : ctx.t("updateChannelHint"),
            control: segmented({ label: ctx.t("updateChannelLabel"), value: shownChannel,
              options: [{ value: "stable", label: ctx.t("updateChannelStable") }, { value: "beta", label: ctx.t("updateChannelBeta") }],
              onChange: (v) => ctx.save({ updateChannel: v }) }) }),
          toggle("autoCheckUpdates", "updateAutoLabel", "updateAutoHint"),
        ]),
    ];
  }

  render();
  return {
    ctx,
    dispose() {
      for (const off of offs) { try { off(); } catch { /* already gone */ } }
      indicator.dispose();
    },
  };
}
