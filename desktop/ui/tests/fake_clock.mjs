// Timers that run only when the test moves the time on, synchronously: promise callbacks wait for
// the test's own flush, so a test can look between a timer firing and the answers it causes.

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
}
