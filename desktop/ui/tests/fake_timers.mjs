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
}
