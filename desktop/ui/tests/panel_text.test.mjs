import { test } from "node:test";
import assert from "node:assert/strict";
import {
  noticeText, mediaRowText, mediaDetailText, removeTracking, trimText, customFilter, presetFilter, timeChipText,
  rowTitle, fileExtension, splitLink, rowSize, shortcutHints, previewCut,
} from "../panel_text.js";
import { translator } from "../i18n.js";

// Shows the key and its values, so the tests check the choice of text, not the wording.
const t = (k, v) => (v ? `${k}${JSON.stringify(v)}` : k);

test("notice texts follow their selection order", () => {
  const cases = [
    [{ status: "failed", save: "ok", download: "network" }, {}, "saveOk"],
    [{ status: "failed", save: "weird" }, {}, "saveErrFailed"],
    [{ status: "failed", download: "network", error: { kind: "busy" } }, {}, "downloadErrNetwork"],
    [{ status: "failed", download: "network", file: true }, {}, "fileDownloadErrNetwork"],
    [{ status: "failed", download: "network" }, { lan: true }, "mediaPeersOffline"],
    [{ status: "failed", download: "unavailable", file: true }, { lan: true }, "fileDownloadErrUnavailablePeers"],
    [{ status: "failed", download: "unauthorized" }, {}, "downloadErrAuth"],
    [{ status: "failed", download: "zzz", file: true }, {}, "fileDownloadErrOther"],
    [{ status: "failed", error: { kind: "file_missing", names: ["a", "b"] } }, {}, 'fileMissingMultiple{"name":"a","count":2,"more":1}'],
    [{ status: "failed", error: { kind: "file_missing", names: [] } }, {}, 'fileMissingSingle{"name":""}'],
    // An item the history cannot read: trying again cannot help, so the notice does not ask to.
    [{ status: "failed", error: { kind: "payload_unreadable", message: "database error: x" } }, {}, "pasteItemUnreadable"],
    [{ status: "failed", error: { kind: "internal", message: "x" } }, {}, "toastPasteFailed"],
    [{ status: "failed", error: { kind: "cancelled" } }, {}, "toastPasteFailed"],
    [{ status: "copied_only", error: { kind: "cancelled" }, message: "Target is ELEVATED" }, {}, "pasteCopiedOnlyElevated"],
    [{ status: "copied_only", message: "window_closed" }, {}, "pasteCopiedOnlyWindowClosed"],
    [{ status: "copied_only", message: "XTest missing" }, {}, "pasteCopiedOnly"],
  ];
  for (const [toast, ctx, want] of cases) assert.equal(noticeText(toast, { t, ...ctx }), want, JSON.stringify(toast));
});

test("media state texts", () => {
  const cases = [
    [{ state: "thumbnailOnly" }, { file: true, lan: true }, "fileOnPeers", "fileOnPeersDetail"],
    [{ state: "downloading", bytesDone: 50, bytesTotal: 40 }, {}, 'mediaDownloadingPercent{"percent":100}', null],
    [{ state: "downloading", bytesDone: 0, bytesTotal: 0 }, {}, "mediaDownloading", null],
    [{ state: "failed", reason: "cloud_expired" }, {}, "mediaCloudExpired", "mediaCloudExpired"],
    [{ state: "failed", reason: "cloud_expired" }, { lan: true, file: true }, "fileFailedRow", "mediaFailed"],
    [{ state: "uploading", blocksDone: 1, blocksTotal: 3 }, {}, 'fileUploadingPercent{"percent":33}', null],
    [{ state: "uploading", blocksDone: 0, blocksTotal: null }, {}, "fileUploading", null],
    [{ state: "fileRejected", reason: "too_large", limitBytes: 25 * 1048576 }, {}, "fileRejectTooLarge", 'fileDetailOverLimit{"limit":"25 MB"}'],
    [{ state: "fileRejected", reason: "too_large", limitBytes: 3 * 1048576, observedBytes: 5 * 1048576 }, {}, "fileRejectTooLarge",
      'fileDetailObserved{"size":"5 MB","reason":"fileDetailOverServer{\\"limit\\":\\"3 MB\\"}"}'],
    [{ state: "fileRejected", reason: "too_large", limitBytes: 0 }, {}, "fileRejectTooLarge", "fileDetailOverServerUnknown"],
    [{ state: "fileRejected", reason: "filtered", mode: "exclude", suffix: "" }, {}, "fileRejectFiltered",
      'fileDetailExcluded{"suffix":"fileDetailNoSuffix"}'],
    [{ state: "fileRejected", reason: "server_rejected" }, {}, "fileRejectServer", "fileDetailServer"],
  ];
  for (const [state, ctx, row, detail] of cases) {
    assert.equal(mediaRowText(state, { t, ...ctx }), row, JSON.stringify(state));
    if (detail) assert.equal(mediaDetailText(state, { t, ...ctx }), detail, JSON.stringify(state));
  }
});

test("remove tracking", () => {
  const cases = [
    ["see https://a.example/p?utm_source=x.", "see https://a.example/p."],
    ["https://a.example/p?id=1&fbclid=z&b=2#top", "https://a.example/p?id=1&b=2#top"],
    ["https://a.example/p?id=1&x=2.", "https://a.example/p?id=1&x=2."],
    ["“https://a.example/?UTM%5FMedium=1&q=a+b”", "“https://a.example/?q=a+b”"],
    ["(https://a.example/?gclid=1)。", "(https://a.example/)。"],
    ["ftp://a.example/?utm_source=1", "ftp://a.example/?utm_source=1"],
    ["https://a.example/?a=1&&utm_x=2", "https://a.example/?a=1"],
  ];
  for (const [input, want] of cases) assert.equal(removeTracking(input), want, input);
});

test("trim drops blank lines and trailing blanks", () => {
  assert.equal(trimText("  a  \r\n\r\n b\t\n   \rc "), "a\n b\nc");
});

test("time filters and their chips", () => {
  const now = new Date(2026, 2, 10, 15, 30).getTime();
  assert.equal(presetFilter("7d", now).sinceMs, new Date(2026, 2, 4).getTime());
  const swapped = customFilter("2026-03-09", "2026-03-01");
  assert.deepEqual(swapped, { preset: "custom", sinceMs: new Date(2026, 2, 1).getTime(), untilMs: new Date(2026, 2, 10).getTime() });
  assert.equal(customFilter("", "nope"), null);
  const cases = [
    [customFilter("2026-03-05", "2026-03-05"), "2026-03-05"],
    [swapped, 'filterRange{"from":"2026-03-01","to":"2026-03-09"}'],
    [customFilter("2026-03-05", ""), 'filterSince{"from":"2026-03-05"}'],
    [customFilter("", "2026-03-05"), 'filterUntil{"to":"2026-03-05"}'],
    [presetFilter("today", now), "filterToday"],
  ];
  for (const [time, want] of cases) assert.equal(timeChipText(time, t), want);
});

test("row titles, tiles, links and sizes", () => {
  const en = translator("en");
  const zh = translator("zh-CN");
  const files = { kind: "file", fileCount: 3, firstName: "report.pdf", preview: "report.pdf" };
  assert.equal(rowTitle(files, en), "report.pdf and 2 more");
  assert.match(rowTitle(files, zh), /3/);
  assert.equal(rowTitle({ kind: "image", width: 0, height: 5 }, t), "imageRowNoSize");
  assert.equal(fileExtension(files), "PDF");
  assert.equal(fileExtension({ kind: "file", firstName: "archive.backup" }), null);
  assert.equal(fileExtension({ kind: "file", firstName: "my file.a b" }), null);
  assert.equal(fileExtension({ kind: "file", firstName: "src", firstIsDir: true }), null);
  assert.deepEqual(splitLink("https://me@host.example/a?b"), ["https://me@", "host.example", "/a?b"]);
  assert.equal(splitLink("https://a.example/ b"), null);
  assert.equal(rowSize({ kind: "file", byteSize: 2048, byteSizePartial: true }), "≥ 2 KB");
  assert.equal(rowSize({ kind: "file" }), "");
  const base = { items: [1], query: "", isComposing: false, undo: null, wide: false };
  assert.deepEqual(shortcutHints({ ...base, items: [], query: "x" }, {}), [["Escape", "shortcutClearSearch"]]);
  assert.equal(shortcutHints({ ...base, undo: {} }, {})[1][1], "shortcutUndo");
  assert.equal(shortcutHints(base, { detailOpen: true })[1][1], "shortcutCollapse");
});

test("the detail's text is cut by characters and never inside a surrogate pair", () => {
  const cases = [
    // name, text, the item's character count, limit, shown, total, cut
    ["thirty thousand emoji are shown whole", "😀".repeat(30_000), 30_000, 50_000, "😀".repeat(30_000), 30_000, false],
    ["sixty thousand emoji show their first 50,000", "😀".repeat(60_000), 60_000, 50_000, "😀".repeat(50_000), 60_000, true],
    ["a pair at the cut stays whole", "a😀b", 3, 2, "a😀", 3, true],
    ["a text of exactly the limit is not cut", "ab😀", 3, 3, "ab😀", 3, false],
    ["the item's count beyond the text loaded is told", "abc", 9, 5, "abc", 9, true],
    ["a text longer than the item's count is counted itself", "abcdef", 2, 5, "abcde", 6, true],
    ["without a count the text's own", "a😀", undefined, 5, "a😀", 2, false],
    ["a lone surrogate is one character", "\ud800ab", 3, 2, "\ud800a", 3, true],
  ];
  for (const [name, text, count, limit, shown, total, cut] of cases) {
    assert.deepEqual(previewCut(text, count, limit), { shown, total, cut }, name);
  }
});
