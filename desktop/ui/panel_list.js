// Geometry of the history list: where each row and day header sits, which rows to draw, how far
// to scroll to show the selection. Pure, so it is checked under Node.
import { localMidnight } from "./shared.js";

export const ROW_HEIGHT = 44;
export const HEADER_HEIGHT = 30;
export const OVERSCAN_ROWS = 6;
export const ASSUMED_LIST_HEIGHT = 560;
export const WIDE_FROM = 680;
export const ASSUMED_WIDTH = 440;
export const LOAD_MORE_ROWS = 12;
export const LOAD_MORE_NEAR_END = 20;

/**
 * @param {Array<{id: string, lastUsedAt: number}>} items
 * @param {{ headers: boolean, expandedIndex: number, detailHeight: number }} options
 * @returns {{ tops: number[], headers: Array<{ top: number, index: number, day: number }>, height: number }}
 */
export function listLayout(items, { headers = true, expandedIndex = -1, detailHeight = 0 } = {}) {
  const tops = new Array(items.length);
  const heads = [];
  let y = 0;
  let lastDay = null;
  for (let i = 0; i < items.length; i += 1) {
    if (headers) {
      const day = localMidnight(items[i].lastUsedAt);
      if (day !== lastDay) {
        heads.push({ top: y, index: i, day });
        y += HEADER_HEIGHT;
        lastDay = day;
      }
    }
    tops[i] = y;
    y += ROW_HEIGHT;
    if (i === expandedIndex) y += detailHeight;
  }
  return { tops, headers: heads, height: y };
}

/** Indexes of the rows to draw: those in view, 6 rows either side, and the selected one. */
export function visibleRange(layout, scrollTop, viewportHeight, selectedIndex = -1) {
  const { tops } = layout;
  if (tops.length === 0) return [];
  const from = scrollTop - OVERSCAN_ROWS * ROW_HEIGHT;
  const to = scrollTop + viewportHeight + OVERSCAN_ROWS * ROW_HEIGHT;
  let lo = 0;
  let hi = tops.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (tops[mid] + ROW_HEIGHT <= from) lo = mid + 1;
    else hi = mid;
  }
  const out = [];
  for (let i = lo; i < tops.length && tops[i] < to; i += 1) out.push(i);
  if (selectedIndex >= 0 && selectedIndex < tops.length && !out.includes(selectedIndex)) out.push(selectedIndex);
  return out;
}

/** The scroll position that shows the selected row (and its open detail) under the pinned header. */
export function scrollToShow(layout, index, scrollTop, viewportHeight, { extra = 0, headers = true } = {}) {
  const top = layout.tops[index];
  if (top === undefined) return scrollTop;
  const pinned = headers && layout.headers.length > 0 ? HEADER_HEIGHT : 0;
  const bottom = top + ROW_HEIGHT + extra;
  if (top - pinned < scrollTop) return Math.max(0, top - pinned);
  if (bottom > scrollTop + viewportHeight) return Math.max(0, Math.min(top - pinned, bottom - viewportHeight));
  return scrollTop;
}

/** The day header pinned at the top and how far the next one pushes it up. */
export function pinnedHeader(layout, scrollTop) {
  const { headers } = layout;
  let current = null;
  let next = null;
  for (const h of headers) {
    if (h.top <= scrollTop) current = h;
    else { next = h; break; }
  }
  if (!current) return null;
  const push = next ? Math.min(0, next.top - scrollTop - HEADER_HEIGHT) : 0;
  return { header: current, offset: push };
}

export function shouldLoadMore(layout, scrollTop, viewportHeight, lastDrawnIndex, count) {
  const remaining = layout.height - (scrollTop + viewportHeight);
  return remaining < LOAD_MORE_ROWS * ROW_HEIGHT || lastDrawnIndex >= count - LOAD_MORE_NEAR_END;
}

/**
 * How a list changed when it changed by one row only: an insert, a removal (with the row's old
 * index) or a move; null for anything else, no change included.
 */
export function singleChange(before, after) {
  if (after.length === before.length + 1) {
    const i = firstDifference(before, after);
    return after.slice(i + 1).every((id, k) => id === before[i + k]) ? { type: "insert", id: after[i] } : null;
  }
  if (before.length === after.length + 1) {
    const i = firstDifference(after, before);
    return before.slice(i + 1).every((id, k) => id === after[i + k]) ? { type: "remove", id: before[i], index: i } : null;
  }
  if (before.length !== after.length || before.length === 0) return null;
  const i = firstDifference(before, after);
  if (i === before.length) return null;
  // One row moved: taking it out of both lists leaves them equal.
  for (const id of [after[i], before[i]]) {
    const a = before.filter((x) => x !== id);
    const b = after.filter((x) => x !== id);
    if (a.length === before.length - 1 && a.every((x, k) => x === b[k])) return { type: "move", id };
  }
  return null;
}

function firstDifference(shorter, longer) {
  let i = 0;
  while (i < shorter.length && shorter[i] === longer[i]) i += 1;
  return i;
}
