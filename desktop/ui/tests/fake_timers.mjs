<<<<<<< HEAD
// Timers that run only when the test moves the time on.

/** setTimeout/clearTimeout/setInterval/clearInterval and `now()` over a clock the test advances. */
export function fakeTimers(start = 0) {
  let now = start;
  let seq = 0;
  const due = new Map();
  const timers = {
    now: () => now,
    setTimeout(fn, ms = 0) { const id = ++seq; due.set(id, { at: now + Math.max(0, ms), fn }); return id; },
    clearTimeout(id) { due.delete(id); },
    setInterval(fn, ms) {
      const id = ++seq;
      const tick = () => { due.set(id, { at: now + ms, fn: tick }); fn(); };
      due.set(id, { at: now + ms, fn: tick });
      return id;
    },
    clearInterval(id) { due.delete(id); },
    pending: () => due.size,
    /** Runs every timer due up to now + ms in time order. */
    advance(ms) {
      const end = now + ms;
      for (;;) {
        const next = [...due].filter(([, d]) => d.at <= end).sort((a, b) => a[1].at - b[1].at || a[0] - b[0])[0];
        if (!next) break;
        due.delete(next[0]);
        now = next[1].at;
        next[1].fn();
      }
      now = end;
    },
  };
  return timers;
=======
// Timers that move only when the test says so; promise callbacks run between timer firings.
import { flush } from "./fake_bridge.mjs";

export function fakeTimers() {
  let now = 1_700_000_000_000;
  let seq = 0;
  const pending = new Map();
  return {
    setTimeout: (fn, ms = 0) => { pending.set(++seq, { fn, at: now + Math.max(0, ms) }); return seq; },
    clearTimeout: (id) => { pending.delete(id); },
    now: () => now,
    pendingCount: () => pending.size,
    async advance(ms) {
      const end = now + ms;
      await flush();
      for (;;) {
        let next = null;
        for (const [id, t] of pending) if (t.at <= end && (next === null || t.at < next[1].at)) next = [id, t];
        if (!next) break;
        pending.delete(next[0]);
        now = next[1].at;
        next[1].fn();
        await flush();
      }
      now = end;
      await flush();
    },
  };
>>>>>>> h-panelpage
}
