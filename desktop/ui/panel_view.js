// The panel's view of `PanelStore`: header, filters, the virtual list with day headers and
// in-place detail, side preview, notices, row menu, editor and shortcut bar. Every text from the
// history, devices or the program goes in as a text node.
import {
  h, append, replaceChildren, icon, iconButton, button, banner, tooltip, keys, formatBytes, devicePlatform, dialogOpen,
  motionReduced, MOTION, createAppIconCache, prependAppIcon, isRemoteMedia, dayKey,
} from "./shared.js";
import { filtersActive, PREVIEW_LIMIT } from "./panel_store.js";
import {
  listLayout, visibleRange, scrollToShow, pinnedHeader, shouldLoadMore, singleChange, ROW_HEIGHT, HEADER_HEIGHT, WIDE_FROM,
  ASSUMED_LIST_HEIGHT,
} from "./panel_list.js";
import {
  noticeText, mediaRowText, mediaDetailText, rowTitle, fileExtension, splitLink, rowSize, rowTime, dayLabel,
  presetFilter, customFilter, timeChipText, removeTracking, trimText, shortcutHints, shortcutSheet, previewCut,
} from "./panel_text.js";
import { hintBar, updateHintBar } from "./hint_bar.js";
import { syncTooltip } from "./panel_sync.js";

const DETAIL_HEIGHT = 280;
// The least an inline detail is given in a short panel (its text scrolls inside).
const MIN_DETAIL_HEIGHT = 120;
const SKELETON_WIDTHS = [72, 54, 83, 46, 66, 78, 58, 70, 50, 64, 80, 56];
const SKELETON_DELAY_MS = 300;
const RAPID_MS = 160;
const APP_IGNORED_MS = 6000;
const CLOCK_MS = 60_000;
const LOCAL_ACTION_MS = 1500;
const REMOVED_GHOST_MS = 200;
const ARRIVAL_MS = MOTION.instant + MOTION.arrivalTintHold + MOTION.arrivalTintFade;
const CATEGORY_LABELS = { text: "categoryText", link: "categoryLink", image: "categoryImage", file: "categoryFile", code: "categoryCode" };
const CATEGORY_ICONS = { text: "text", link: "link", image: "image", file: "file", code: "code" };

/**
 * Draws the panel into `root` and keeps it in step with the store.
 * @returns {{ dispose: () => void, render: () => void }}
 */
export function mountPanel(root, { store, bridge, t, locale, platform }) {
  const doc = root.ownerDocument;
  const win = doc.defaultView;
  const icons = createAppIconCache(bridge);
  const ui = {
    now: Date.now(), scrollTop: 0, listHeight: ASSUMED_LIST_HEIGHT, sheetOpen: false, menu: null, filterMenu: null,
    editor: null, appIgnored: null, skeleton: false, skeletonTimer: 0, waitingNotice: false, waitingTimer: 0,
    settings: null, flashId: null, rapidUntil: 0, lastScrollReset: store.getState().scrollResetToken,
    lastShow: store.getState().showCounter, lastItems: null, lastIds: null, removedGhost: null,
    activityAt: 0, localActionAt: 0, slideToken: 0, slidDone: 0, coachPhase: null, coachItem: null, selectedSeen: -1,
    clock: 0, textCut: null,
  };
  const disposers = [];
  const listen = (target, name, fn, opts) => {
    target.addEventListener(name, fn, opts);
    disposers.push(() => target.removeEventListener(name, fn, opts));
  };
  const mod = platform === "mac" ? "metaKey" : "ctrlKey";

  // ---- header ----
  const search = h("input", {
    type: "search", id: "search", class: "search-input", placeholder: t("searchPlaceholder"), autocomplete: "off",
    spellcheck: false,
    attrs: { "aria-label": t("searchPlaceholder"), role: "combobox", "aria-controls": "history-list", "aria-expanded": "true" },
  });
  const clearBtn = iconButton({ iconName: "close", label: t("clearSearch"), className: "search-clear",
    onClick: () => { store.setQuery(""); search.focus(); } });
  const syncDot = h("button", { type: "button", class: "sync-dot", onClick: () => store.openSettings("sync") });
  const pinBtn = iconButton({ iconName: "pin", label: t("panelPinTooltipOff"), className: "panel-pin", onClick: () => store.togglePinned() });
  const settingsBtn = iconButton({ iconName: "gear", label: t("panelSettingsButton"), onClick: () => store.openSettings() });
  const header = h("header", { class: "panel-header", onDblclick: (e) => e.preventDefault() },
    h("div", { class: "search-box" }, icon("search"), search, clearBtn), syncDot, pinBtn, settingsBtn);

  // ---- filter bar ----
  const filterBar = h("div", { class: "filter-bar", attrs: { role: "toolbar", "aria-label": t("categoryTabsLabel") } });
  const moreFiltersDot = h("span", { class: "dot", hidden: true });
  const moreFilters = h("button", { type: "button", class: "more-filters", id: "more-filters",
    attrs: { "aria-label": t("moreFilters"), "aria-haspopup": "dialog" }, onClick: (e) => openFilterMenu(e.currentTarget) },
  icon("filter", { size: 14 }), moreFiltersDot);
  // The page's own tooltip: kept inside the panel, and none over the menu the button opened.
  const moreFiltersTip = tooltip(moreFilters, t("moreFilters"), { describe: false, when: () => !ui.filterMenu });
  const chips = h("div", { class: "filter-chips", attrs: { role: "group", "aria-label": t("filterChipsLabel") } });
  const bannerSlot = h("div", { class: "banner-slot" });
  const list = h("div", { class: "list", id: "history-list", tabIndex: 0,
    attrs: { role: "listbox", "aria-label": t("listboxLabel") } });
  const listInner = h("div", { class: "list-inner" });
  const stickyHeader = h("div", { class: "day-header sticky", attrs: { "aria-hidden": "true" } });
  list.append(listInner);
  const listWrap = h("div", { class: "list-wrap" }, list, stickyHeader);
  const emptySlot = h("div", { class: "empty-slot" });
  // Below the rows: a page of the list that could not be loaded, with a retry.
  const listEnd = h("div", { class: "list-end", hidden: true, attrs: { role: "status" } });
  const skeleton = h("div", { class: "skeleton", attrs: { "aria-hidden": "true" } },
    SKELETON_WIDTHS.map((w) => h("div", { class: "skeleton-row" }, h("div", { class: "skeleton-bar", style: { width: `${w}%` } }))));
  const preview = h("aside", { class: "side-preview", tabIndex: -1 });
  const body = h("div", { class: "panel-body" }, h("div", { class: "list-column" }, listWrap, listEnd, emptySlot, skeleton), preview);
  const notices = h("div", { class: "notices", attrs: { "aria-live": "polite" },
    onPointerenter: () => store.holdNotices(true), onPointerleave: () => { if (!notices.contains(doc.activeElement)) store.holdNotices(false); },
    onFocusin: () => store.holdNotices(true), onFocusout: (e) => { if (!notices.contains(e.relatedTarget)) store.holdNotices(false); } });
  const hints = hintBar([], { t, platform });
  // The keys the sheet lists work from the search field, where the focus goes back after a click.
  const moreBtn = iconButton({ iconName: "question", label: t("shortcutMore"), className: "hint-more",
    onClick: () => { toggleSheet(); search.focus({ preventScroll: true }); } });
  const footer = h("footer", { class: "panel-footer" }, hints, moreBtn);
  const overlay = h("div", { class: "overlay-slot" });
  const panel = h("div", { class: "panel" }, header, filterBar, chips, bannerSlot, body, notices, footer, overlay);
  // The program fades the panel's window itself; the page then draws no fade of the whole panel.
  doc.documentElement.classList.toggle("window-fades", win.__ZORVANE_WINDOW_FADES__ === true);
  replaceChildren(root, panel);

  // ---- helpers ----
  const state = () => store.getState();
  // Each render writes only what changed, so that one that changes nothing leaves the page as it is.
  const setHidden = (el, hidden) => { if (el.hidden !== hidden) el.hidden = hidden; };
  const setAttr = (el, name, value) => { if (el.getAttribute(name) !== value) el.setAttribute(name, value); };
  const setText = (el, text) => { if (el.textContent !== text) el.textContent = text; };
  const setStyle = (el, name, value) => { if (el.style[name] !== value) el.style[name] = value; };
  const hotkeyCaps = (text) => keys(text, platform);
  const focusList = () => list.focus({ preventScroll: true });
  const fmt = (n) => new Intl.NumberFormat(locale === "en" ? "en" : "zh-CN").format(n);

  function deviceOf(row) {
    return { isLocal: row.isLocal !== false, name: row.deviceName, platform: row.devicePlatform };
  }

  function sourceLine(row, s) {
    if (row.isLocal === false || s.cloud || s.lan) {
      const label = row.isLocal !== false ? t("deviceThis") : (row.deviceName?.trim() || t("deviceUnknown"));
      return h("span", { class: "row-source" }, icon(devicePlatform(row.devicePlatform).icon, { size: 12 }), label);
    }
    return h("span", { class: "row-source" }, row.sourceAppName || row.sourceApp || t("unknownApp"));
  }

  function leadTile(row) {
    if (row.kind === "image") {
      return h("span", { class: "tile tile-image" }, h("img", { src: bridge.mediaUrl(row.id, "thumb"), alt: "", loading: "lazy", draggable: false }));
    }
    if (row.kind === "file") {
      const ext = fileExtension(row);
      return h("span", { class: "tile tile-file" }, ext ?? icon(row.firstIsDir ? "folder" : "file"));
    }
    return h("span", { class: "tile" }, icon(CATEGORY_ICONS[row.category] ?? "text"));
  }

  function titleOf(row) {
    const text = rowTitle(row, t);
    if (row.category === "link") {
      const parts = splitLink(row.preview);
      if (parts) return h("span", { class: "row-title link" }, parts[0], h("strong", {}, parts[1]), parts[2]);
    }
    return h("span", { class: ["row-title", row.category === "code" && "code"] }, text);
  }

  function mediaState(row, s, detail) {
    const st = s.media[row.id];
    if (!st) return null;
    const ctx = { file: row.kind === "file", lan: s.lan, t };
    const text = detail ? mediaDetailText(st, ctx) : mediaRowText(st, ctx);
    if (!text) return null;
    if (st.state === "failed" && !detail) {
      return h("button", { type: "button", class: "media-retry", onClick: (e) => { e.stopPropagation(); store.downloadMedia(row.id); } }, text);
    }
    return h("span", { class: ["media-state", `media-${st.state}`] }, text);
  }

  // Row elements are kept while nothing they show changed, so scrolling only moves them.
  let rowCache = new Map();
  let headerCache = new Map();
  let nextHeaderCache = new Map();
  let nextRowCache = new Map();
  function cachedRow(row, index, s, top) {
    // The clock's tick redraws a row only when the time it shows changes.
    const sig = [index === s.selectedIndex, s.pasteMark?.id === row.id ? s.pasteMark.status : "", s.media[row.id],
      s.expandedId === row.id, ui.flashId === row.id, s.wide, s.cloud, s.lan, rowTime(row.lastUsedAt, ui.now, { t, locale })];
    const hit = rowCache.get(row.id);
    let el;
    if (hit && hit.row === row && hit.sig.every((v, i) => v === sig[i])) el = hit.el;
    else el = rowEl(row, index, s, top);
    setStyle(el, "transform", `translateY(${top}px)`);
    if (el.id !== `row-${index}`) el.id = `row-${index}`;
    // A kept row may have moved: its number follows its place.
    const num = el.firstChild;
    if (!num.classList.contains("mark")) setText(num, index < 9 ? String(index + 1) : "");
    nextRowCache.set(row.id, { row, sig, el, index });
    return el;
  }

  function rowEl(row, index, s, top) {
    // Elements outlive moves in the list, so handlers look the row's place up when they run.
    const at = () => state().items.findIndex((r) => r.id === row.id);
    const selected = index === s.selectedIndex;
    const mark = s.pasteMark?.id === row.id ? s.pasteMark.status : null;
    const number = mark ? h("span", { class: ["row-num", "mark", `mark-${mark}`] }, icon("check", { size: 12 }))
      : h("span", { class: "row-num" }, index < 9 ? String(index + 1) : "");
    const meta = h("span", { class: "row-meta" }, rowTime(row.lastUsedAt, ui.now, { t, locale }), " · ",
      mediaState(row, s, false) ?? sourceLine(row, s));
    const size = rowSize(row);
    const el = h("div", {
      class: ["row", selected && "selected", ui.flashId === row.id && "flash",
        ui.slideToken > ui.slidDone && index < MOTION.rowStaggerRows && "slide-in"],
      id: `row-${index}`,
      style: { transform: `translateY(${top}px)`, animationDelay: `${index * MOTION.rowStagger}ms` },
      attrs: { role: "option", "aria-selected": String(selected), "data-id": row.id },
      onClick: () => { store.selectIndex(at()); focusList(); },
      onDblclick: () => startPaste(at(), false),
      onContextmenu: (e) => { e.preventDefault(); store.selectIndex(at()); openRowMenu(at(), e.clientX, e.clientY); },
    }, number, leadTile(row),
    h("span", { class: "row-main" }, h("span", { class: "row-line" }, titleOf(row), size && h("span", { class: "row-size" }, size)), meta),
    row.pinned ? h("span", { class: "row-star" }, icon("star", { size: 12 })) : null,
    !s.wide ? h("button", { type: "button", class: "row-chevron", tabIndex: -1,
      attrs: { "aria-label": t(s.expandedId === row.id ? "itemCollapse" : "itemExpand") },
      onClick: (e) => { e.stopPropagation(); store.selectIndex(at()); store.toggleExpand(); } },
    icon(s.expandedId === row.id ? "chevronUp" : "chevronDown", { size: 14 })) : null);
    return el;
  }

  // ---- detail ----
  function detailView(row, s) {
    if (ui.editor && ui.editor.id === row.id) return editorView(row);
    const payload = s.previewPayload?.id === row.id ? s.previewPayload : null;
    const content = h("div", { class: "detail-content", tabIndex: 0 });
    const day = dayKey(new Date(row.lastUsedAt)) === dayKey(new Date(ui.now)) ? "" : `${dayLabel(row.lastUsedAt, ui.now, { t, locale })} `;
    const when = `${day}${rowTime(row.lastUsedAt, ui.now, { t, locale })}`;
    let metaParts;
    if (row.kind === "image") {
      const remote = isRemoteMedia(s.media[row.id]);
      append(content, h("img", { class: "detail-image", alt: "", src: bridge.mediaUrl(row.id, remote ? "thumb" : "full") }));
      const st = mediaState(row, s, true);
      if (st) {
        append(content, h("div", { class: "detail-remote" }, st,
          s.media[row.id]?.state === "downloading"
            ? button({ label: t("mediaPasteCancel"), size: "sm", variant: "ghost", onClick: () => store.cancelDownload(row.id) })
            : button({ label: t(s.media[row.id]?.state === "failed" ? "mediaRetry" : "mediaDownload"), size: "sm", onClick: () => store.downloadMedia(row.id) })));
      }
      metaParts = [t("imageDetailMeta", { width: payload?.width ?? row.width, height: payload?.height ?? row.height, size: formatBytes(payload?.byteSize ?? row.byteSize) }), when];
    } else if (row.kind === "file") {
      const remote = isRemoteMedia(s.media[row.id]);
      append(content, h("div", { class: "file-header" }, t("fileDetailHeader", { count: row.fileCount ?? payload?.files?.length ?? 1 })));
      const entries = payload?.files && Array.isArray(payload.files) ? payload.files
        : [{ name: row.firstName ?? row.preview, isDir: row.firstIsDir, exists: true }];
      append(content, h("ul", { class: "file-list" }, entries.map((f) => h("li", { class: "file-entry" },
        icon(f.isDir ? "folder" : "file", { size: 14 }), h("span", { class: "file-name" }, String(f.name ?? "")),
        f.isDir ? h("span", { class: "tag" }, t("fileDetailFolderTag")) : null,
        !remote && f.exists === false ? h("span", { class: "tag tag-warn" }, t("fileDetailMissing")) : null))));
      if (!payload && s.previewLoading) append(content, h("div", { class: "muted" }, t("loadingPreview")));
      const st = mediaState(row, s, true);
      if (st) {
        append(content, h("div", { class: "detail-remote" }, st,
          typeof row.byteSize === "number" ? h("span", { class: "muted" }, t("fileTotalSize", { size: formatBytes(row.byteSize) })) : null));
      }
      metaParts = [when];
    } else {
      const full = payload && typeof payload.text === "string" ? payload.text : row.preview ?? "";
      const { shown, total, cut } = textCut(full, row.charCount);
      if (cut) {
        append(content, banner({ tone: "info", body: t("previewTruncated", { limit: fmt(PREVIEW_LIMIT), total: fmt(total) }) }));
      }
      if (!payload && s.previewLoading) append(content, h("div", { class: "muted" }, t("loadingPreview")));
      append(content, h("pre", { class: ["detail-text", row.category === "code" && "code"] }, shown));
      metaParts = [
        row.sourceAppName || row.sourceApp ? t("sourceAppFrom", { app: row.sourceAppName || row.sourceApp }) : null,
        when,
        t("charCount", { count: fmt(total) }),
        row.hasRich ? t("hasRich") : null,
      ];
    }
    const meta = h("div", { class: "detail-meta" }, [deviceLine(row), ...metaParts.filter(Boolean)].map((p) => h("span", {}, p)));
    return h("div", { class: "detail" }, content, meta, actionBar(row, s));
  }

  // The detail is drawn again on every change while it is open: the last text's cut is kept.
  function textCut(text, charCount) {
    const last = ui.textCut;
    if (last && last.text === text && last.charCount === charCount) return last.result;
    const result = previewCut(text, charCount, PREVIEW_LIMIT);
    ui.textCut = { text, charCount, result };
    return result;
  }

  function deviceLine(row) {
    const d = deviceOf(row);
    return d.isLocal ? t("deviceThis") : (d.name?.trim() || t("deviceUnknown"));
  }

  function actionBar(row, s) {
    const back = (fn) => () => { fn(); focusList(); };
    const index = s.items.findIndex((r) => r.id === row.id);
    const plainHint = row.kind === "image" ? t("imagePlainDisabledHint") : row.kind === "file" ? t("filePlainPasteHint")
      : row.hasRich ? t("richPlainPasteHint") : undefined;
    return h("div", { class: "action-bar" },
      button({ label: t("actionPaste"), variant: "primary", size: "sm", onClick: back(() => startPaste(index, false)) }),
      button({ label: t("actionPastePlain"), size: "sm", disabled: row.kind === "image", title: plainHint, onClick: back(() => startPaste(index, true)) }),
      row.kind === "text"
        ? button({ label: t("editPaste"), size: "sm", onClick: () => openEditor(row) }) : null,
      row.kind === "image" || row.kind === "file"
        ? button({ label: t(s.saving.includes(row.id) ? "itemSaving" : "itemDownload"), size: "sm", loading: s.saving.includes(row.id),
          onClick: back(() => store.saveToDownloads(row.id)) }) : null,
      button({ label: t(row.pinned ? "actionUnpin" : "actionPin"), size: "sm", variant: "ghost", onClick: back(() => store.togglePinItem(row.id)) }),
      button({ label: t("actionDelete"), size: "sm", variant: "ghost", onClick: back(() => store.removeItem(row.id)) }));
  }

  // ---- editor ----
  function openEditor(row) {
    const s = state();
    const payload = s.previewPayload?.id === row.id ? s.previewPayload : null;
    if (!payload || typeof payload.text !== "string") return;
    ui.editor = { id: row.id, text: payload.text };
    render();
    const area = root.querySelector(".editor textarea");
    if (area) { area.focus(); area.setSelectionRange(area.value.length, area.value.length); }
  }

  function closeEditor(focus = true) {
    if (!ui.editor) return;
    ui.editor = null;
    render();
    if (focus) focusList();
  }

  function editorView(row) {
    const area = h("textarea", { class: "editor-text", value: ui.editor.text, attrs: { "aria-label": t("editPasteLabel") },
      onInput: (e) => { ui.editor.text = e.target.value; } });
    const submit = () => {
      const index = state().items.findIndex((r) => r.id === row.id);
      const text = area.value;
      ui.editor = null;
      render();
      store.startPaste(index, true, text);
    };
    const tool = (key, fn) => button({ label: t(key), size: "sm", variant: "ghost", onClick: () => { area.value = fn(area.value); ui.editor.text = area.value; area.focus(); } });
    const el = h("div", { class: "editor", onKeydown: (e) => {
      e.stopPropagation();
      if (e.isComposing || e.keyCode === 229) return;
      if (e.key === "Enter" && e[mod] && !e.altKey && !e.shiftKey) { e.preventDefault(); submit(); } else if (e.key === "Escape") { e.preventDefault(); closeEditor(); }
    } }, area,
    h("div", { class: "editor-tools" }, tool("editStripTracking", removeTracking), tool("editUpper", (v) => v.toUpperCase()),
      tool("editLower", (v) => v.toLowerCase()), tool("editTrim", trimText)),
    h("div", { class: "editor-foot" }, h("span", { class: "hint" }, hotkeyCaps("Mod+Enter"), h("span", { class: "hint-text" }, t("editPasteHint"))),
      button({ label: t("editPasteCancel"), size: "sm", variant: "ghost", onClick: () => closeEditor() }),
      button({ label: t("editPasteSubmit"), size: "sm", variant: "primary", onClick: submit })));
    return el;
  }

  // ---- paste flash ----
  function startPaste(index, plain) {
    const started = store.startPaste(index, plain);
    if (started) flash(started);
    return started;
  }

  function flash(started) {
    ui.flashId = started.id;
    render();
    started.settled.finally(() => {
      win.setTimeout(() => { if (ui.flashId === started.id) { ui.flashId = null; render(); } }, motionReduced(doc, win) ? 0 : MOTION.flashOut);
    });
  }

  // ---- row menu ----
  function openRowMenu(index, x, y) {
    const row = state().items[index];
    if (!row) return;
    closeFilterMenu();
    const blacklist = Array.isArray(ui.settings?.blacklist) ? ui.settings.blacklist.map((b) => String(b).trim().toLowerCase()) : [];
    const canIgnore = row.isLocal !== false && row.sourceApp && !blacklist.includes(String(row.sourceApp).trim().toLowerCase());
    const item = (key, fn, disabled = false, title) => h("button", { type: "button", class: "menu-item", disabled, title,
      attrs: { role: "menuitem" }, onClick: () => { closeRowMenu(); fn(); } }, t(key));
    const menu = h("div", { class: "menu row-menu", attrs: { role: "menu", "aria-label": t("rowActions") } },
      item("actionPaste", () => startPaste(index, false)),
      item("actionPastePlain", () => startPaste(index, true), row.kind === "image", row.kind === "image" ? t("imagePlainDisabledHint") : undefined),
      item(row.pinned ? "actionUnpin" : "actionPin", () => store.togglePinItem(row.id)),
      canIgnore ? item("ignoreApp", () => ignoreApp(row)) : null,
      item("actionDelete", () => store.removeItem(row.id)));
    menu.addEventListener("keydown", (e) => {
      const items = [...menu.querySelectorAll(".menu-item:not([disabled])")];
      const at = items.indexOf(doc.activeElement);
      const move = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: items.length - 1 }[e.key];
      if (move !== undefined) { e.preventDefault(); items[(move + items.length) % items.length]?.focus(); }
      else if (e.key === "Escape" || e.key === "Tab") { e.preventDefault(); closeRowMenu(); focusList(); }
      e.stopPropagation();
    });
    ui.menu = menu;
    overlay.append(menu);
    const r = menu.getBoundingClientRect();
    menu.style.left = `${Math.max(4, Math.min(x, win.innerWidth - r.width - 4))}px`;
    menu.style.top = `${Math.max(4, Math.min(y, win.innerHeight - r.height - 4))}px`;
    menu.querySelector(".menu-item:not([disabled])")?.focus();
  }

  function closeRowMenu() {
    ui.menu?.remove();
    ui.menu = null;
  }

  async function ignoreApp(row) {
    const id = String(row.sourceApp).trim();
    try {
      const settings = await bridge.settings.get();
      const list = Array.isArray(settings?.blacklist) ? settings.blacklist : [];
      if (!list.some((b) => String(b).trim().toLowerCase() === id.toLowerCase())) {
        await bridge.settings.set({ blacklist: [...list, id] });
      }
      win.clearTimeout(ui.appIgnored?.timer);
      ui.appIgnored = { id, app: row.sourceAppName || id, timer: win.setTimeout(() => { ui.appIgnored = null; render(); }, APP_IGNORED_MS) };
      render();
    } catch { /* the menu entry simply did nothing */ }
  }

  async function undoIgnore() {
    const entry = ui.appIgnored;
    if (!entry) return;
    win.clearTimeout(entry.timer);
    ui.appIgnored = null;
    render();
    try {
      const settings = await bridge.settings.get();
      const list = Array.isArray(settings?.blacklist) ? settings.blacklist : [];
      await bridge.settings.set({ blacklist: list.filter((b) => String(b).trim().toLowerCase() !== entry.id.toLowerCase()) });
    } catch { /* stays ignored */ }
  }

  // ---- filter menu ----
  async function openFilterMenu(anchor) {
    if (ui.filterMenu) { closeFilterMenu(); anchor.focus(); return; }
    closeRowMenu();
    const menu = h("div", { class: "menu filter-menu", attrs: { role: "dialog", "aria-label": t("moreFilters") } });
    ui.filterMenu = { el: menu, anchor, apps: [], devices: [], custom: false, from: "", to: "" };
    overlay.append(menu);
    drawFilterMenu();
    menu.querySelector("button")?.focus();
    const [apps, devices] = await Promise.all([bridge.filterApps().catch(() => []), bridge.filterDevices().catch(() => [])]);
    if (!ui.filterMenu || ui.filterMenu.el !== menu) return;
    ui.filterMenu.apps = Array.isArray(apps) ? apps : [];
    ui.filterMenu.devices = Array.isArray(devices) ? devices : [];
    drawFilterMenu();
  }

  function closeFilterMenu() {
    ui.filterMenu?.el.remove();
    ui.filterMenu = null;
  }

  function drawFilterMenu() {
    const fm = ui.filterMenu;
    const s = state();
    const f = s.filters;
    const toggle = (label, active, fn) => h("button", { type: "button", class: ["menu-item", active && "active"], attrs: { "aria-pressed": String(active) }, onClick: fn }, label);
    const setTime = (preset) => store.setFilters({ ...f, time: f.time?.preset === preset ? undefined : presetFilter(preset, Date.now()) });
    const apply = () => {
      const time = customFilter(fm.from, fm.to);
      if (time) { store.setFilters({ ...f, time }); closeFilterMenu(); focusList(); }
    };
    const dateInput = (key, value, set) => h("label", { class: "date-field" }, t(key), h("input", {
      type: "date", value, min: key === "filterTo" ? fm.from || undefined : undefined, max: key === "filterFrom" ? fm.to || undefined : undefined,
      onInput: (e) => { set(e.target.value); applyBtn.disabled = !fm.from && !fm.to; },
      onKeydown: (e) => { if (e.key === "Enter") { e.preventDefault(); apply(); } } }));
    const applyBtn = button({ label: t("filterApply"), size: "sm", variant: "primary", disabled: !fm.from && !fm.to, onClick: apply });
    const devices = fm.devices.length > 1 ? h("section", {}, h("h3", {}, t("filterDevice")), fm.devices.map((d) => {
      const name = d.isLocal ? t("deviceThis") : (d.deviceName?.trim() || t("deviceUnknown"));
      return toggle(`${name} (${d.count})`, f.device?.id === d.deviceId,
        () => store.setFilters({ ...f, device: f.device?.id === d.deviceId ? undefined : { id: d.deviceId, name, platform: d.devicePlatform } }));
    })) : null;
    const apps = fm.apps.length ? h("section", {}, h("h3", {}, t("filterSourceApp")), fm.apps.map((a) => {
      const entry = h("button", { type: "button", class: ["menu-item", f.app?.id === a.id && "active"], onClick: () =>
        store.setFilters({ ...f, app: f.app?.id === a.id ? undefined : { id: a.id, name: a.displayName || a.id } }) },
      h("span", {}, a.displayName || a.id), h("span", { class: "count" }, String(a.count)));
      return prependAppIcon(icons, a.id, entry);
    })) : null;
    // A pick redraws the menu: the focus stays on the entry at the same place.
    const focusables = () => [...fm.el.querySelectorAll("button:not([disabled]), input")];
    const focusedAt = focusables().indexOf(doc.activeElement);
    replaceChildren(fm.el,
      h("section", {}, toggle(t("categoryCode"), s.category === "code", () => store.setCategory(s.category === "code" ? null : "code"))),
      h("section", {}, toggle(t("filterToday"), f.time?.preset === "today", () => setTime("today")),
        toggle(t("filterLast7"), f.time?.preset === "7d", () => setTime("7d")),
        toggle(t("filterLast30"), f.time?.preset === "30d", () => setTime("30d")),
        toggle(t("filterCustom"), fm.custom || f.time?.preset === "custom", () => { fm.custom = !fm.custom; drawFilterMenu(); }),
        fm.custom ? h("div", { class: "custom-range" }, dateInput("filterFrom", fm.from, (v) => { fm.from = v; }),
          dateInput("filterTo", fm.to, (v) => { fm.to = v; }), applyBtn) : null),
      devices, apps);
    if (focusedAt >= 0) focusables()[Math.min(focusedAt, focusables().length - 1)]?.focus({ preventScroll: true });
    const r = fm.anchor.getBoundingClientRect();
    fm.el.style.top = `${r.bottom + 4}px`;
    fm.el.style.right = "8px";
  }

  // ---- shortcut sheet ----
  function toggleSheet(open = !ui.sheetOpen) {
    ui.sheetOpen = open;
    render();
  }

  // ---- sections ----
  function drawHeader(s) {
    if (search.value !== s.query && !s.isComposing) search.value = s.query;
    setHidden(clearBtn, s.query === "");
    setHidden(syncDot, !s.cloud);
    if (s.cloud) {
      const [key, values] = syncTooltip(s.sync, s.deviceCount);
      const label = t(key, values);
      setAttr(syncDot, "class", ["sync-dot", `sync-${s.sync.view}`, s.sync.breathing && !motionReduced(doc, win) && "breathing"].filter(Boolean).join(" "));
      setAttr(syncDot, "aria-label", label);
      setAttr(syncDot, "title", label);
    }
    setAttr(pinBtn, "aria-pressed", String(s.pinned));
    setAttr(pinBtn, "aria-label", t(s.pinned ? "panelPinTooltipOn" : "panelPinTooltipOff"));
    const active = s.items[s.selectedIndex] ? `row-${s.selectedIndex}` : "";
    if (active) setAttr(search, "aria-activedescendant", active); else search.removeAttribute("aria-activedescendant");
  }

  let filterKey = "";
  function drawFilters(s) {
    const key = JSON.stringify([s.scope, s.category, s.filters, s.total, s.query]);
    if (key === filterKey) return;
    filterKey = key;
    const scopeBtn = (scope, label) => h("button", { type: "button", class: ["seg", s.scope === scope && "active"],
      attrs: { "aria-pressed": String(s.scope === scope) }, onClick: () => store.setScope(scope) }, t(label));
    const cat = (c) => h("button", { type: "button", class: ["cat", s.category === c && "active"],
      attrs: { "aria-pressed": String(s.category === c), "aria-label": t(CATEGORY_LABELS[c]) }, title: t(CATEGORY_LABELS[c]),
      onClick: () => store.setCategory(s.category === c ? null : c) },
    icon(CATEGORY_ICONS[c], { size: 14 }), s.category === c ? h("span", {}, t(CATEGORY_LABELS[c])) : null);
    const narrowed = s.query !== "" || s.category || s.scope === "favorites" || filtersActive(s.filters);
    const moreActive = s.category === "code" || filtersActive(s.filters);
    const moreLabel = t(moreActive ? "moreFiltersActive" : "moreFilters");
    setAttr(moreFilters, "class", moreActive ? "more-filters active" : "more-filters");
    setAttr(moreFilters, "aria-label", moreLabel);
    moreFiltersTip.setText(moreLabel);
    setHidden(moreFiltersDot, !moreActive);
    // The button itself stays where it is: the open menu is placed under it, and it keeps the focus.
    for (const el of [...filterBar.children]) if (el !== moreFilters) el.remove();
    if (moreFilters.parentNode !== filterBar) filterBar.append(moreFilters);
    moreFilters.before(h("div", { class: "segmented" }, scopeBtn("all", "categoryAll"), scopeBtn("favorites", "categoryFavorites")),
      h("div", { class: "cats" }, ["text", "link", "image", "file"].map(cat)),
      h("span", { class: "spacer" }),
      ...(narrowed ? [h("span", { class: "item-count" }, t("itemCount", { total: fmt(s.total) }))] : []));
    const chip = (label, remove) => h("button", { type: "button", class: "chip", attrs: { "aria-label": t("filterRemove", { label }) },
      onClick: remove, onKeydown: (e) => { if (e.key === "Delete" || e.key === "Backspace") { e.preventDefault(); e.stopPropagation(); remove(); focusList(); } } },
    h("span", {}, label), icon("close", { size: 12 }));
    const f = s.filters;
    replaceChildren(chips,
      f.app ? chip(f.app.name || f.app.id, () => store.setFilters({ ...f, app: undefined })) : null,
      f.device ? chip(f.device.name || f.device.id, () => store.setFilters({ ...f, device: undefined })) : null,
      f.time ? chip(timeChipText(f.time, t), () => store.setFilters({ ...f, time: undefined })) : null);
    setHidden(chips, !filtersActive(f));
  }

  let bannerKey = null;
  function drawBanner(s) {
    if (bannerKey === s.paused) return;
    bannerKey = s.paused;
    replaceChildren(bannerSlot, s.paused ? banner({ tone: "warn", title: t("panelPausedBanner"),
      primary: { label: t("panelResumeRecording"), onClick: () => store.resumeRecording() } }) : null);
  }

  function drawEmpty(s) {
    setHidden(emptySlot, s.items.length > 0 || !s.loaded || (s.isLoading && s.freshLoad));
    if (emptySlot.hidden) return;
    let title;
    let desc = null;
    let action = null;
    if (s.loadError) {
      title = t("listLoadError");
      action = button({ label: t("listRetry"), onClick: () => store.refresh() });
    } else if (filtersActive(s.filters)) {
      title = t("emptyFiltersTitle");
      desc = t("emptyFiltersDesc");
      action = button({ label: t("emptyFiltersClear"), onClick: () => store.setFilters({}) });
    } else if (s.query !== "") {
      title = t("emptySearchTitle", { query: s.query.trim() });
      desc = t("emptySearchDesc");
    } else if (s.category) {
      title = t("emptyCategoryTitle", { category: t(CATEGORY_LABELS[s.category]) });
      desc = t("emptyCategoryDesc");
    } else if (s.scope === "favorites") {
      title = t("emptyFavoritesTitle");
      desc = t("emptyFavoritesDesc");
    } else {
      title = t("emptyAllTitle");
      if (ui.settings?.hotkey) {
        const [before, after] = t("emptyAllDescHotkey").split("{hotkey}");
        desc = h("span", {}, before ?? "", hotkeyCaps(ui.settings.hotkey), after ?? "");
      } else desc = t("emptyAllDesc");
    }
    replaceChildren(emptySlot, h("div", { class: "empty", attrs: { role: "status" } }, h("div", { class: "empty-title" }, title),
      desc && h("div", { class: "empty-desc" }, desc), action));
  }

  let listEndFailed = false;
  function drawListEnd(s) {
    const failed = s.loadMoreError && s.items.length > 0;
    if (failed === listEndFailed) return;
    listEndFailed = failed;
    replaceChildren(listEnd, failed ? [h("span", { class: "list-end-text" }, t("listLoadError")),
      button({ label: t("listRetry"), onClick: () => store.loadMore() })] : null);
    setHidden(listEnd, !failed);
  }

  function drawSkeleton(s) {
    const want = s.isLoading && (s.freshLoad || !s.loaded);
    if (want && !ui.skeleton && !ui.skeletonTimer) {
      ui.skeletonTimer = win.setTimeout(() => { ui.skeletonTimer = 0; ui.skeleton = true; render(); }, SKELETON_DELAY_MS);
    }
    if (!want) {
      win.clearTimeout(ui.skeletonTimer);
      ui.skeletonTimer = 0;
      ui.skeleton = false;
    }
    setHidden(skeleton, !ui.skeleton);
  }

  let layout = listLayout([]);
  let layoutFor = {};
  function drawList(s) {
    const expandedIndex = !s.wide && s.expandedId ? s.items.findIndex((r) => r.id === s.expandedId) : -1;
    const change = s.items !== ui.lastItems ? listChange(s) : null;
    // An inline detail fits in the list with its row and the pinned day header, so that its
    // actions at the bottom can be seen together with the row.
    const pinnedRoom = s.scope !== "favorites" ? HEADER_HEIGHT : 0;
    const detailHeight = Math.max(MIN_DETAIL_HEIGHT, Math.min(DETAIL_HEIGHT, ui.listHeight - ROW_HEIGHT - pinnedRoom));
    // The layout walks every loaded row: rebuilt only when the rows or the open detail change.
    if (layoutFor.items !== s.items || layoutFor.expandedIndex !== expandedIndex || layoutFor.scope !== s.scope
      || layoutFor.detailHeight !== detailHeight) {
      layout = listLayout(s.items, { headers: s.scope !== "favorites", expandedIndex, detailHeight });
      layoutFor = { items: s.items, expandedIndex, scope: s.scope, detailHeight };
    }
    setStyle(listInner, "height", `${layout.height}px`);
    setHidden(listWrap, s.items.length === 0);
    if (s.scrollResetToken !== ui.lastScrollReset) {
      ui.lastScrollReset = s.scrollResetToken;
      list.scrollTop = 0;
      ui.scrollTop = 0;
    }
    // A newly opened detail is scrolled into view with its row, so that its actions at the bottom
    // are not cut off by the panel's edge; otherwise the selected row is kept in view.
    const opened = expandedIndex >= 0 && s.expandedId !== ui.expandedSeen;
    ui.expandedSeen = s.expandedId;
    if (s.selectedIndex !== ui.selectedSeen || opened) {
      ui.selectedSeen = s.selectedIndex;
      const shown = opened ? expandedIndex : s.selectedIndex;
      const extra = expandedIndex === shown ? detailHeight : 0;
      const to = scrollToShow(layout, shown, list.scrollTop, ui.listHeight, { extra, headers: s.scope !== "favorites" });
      if (to !== list.scrollTop) { list.scrollTop = to; ui.scrollTop = to; }
    }
    const indexes = visibleRange(layout, ui.scrollTop, ui.listHeight, s.selectedIndex);
    const nodes = [];
    const headerSet = new Map(layout.headers.map((hd) => [hd.index, hd]));
    for (const i of indexes) {
      const hd = headerSet.get(i);
      if (hd) {
        const label = dayLabel(s.items[i].lastUsedAt, ui.now, { t, locale });
        const k = `${hd.top}|${label}`;
        const el = headerCache.get(k) ?? h("div", { class: "day-header", style: { transform: `translateY(${hd.top}px)` } }, label);
        nextHeaderCache.set(k, el);
        nodes.push(el);
      }
      nodes.push(cachedRow(s.items[i], i, s, layout.tops[i]));
      if (i === expandedIndex) {
        nodes.push(h("div", { class: "inline-detail", style: { transform: `translateY(${layout.tops[i] + ROW_HEIGHT}px)`, height: `${detailHeight}px` } },
          detailView(s.items[i], s)));
      }
    }
    if (change?.type === "remove") ui.removedGhost = { id: change.id, el: rowCache.get(change.id)?.el ?? null };
    rowCache = nextRowCache;
    nextRowCache = new Map();
    headerCache = nextHeaderCache;
    nextHeaderCache = new Map();
    // Rows are placed absolutely, so only the nodes that come and go are touched.
    const keep = new Set(nodes);
    for (const child of [...listInner.children]) if (!keep.has(child)) child.remove();
    for (const node of nodes) if (node.parentNode !== listInner) listInner.append(node);
    if (change) animateChange(change);
    const pin = s.scope !== "favorites" ? pinnedHeader(layout, ui.scrollTop) : null;
    setHidden(stickyHeader, !pin || s.items.length === 0);
    if (pin) {
      setText(stickyHeader, dayLabel(s.items[pin.header.index]?.lastUsedAt ?? 0, ui.now, { t, locale }));
      setStyle(stickyHeader, "transform", `translateY(${pin.offset}px)`);
    }
    const last = indexes.length ? indexes.reduce((a, b) => Math.max(a, b)) : -1;
    if (s.hasMore && !s.isLoadingMore && !s.loadMoreError && s.items.length && shouldLoadMore(layout, ui.scrollTop, ui.listHeight, last, s.items.length)) {
      queueMicrotask(() => store.loadMore());
    }
  }

  // A change of one row (an arrival, a removal, a move) is animated unless the user is busy with
  // the list, or it is scrolled down and the change was not the user's own action.
  function listChange(s) {
    const before = ui.lastIds ?? [];
    const after = s.items.map((r) => r.id);
    ui.lastItems = s.items;
    ui.lastIds = after;
    // A hidden panel's page is still drawn (so that it shows its rows on its first frame), but
    // nobody sees a change there.
    if (motionReduced(doc, win) || before.length === 0 || !s.visible) return null;
    const now = Date.now();
    const local = now - ui.localActionAt < LOCAL_ACTION_MS;
    if (!local && now - ui.activityAt < MOTION.userActivityQuiet) return null;
    if (!local && list.scrollTop > 2 * ROW_HEIGHT) return null;
    return singleChange(before, after);
  }

  function animateChange(change) {
    if (change.type === "insert") {
      const el = rowCache.get(change.id)?.el;
      if (!el) return;
      el.classList.add("arrive");
      win.setTimeout(() => el.classList.remove("arrive"), ARRIVAL_MS);
    } else if (change.type === "remove") {
      const ghost = ui.removedGhost?.id === change.id ? ui.removedGhost.el : null;
      if (!ghost) return;
      ghost.classList.add("leave");
      ghost.removeAttribute("id");
      listInner.append(ghost);
      win.setTimeout(() => ghost.remove(), REMOVED_GHOST_MS);
    }
    if (change.type !== "insert") {
      listInner.classList.add("moving");
      win.setTimeout(() => listInner.classList.remove("moving"), MOTION.layout);
    }
  }

  function drawPreview(s) {
    setHidden(preview, !s.wide);
    if (!s.wide) return;
    const row = s.items[s.selectedIndex];
    replaceChildren(preview, row ? detailView(row, s) : h("div", { class: "empty-preview muted" }, t("emptyPreview")));
  }

  function drawNotices(s) {
    const nodes = [];
    if (ui.appIgnored) {
      nodes.push(h("div", { class: "notice" }, h("span", {}, t("appIgnored", { app: ui.appIgnored.app })),
        button({ label: t("toastUndo"), size: "sm", variant: "ghost", onClick: undoIgnore })));
    }
    if (s.toast) {
      const failed = s.toast.status === "failed";
      nodes.push(h("div", { class: ["notice", failed ? "notice-error" : "notice-warn"], attrs: { role: failed ? "alert" : "status" },
        onClick: () => store.dismissToast() }, icon(failed ? "danger" : "warn", { size: 14 }), h("span", {}, noticeText(s.toast, { t, lan: s.lan }))));
    }
    if (s.pendingPasteId && ui.waitingNotice) {
      const row = s.items.find((r) => r.id === s.pendingPasteId);
      const st = s.media[s.pendingPasteId];
      const file = row?.kind === "file";
      const percent = st?.state === "downloading" && st.bytesTotal > 0 ? Math.min(100, Math.floor((st.bytesDone / st.bytesTotal) * 100)) : null;
      const text = percent === null ? t(file ? "filePasteWaiting" : "mediaPasteWaiting")
        : t(file ? "filePasteWaitingPercent" : "mediaPasteWaitingPercent", { percent });
      nodes.push(h("div", { class: "notice" }, h("span", { class: "spinner" }), h("span", {}, text),
        button({ label: t("mediaPasteCancel"), size: "sm", variant: "ghost", onClick: () => store.cancelPendingPaste() }), hotkeyCaps("Escape")));
    }
    if (s.undo) {
      nodes.push(h("div", { class: "notice notice-undo" }, h("span", {}, t("toastDeleted")),
        button({ label: t("toastUndo"), size: "sm", variant: "ghost", onClick: () => { store.undoDelete(); focusList(); } }), hotkeyCaps("Mod+Z")));
    }
    replaceChildren(notices, nodes);
  }

  function drawWaiting(s) {
    if (s.pendingPasteId && !ui.waitingNotice && !ui.waitingTimer) {
      ui.waitingTimer = win.setTimeout(() => { ui.waitingTimer = 0; if (state().pendingPasteId) { ui.waitingNotice = true; render(); } }, SKELETON_DELAY_MS);
    }
    if (!s.pendingPasteId) {
      win.clearTimeout(ui.waitingTimer);
      ui.waitingTimer = 0;
      ui.waitingNotice = false;
    }
  }

  let hintsKey = "";
  function drawFooter(s) {
    const detailOpen = s.wide || s.expandedId !== null;
    const shown = shortcutHints(s, { detailOpen });
    const key = JSON.stringify(shown);
    if (key !== hintsKey) {
      hintsKey = key;
      updateHintBar(hints, shown, { t, platform });
    }
    overlay.querySelector(".sheet")?.remove();
    if (ui.sheetOpen) {
      overlay.append(h("div", { class: "sheet", attrs: { role: "dialog", "aria-label": t("shortcutMoreTitle") } },
        h("h2", {}, t("shortcutMoreTitle")),
        h("dl", {}, shortcutSheet({ wide: s.wide, platform }).map(([k, key]) => [h("dt", {}, hotkeyCaps(k)), h("dd", {}, t(key))]))));
    }
  }

  function drawCoach(s) {
    overlay.querySelector(".coach")?.remove();
    if (ui.coachPhase !== "paste") return;
    const index = s.items.findIndex((r) => r.id === ui.coachItem);
    const at = index >= 0 ? index : 0;
    const top = layout.tops[at];
    if (top === undefined || top < ui.scrollTop || top > ui.scrollTop + ui.listHeight - ROW_HEIGHT) return;
    const listTop = list.getBoundingClientRect().top;
    overlay.append(h("div", { class: "coach", attrs: { role: "status" }, style: { top: `${listTop + top - ui.scrollTop + ROW_HEIGHT + 4}px` } },
      t(s.accessibilityTrusted === false ? "onbCoachCopy" : "onbCoach")));
  }

  // ---- render loop ----
  let queued = false;
  function render() {
    const s = state();
    panel.classList.toggle("hiding", s.hiding);
    panel.classList.toggle("wide", s.wide);
    setAttr(doc.documentElement, "data-shown", s.visible ? "true" : "false");
    syncClock(s.visible);
    if (s.showCounter !== ui.lastShow) {
      ui.lastShow = s.showCounter;
      panel.classList.remove("appear");
      // The rows drawn stay: the first ones slide in again by losing their animation before the
      // style is brought up to date here and taking it anew after.
      for (const el of listInner.querySelectorAll(".row.slide-in")) el.classList.remove("slide-in");
      void panel.offsetWidth;
      if (!motionReduced(doc, win)) {
        panel.classList.add("appear");
        // The first rows slide in when the list is at its top.
        if (list.scrollTop === 0) {
          ui.slideToken += 1;
          const token = ui.slideToken;
          win.setTimeout(() => { ui.slidDone = token; }, MOTION.layout + MOTION.rowStagger * MOTION.rowStaggerRows);
          for (const { el, index } of rowCache.values()) {
            if (index >= MOTION.rowStaggerRows) continue;
            el.style.animationDelay = `${index * MOTION.rowStagger}ms`;
            el.classList.add("slide-in");
          }
        }
      }
      search.focus({ preventScroll: true });
      if (ui.coachPhase === "paste") {
        const at = s.items.findIndex((r) => r.id === ui.coachItem);
        store.selectIndex(at >= 0 ? at : 0);
      }
    }
    if (ui.editor && (s.items[s.selectedIndex]?.id !== ui.editor.id || !s.visible)) ui.editor = null;
    if (ui.appIgnored && !s.visible) { win.clearTimeout(ui.appIgnored.timer); ui.appIgnored = null; }
    drawHeader(s);
    drawFilters(s);
    drawBanner(s);
    drawSkeleton(s);
    drawList(s);
    drawListEnd(s);
    drawEmpty(s);
    drawPreview(s);
    drawWaiting(s);
    drawNotices(s);
    drawFooter(s);
    drawCoach(s);
    if (ui.filterMenu) drawFilterMenu();
  }
  const schedule = () => {
    if (queued) return;
    queued = true;
    queueMicrotask(() => { queued = false; render(); });
  };
  disposers.push(store.subscribe(schedule));

  // ---- input ----
  listen(search, "input", () => { if (!state().isComposing) store.setQuery(search.value); });
  listen(search, "compositionstart", () => store.setComposing(true));
  listen(search, "compositionend", () => { store.setComposing(false); store.setQuery(search.value); });
  listen(list, "scroll", () => { ui.scrollTop = list.scrollTop; drawList(state()); drawCoach(state()); }, { passive: true });

  const areas = () => [
    [list],
    [...header.querySelectorAll("button:not([hidden]):not([disabled])")].filter((b) => !b.hidden).slice(0, 1)
      .concat([...bannerSlot.querySelectorAll("button"), ...emptySlot.querySelectorAll("button"), ...notices.querySelectorAll("button")]).slice(0, 1),
    [filterBar.querySelector("button.active") ?? filterBar.querySelector("button"), ...chips.querySelectorAll("button")].filter(Boolean).slice(0, 1),
    [root.querySelector(".detail-content")].filter(Boolean),
  ];

  const touched = () => { ui.activityAt = Date.now(); };
  listen(doc, "wheel", touched, { passive: true, capture: true });
  listen(doc, "pointerdown", touched, true);

  function onKeyDown(e) {
    touched();
    if (ui.menu || dialogOpen()) return;
    if (ui.filterMenu) {
      if (e.key === "Escape") { e.preventDefault(); const a = ui.filterMenu.anchor; closeFilterMenu(); a.focus(); return; }
      if (ui.filterMenu.el.contains(doc.activeElement)) {
        if (e.key === "Tab" || e.key === "ArrowDown" || e.key === "ArrowUp") {
          const items = [...ui.filterMenu.el.querySelectorAll("button:not([disabled]), input")];
          const at = items.indexOf(doc.activeElement);
          if (e.key !== "Tab" && doc.activeElement.tagName === "INPUT") return;
          const back = e.shiftKey || e.key === "ArrowUp";
          e.preventDefault();
          items[(at + (back ? -1 : 1) + items.length) % items.length]?.focus();
        }
        return;
      }
    }
    const active = doc.activeElement;
    if (e.key === "F6") {
      e.preventDefault();
      const targets = areas().map((a) => a[0]).filter(Boolean);
      const at = targets.findIndex((el) => el === active || el.contains(active));
      const next = targets[(at + (e.shiftKey ? -1 : 1) + targets.length) % targets.length] ?? list;
      next.focus();
      return;
    }
    const onControl = active && active !== search && active !== list && active !== doc.body && root.contains(active);
    if (onControl) {
      if (e.key === "Escape") { e.preventDefault(); if (ui.sheetOpen) toggleSheet(false); focusList(); return; }
      if (e.key === "Tab") {
        const area = active.closest(".detail, .filter-bar, .filter-chips, .panel-header, .notices, .banner-slot, .empty-slot");
        const items = area ? [...area.querySelectorAll("button:not([disabled]), .detail-content")] : [];
        const at = items.indexOf(active);
        e.preventDefault();
        if (at < 0 || items.length === 0) focusList();
        else items[(at + (e.shiftKey ? -1 : 1) + items.length) % items.length].focus();
        return;
      }
      if (e[mod] && !e.altKey && !e.shiftKey && e.key === ",") { e.preventDefault(); store.openSettings(); return; }
      if (e[mod] && !e.altKey && !e.shiftKey && e.key.toLowerCase() === "z" && state().undo) { e.preventDefault(); store.undoDelete(); focusList(); return; }
      return;
    }
    if (e.key === "Escape" && ui.sheetOpen) { e.preventDefault(); toggleSheet(false); return; }
    const s = state();
    if (e.key === "?" && s.query === "" && !e.ctrlKey && !e.metaKey && !e.altKey && !e.isComposing && !s.isComposing) {
      e.preventDefault();
      toggleSheet();
      return;
    }
    if (e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey)) {
      e.preventDefault();
      const el = listInner.querySelector(".row.selected");
      if (el) { const r = el.getBoundingClientRect(); openRowMenu(s.selectedIndex, r.left + 24, r.bottom); }
      return;
    }
    if (["ArrowDown", "ArrowUp", "PageDown", "PageUp"].includes(e.key) && e.repeat) {
      ui.rapidUntil = Date.now() + RAPID_MS;
      panel.classList.add("rapid");
      win.setTimeout(() => { if (Date.now() >= ui.rapidUntil) panel.classList.remove("rapid"); }, RAPID_MS);
    }
    const lower = typeof e.key === "string" ? e.key.toLowerCase() : "";
    if ((e[mod] && (lower === "p" || lower === "z")) || e.key === "Delete" || (e[mod] && e.key === "Backspace")) {
      ui.localActionAt = Date.now();
    }
    const result = store.handleKeyDown(e, { searchFocused: active === search });
    if (result.handled) e.preventDefault();
    if (result.paste) flash(result.paste);
    if (result.focusSearch) search.focus();
  }
  listen(doc, "keydown", onKeyDown);
  listen(doc, "pointerdown", (e) => {
    if (ui.menu && !ui.menu.contains(e.target)) closeRowMenu();
    if (ui.filterMenu && !ui.filterMenu.el.contains(e.target) && !ui.filterMenu.anchor.contains(e.target)) closeFilterMenu();
  }, true);

  // Clock: every minute while shown (a hidden panel wakes for nothing), at local midnight, on focus
  // and visibility.
  function tick() { ui.now = Date.now(); render(); }
  function syncClock(shown) {
    if (shown && !ui.clock) ui.clock = win.setInterval(tick, CLOCK_MS);
    else if (!shown && ui.clock) { win.clearInterval(ui.clock); ui.clock = 0; }
  }
  disposers.push(() => { win.clearInterval(ui.clock); ui.clock = -1; });
  let midnight = 0;
  const armMidnight = () => {
    const d = new Date();
    const next = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1).getTime() - d.getTime();
    midnight = win.setTimeout(() => { tick(); armMidnight(); }, next + 50);
  };
  armMidnight();
  disposers.push(() => win.clearTimeout(midnight));
  listen(win, "focus", tick);
  listen(win, "blur", () => { store.abandonPendingPaste(); closeRowMenu(); });
  listen(doc, "visibilitychange", () => { if (!doc.hidden) tick(); });

  // Moving the window by its header: no transitions while it moves.
  const still = (ms) => {
    panel.classList.add("resizing");
    win.clearTimeout(ui.resizeTimer);
    ui.resizeTimer = win.setTimeout(() => panel.classList.remove("resizing"), ms);
  };
  listen(header, "pointerdown", () => still(1500));
  listen(header, "pointerup", () => still(60));

  // Layout: the wide layout from 680 px, the list's height for the virtual list.
  const ro = new win.ResizeObserver(() => {
    store.setWide(root.clientWidth >= WIDE_FROM);
    ui.listHeight = list.clientHeight || ASSUMED_LIST_HEIGHT;
    still(180);
    render();
  });
  ro.observe(root);
  ro.observe(list);
  disposers.push(() => ro.disconnect());

  // Settings for the hotkey and the blacklist; the onboarding phase for the coach.
  const readSettings = () => bridge.settings.get().then((v) => { if (v && typeof v === "object") { ui.settings = v; render(); } }, () => {});
  readSettings();
  disposers.push(bridge.on("settings_changed", readSettings));
  disposers.push(bridge.on("onboarding_phase_changed", (p) => { ui.coachPhase = typeof p?.phase === "string" ? p.phase : p; render(); }));
  disposers.push(bridge.on("items_changed", (p) => { const id = p?.insertedId ?? p?.touchedId; if (typeof id === "string") ui.coachItem = id; }));
  bridge.subscriptionsReady().then(() => bridge.getOnboardingPhase()).then((p) => {
    ui.coachPhase = typeof p === "string" ? p : p?.phase ?? null;
    render();
  }, () => {});

  render();
  return {
    render,
    dispose: () => { for (const d of disposers.splice(0)) d(); },
  };
}
