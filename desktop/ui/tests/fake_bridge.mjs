// A bridge over scripted command answers and hand-fired events, for the page tests.
import { DesktopBridge } from "../bridge.js";

/**
 * `handlers` maps a command name to a function of its arguments (its value or a promise) or to a
 * plain value. Unknown commands reject like a build without them. Every call is kept in `calls`.
 */
export function fakeBridge(handlers = {}, options = {}) {
  const calls = [];
  const listeners = new Map();
  const bridge = new DesktopBridge({
    invoke: (name, args) => {
      calls.push({ name, args });
      const h = handlers[name];
      if (h === undefined) return Promise.reject({ code: "internal", message: `${name} is not available in this build` });
      return typeof h === "function" ? h(args) : h;
    },
    listen: async (name, handler) => {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return () => listeners.get(name).delete(handler);
    },
    windowExists: async (label) => label === options.openWindow,
    userAgent: options.userAgent ?? "Mozilla/5.0 (X11; Linux x86_64)",
    navigatorPlatform: options.navigatorPlatform ?? "Linux x86_64",
  });
  const emit = (name, payload) => { for (const fn of [...(listeners.get(name) ?? [])]) fn(payload); };
  const named = (name) => calls.filter((c) => c.name === name);
  const listenerCount = (name) => listeners.get(name)?.size ?? 0;
  return { bridge, calls, emit, named, listenerCount, handlers };
}

/** Lets queued promise callbacks run. */
export async function flush(rounds = 20) {
  for (let i = 0; i < rounds; i += 1) await Promise.resolve();
}
