// The pages' one door to the native side, and the only page code that knows it runs in WebKit.
//
// Calls go to the "zorvane" script message handler as one JSON text; the native side always
// answers {"ok": value} or {"err": value}, once, and this module unwraps it, so a command's
// failure value reaches the caller as the rejection value exactly as the command wrote it.
// Events arrive through window.__zorvaneShellDeliver(name, payloadJson), called by the native
// side with its arguments passed as data; the native side delivers to a page only the events
// meant for its window, so both listening scopes receive every event delivered here.

const channel = () => globalThis.webkit?.messageHandlers?.zorvane;

const NO_SHELL = "the native shell is not available";

function post(message) {
  const handler = channel();
  if (!handler) return Promise.reject(NO_SHELL);
  let text;
  try {
    text = JSON.stringify(message);
  } catch (e) {
    return Promise.reject(String(e));
  }
  return handler.postMessage(text).then(
    (reply) => {
      if (reply !== null && typeof reply === "object") {
        if (Object.prototype.hasOwnProperty.call(reply, "ok")) return reply.ok;
        if (Object.prototype.hasOwnProperty.call(reply, "err")) throw reply.err;
      }
      throw "the native shell sent a malformed reply";
    },
    // WebKit itself rejects with a text only (for instance when the page goes away).
    (error) => { throw typeof error === "string" ? error : String(error?.message ?? error); },
  );
}

/** Sends one command; resolves its value or rejects with its failure value. */
export function invoke(name, args = {}) {
  return post({ kind: "invoke", name, args });
}

const listeners = new Map();

/**
 * Calls handler(payload) for every event of that name delivered to this page.
 * scope is "window" (events sent to this window) or "app" (events sent to every window); the
 * native side sends a page only what is meant for it, so both see every delivered event.
 * Resolves a function that removes the listener.
 */
export function listen(name, handler, { scope = "app" } = {}) {
  if (typeof name !== "string" || typeof handler !== "function") {
    return Promise.reject("listen needs an event name and a function");
  }
  if (scope !== "app" && scope !== "window") return Promise.reject(`unknown listening scope ${scope}`);
  const entry = { handler };
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(entry);
  return Promise.resolve(() => { set.delete(entry); });
}

/** Whether a window with that label is open. */
export function windowExists(label) {
  return post({ kind: "window_exists", label });
}

/** "panel", "settings" or "onboarding": the label the native side gave this page's window. */
export function windowLabel() {
  const label = globalThis.__ZORVANE_WINDOW__;
  if (typeof label === "string") return label;
  const file = globalThis.location?.pathname?.split("/").pop() ?? "";
  return file.replace(/\.html$/, "");
}

// Called by the native side only.
function deliver(name, payloadJson) {
  const set = listeners.get(name);
  if (!set || set.size === 0) return;
  let payload;
  try {
    payload = JSON.parse(payloadJson);
  } catch {
    console.warn(`dropped event ${name}: its payload is not JSON`);
    return;
  }
  for (const { handler } of [...set]) {
    try {
      handler(payload);
    } catch (e) {
      console.error(`listener of ${name} failed`, e);
    }
  }
}

Object.defineProperty(globalThis, "__zorvaneShellDeliver", { value: deliver, writable: false, configurable: false });
