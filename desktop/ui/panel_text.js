// The panel's texts chosen from its state (notices, media states, row titles, times, filter
// chips, shortcut hints) and the edit-and-paste tools. Pure functions of their arguments, so the
// same rules are checked under Node without a page.
import { formatBytes, FILE_SYNC_LIMITS_MB, localMidnight } from "./shared.js";

const MIB = 1024 * 1024;

// ---------------------------------------------------------------------------------------------
// Notices

const SAVE_KEYS = {
  ok: "saveOk", missing: "saveErrMissing", no_folder: "saveErrNoFolder", denied: "saveErrDenied",
  disk_full: "saveErrDiskFull", unsupported: "saveErrUnsupported", partial: "saveErrPartial",
};

function downloadKey(code, file, lan) {
  switch (code) {
    case "left": return "downloadPasteLeft";
    case "timeout": return "downloadErrTimeout";
    case "network": return lan ? "mediaPeersOffline" : file ? "fileDownloadErrNetwork" : "downloadErrNetwork";
    case "unavailable":
      if (lan) return file ? "fileDownloadErrUnavailablePeers" : "downloadErrUnavailablePeers";
      return file ? "fileDownloadErrUnavailable" : "downloadErrUnavailable";
    case "integrity": return file ? "fileDownloadErrIntegrity" : "downloadErrIntegrity";
    case "disk_space": return "downloadErrDiskSpace";
    case "in_progress": return file ? "fileDownloadErrInProgress" : "downloadErrInProgress";
    case "not_logged_in":
    case "unauthorized": return file ? "fileDownloadErrAuth" : "downloadErrAuth";
    default: return file ? "fileDownloadErrOther" : "downloadErrOther";
  }
}

function failureText(error, t) {
  switch (error.kind) {
    case "item_missing": return t("toastItemMissing");
    case "media_missing": return t("pasteMediaMissing");
    case "file_missing": {
      const names = Array.isArray(error.names) ? error.names : [];
      const count = Math.max(1, typeof error.count === "number" ? error.count : names.length);
      const name = names[0] ?? "";
      return count === 1 ? t("fileMissingSingle", { name })
        : t("fileMissingMultiple", { name, count, more: count - 1 });
    }
    case "plain_unsupported": return t("imagePlainDisabledHint");
    case "busy": return t("pasteBusy");
    // The history cannot read the item: asking to try again would not help.
    case "payload_unreadable": return t("pasteItemUnreadable");
    case "internal": return t("toastPasteFailed");
    default: return null;
  }
}

/** The text of a notice, chosen in order from its save code, download code, failure, status. */
export function noticeText(toast, { t, lan = false }) {
  if (!toast) return "";
  if (typeof toast.save === "string") return t(SAVE_KEYS[toast.save] ?? "saveErrFailed");
  if (typeof toast.download === "string") return t(downloadKey(toast.download, toast.file === true, lan));
  if (toast.error && typeof toast.error === "object") {
    const text = failureText(toast.error, t);
    if (text !== null) return text;
  }
  if (toast.status === "failed") return t("toastPasteFailed");
  const m = String(toast.message ?? "").toLowerCase();
  if (m.includes("accessibility") || m.includes("axisprocesstrusted")) return t("pasteCopiedOnlyAccessibility");
  if (m.includes("secure event input") || m.includes("secure_input")) return t("pasteCopiedOnlySecureInput");
  if (m.includes("uipi") || m.includes("elevated")) return t("pasteCopiedOnlyElevated");
  if (m.includes("closed or invalid") || m.includes("window_closed")) return t("pasteCopiedOnlyWindowClosed");
  return t("pasteCopiedOnly");
}

// ---------------------------------------------------------------------------------------------
// Media states

const REJECT_ROW = {
  too_large: "fileRejectTooLarge", filtered: "fileRejectFiltered", too_many: "fileRejectTooMany",
  unsupported: "fileRejectUnsupported", changing: "fileRejectChanging", missing: "fileRejectMissing",
};

const percentOf = (done, total) => Math.min(100, Math.floor((done / total) * 100));

/** The row's media state text, or null when there is nothing to say. */
export function mediaRowText(state, { file, lan, t }) {
  switch (state?.state) {
    case "thumbnailOnly": return t(!file ? "mediaThumbOnly" : lan ? "fileOnPeers" : "fileCloudOnly");
    case "downloading":
      return state.bytesTotal > 0 ? t("mediaDownloadingPercent", { percent: percentOf(state.bytesDone, state.bytesTotal) })
        : t("mediaDownloading");
    case "failed":
      if (lan && state.reason === "peers_offline") return t("fileOnPeers");
      if (!lan && state.reason === "cloud_expired") return t("mediaCloudExpired");
      return t(file ? "fileFailedRow" : "mediaRetryRow");
    case "uploading":
      return state.blocksTotal > 1 ? t("fileUploadingPercent", { percent: percentOf(state.blocksDone, state.blocksTotal) })
        : t("fileUploading");
    case "quotaFull": return t("fileQuotaFull");
    case "fileRejected": return t(REJECT_ROW[state.reason] ?? "fileRejectServer");
    default: return null;
  }
}

function overLimitText(state, t) {
  const limit = state.limitBytes;
  let text;
  if (typeof limit !== "number" || limit <= 0) text = t("fileDetailOverServerUnknown");
  else if (limit % MIB === 0 && FILE_SYNC_LIMITS_MB.includes(limit / MIB)) text = t("fileDetailOverLimit", { limit: `${limit / MIB} MB` });
  else text = t("fileDetailOverServer", { limit: limit >= MIB ? `${Math.floor(limit / MIB)} MB` : formatBytes(limit) });
  if (typeof limit === "number" && limit > 0 && typeof state.observedBytes === "number" && state.observedBytes > limit) {
    return t("fileDetailObserved", { size: formatBytes(state.observedBytes), reason: text });
  }
  return text;
}

/** The detail's media state text, or null. */
export function mediaDetailText(state, { file, lan, t }) {
  switch (state?.state) {
    case "thumbnailOnly": return t(!file ? "mediaThumbOnlyDetail" : lan ? "fileOnPeersDetail" : "fileCloudOnlyDetail");
    case "failed":
      if (lan && state.reason === "peers_offline") return t("mediaPeersOffline");
      if (!lan && state.reason === "cloud_expired") return t("mediaCloudExpired");
      return t("mediaFailed");
    case "quotaFull": return t("fileQuotaFullDetail");
    case "fileRejected":
      switch (state.reason) {
        case "too_large": return overLimitText(state, t);
        case "filtered":
          if (state.mode === "include") return t("fileDetailNotIncluded");
          return t("fileDetailExcluded", { suffix: state.suffix ? `.${state.suffix}` : t("fileDetailNoSuffix") });
        case "too_many": return t("fileDetailTooMany");
        case "unsupported": return t("fileDetailUnsupported");
        case "changing": return t("fileDetailChanging");
        default: return t("fileDetailServer");
      }
    default: return mediaRowText(state, { file, lan, t });
  }
}

// ---------------------------------------------------------------------------------------------
// Rows

export function rowTitle(row, t) {
  if (row.kind === "image") {
    return row.width > 0 && row.height > 0 ? t("imageRowLabel", { width: row.width, height: row.height }) : t("imageRowNoSize");
  }
  if (row.kind === "file") {
    const count = typeof row.fileCount === "number" ? row.fileCount : 1;
    const name = row.firstName ?? row.preview ?? "";
    return count > 1 ? t("fileRowMultiple", { name, count, more: count - 1 }) : t("fileRowSingle", { name });
  }
  return row.preview ?? "";
}

/** The lead tile's extension text of a file row, or null for an icon. */
export function fileExtension(row) {
  if (row.kind !== "file" || row.firstIsDir) return null;
  const name = String(row.firstName ?? "");
  const dot = name.lastIndexOf(".");
  if (dot <= 0 || dot === name.length - 1) return null;
  const ext = name.slice(dot + 1);
  if (/[\s/\\]/.test(ext) || ext.length > 4) return null;
  return ext.toUpperCase();
}

/** A link preview that is one URL: [before, host, after] with the host to emphasise. */
export function splitLink(preview) {
  const text = String(preview ?? "");
  if (/\s/.test(text)) return null;
  const m = /^([a-z][a-z0-9+.-]*:\/\/)([^/?#]*)(.*)$/i.exec(text);
  if (!m || m[2] === "") return null;
  const at = m[2].lastIndexOf("@");
  const user = at >= 0 ? m[2].slice(0, at + 1) : "";
  return [m[1] + user, m[2].slice(at + 1), m[3]];
}

export function rowSize(row) {
  if (row.kind === "image") return formatBytes(row.byteSize);
  if (row.kind === "file" && typeof row.byteSize === "number") {
    const s = formatBytes(row.byteSize);
    return s && row.byteSizePartial ? `≥ ${s}` : s;
  }
  return "";
}

/**
 * A text item's detail: its first `limit` characters (code points, so a surrogate pair is never
 * split) and the total the banner tells, the larger of the text's own count and the item's
 * `charCount` (the history counts the whole text; a text not yet loaded is only its preview).
 * One pass over the text without copying it, as the detail is drawn again on every change.
 */
export function previewCut(text, charCount, limit) {
  const n = text.length;
  let chars = 0;
  let end = n;
  for (let i = 0; i < n; i += 1) {
    const c = text.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < n) {
      const d = text.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) i += 1;
    }
    chars += 1;
    if (chars === limit) end = i + 1;
  }
  const total = Math.max(chars, typeof charCount === "number" ? charCount : 0);
  return { shown: chars > limit ? text.slice(0, end) : text, total, cut: total > limit };
}

const sameDay = (a, b) => localMidnight(a) === localMidnight(b);

/** A row's time: "just now", minutes within the hour of today, else the time of day. */
export function rowTime(ms, nowMs, { t, locale }) {
  const diff = nowMs - ms;
  if (sameDay(ms, nowMs) && diff < 3_600_000) {
    if (diff < 60_000) return t("justNow");
    return t("minutesAgo", { n: Math.floor(diff / 60_000) });
  }
  return timeOfDay(ms, locale);
}

// Intl formatters are costly to build; the list draws many times a second while scrolling.
const formatters = new Map();
function formatter(locale, options) {
  const key = `${locale}|${JSON.stringify(options)}`;
  let f = formatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(locale, options);
    formatters.set(key, f);
  }
  return f;
}

export function timeOfDay(ms, locale) {
  const d = new Date(ms);
  if (locale !== "en") return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
  return formatter("en", { hour: "numeric", minute: "2-digit" }).format(d);
}

/** The day header of a local day. */
export function dayLabel(ms, nowMs, { t, locale }) {
  const today = localMidnight(nowMs);
  const day = localMidnight(ms);
  if (day === today) return t("dayToday");
  if (day === localMidnight(nowMs, 1)) return t("dayYesterday");
  const d = new Date(ms);
  const thisYear = d.getFullYear() === new Date(nowMs).getFullYear();
  if (locale !== "en") {
    const date = formatter("zh-CN", thisYear ? { month: "long", day: "numeric" } : { year: "numeric", month: "long", day: "numeric" }).format(d);
    return `${date} · ${formatter("zh-CN", { weekday: "long" }).format(d)}`;
  }
  return formatter("en", thisYear ? { weekday: "short", month: "short", day: "numeric" }
    : { weekday: "short", month: "short", day: "numeric", year: "numeric" }).format(d);
}

// ---------------------------------------------------------------------------------------------
// Time filters

export function presetFilter(preset, nowMs) {
  const back = { today: 0, "7d": 6, "30d": 29 }[preset];
  return back === undefined ? null : { preset, sinceMs: localMidnight(nowMs, back) };
}

const DATE = /^(\d{4})-(\d{2})-(\d{2})$/;
const parseDate = (text) => {
  const m = DATE.exec(String(text ?? "").trim());
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return Number.isNaN(d.getTime()) ? null : d.getTime();
};
const nextDay = (ms) => { const d = new Date(ms); return new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1).getTime(); };
const prevDay = (ms) => { const d = new Date(ms); return new Date(d.getFullYear(), d.getMonth(), d.getDate() - 1).getTime(); };

/** A custom range from two dates "yyyy-mm-dd"; null unless at least one is given. */
export function customFilter(fromText, toText) {
  let from = parseDate(fromText);
  let to = parseDate(toText);
  if (from === null && to === null) return null;
  if (from !== null && to !== null && from > to) [from, to] = [to, from];
  const f = { preset: "custom" };
  if (from !== null) f.sinceMs = from;
  if (to !== null) f.untilMs = nextDay(to);
  return f;
}

export function isoDate(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

export function timeChipText(time, t) {
  if (time.preset === "today") return t("filterToday");
  if (time.preset === "7d") return t("filterLast7");
  if (time.preset === "30d") return t("filterLast30");
  const from = typeof time.sinceMs === "number" ? isoDate(time.sinceMs) : null;
  const to = typeof time.untilMs === "number" ? isoDate(prevDay(time.untilMs)) : null;
  if (from && to) return from === to ? from : t("filterRange", { from, to });
  if (from) return t("filterSince", { from });
  return t("filterUntil", { to: to ?? "" });
}

// ---------------------------------------------------------------------------------------------
// Edit-and-paste tools

const TRACKING = new Set(["fbclid", "gclid", "gclsrc", "dclid", "gbraid", "wbraid", "msclkid", "yclid", "twclid",
  "ttclid", "li_fat_id", "igshid", "mc_cid", "mc_eid", "_hsenc", "_hsmi", "mkt_tok", "vero_id", "oly_anon_id",
  "oly_enc_id", "rb_clickid", "s_cid"]);
const URL_RE = /https?:\/\/[^\s"'`<>“”‘’]+/gi;
const TRAILING = /[.,;:!?)\]}"'”’»。，；：！？）】」』]+$/u;

function paramName(param) {
  const raw = param.split("=")[0].replace(/\+/g, " ");
  try { return decodeURIComponent(raw).toLowerCase(); } catch { return raw.toLowerCase(); }
}

const isTracking = (param) => {
  const name = paramName(param);
  return name.startsWith("utm_") || TRACKING.has(name);
};

function cleanUrl(url) {
  const tail = TRAILING.exec(url)?.[0] ?? "";
  const address = url.slice(0, url.length - tail.length);
  const q = address.indexOf("?");
  if (q < 0) return url;
  const hash = address.indexOf("#", q);
  const query = address.slice(q + 1, hash < 0 ? undefined : hash);
  const fragment = hash < 0 ? "" : address.slice(hash);
  const params = query.split("&");
  const kept = params.filter((p) => !isTracking(p));
  if (kept.length === params.length) return url;
  const rest = kept.filter((p) => p !== "");
  return address.slice(0, q) + (rest.length ? `?${rest.join("&")}` : "") + fragment + tail;
}

export const removeTracking = (text) => String(text).replace(URL_RE, cleanUrl);

export function trimText(text) {
  return String(text).split(/\r\n|\n|\r/).map((l) => l.replace(/\s+$/u, "")).filter((l) => l.trim() !== "")
    .join("\n").trim();
}

// ---------------------------------------------------------------------------------------------
// Shortcut bar

/** The hints of the shortcut bar: [hotkey text, text key] pairs, first matching context wins. */
export function shortcutHints(s, { detailOpen }) {
  if (s.items.length === 0) return [["Escape", s.query ? "shortcutClearSearch" : "shortcutClose"]];
  if (s.query && !s.isComposing) return [["↑↓", "shortcutMove"], ["Enter", "shortcutPaste"], ["Escape", "shortcutClearSearch"]];
  if (s.undo) return [["Enter", "shortcutPaste"], ["Mod+Z", "shortcutUndo"], ["Escape", "shortcutClose"]];
  if (s.wide) return [["Enter", "shortcutPaste"], ["Shift+Enter", "shortcutPlain"], ["Escape", "shortcutClose"]];
  return [["Enter", "shortcutPaste"], ["Space", detailOpen ? "shortcutCollapse" : "shortcutExpand"], ["Escape", "shortcutClose"]];
}

export function shortcutSheet({ wide, platform }) {
  return [
    ["↑↓", "shortcutMove"], ["Enter", "shortcutPaste"], ["Shift+Enter", "shortcutPlain"],
    ["Alt+1-9", "shortcutQuick"],
    ...(wide ? [] : [["Space", "shortcutExpand"], ["→ ←", "shortcutCollapse"]]),
    ["Mod+P", "shortcutPin"], ["Tab", "shortcutCategory"], ["Mod+Shift+P", "shortcutScope"],
    ["F6", "shortcutSwitchArea"], [platform === "mac" ? "Mod+Backspace" : "Delete", "shortcutDelete"],
    ["Mod+Z", "shortcutUndo"], ["Mod+,", "shortcutSettings"], ["Escape", "shortcutClose"],
  ];
}
