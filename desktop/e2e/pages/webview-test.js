// The page side of the page bridge test: every step's outcome goes into
// window.__zorvaneTestReport, which the test program reads.
import { invoke, listen, windowExists, windowLabel } from "./shell.js";

const report = {
  label: windowLabel(),
  locale: window.__ZORVANE_LOCALE__ ?? null,
  lang: document.documentElement.lang,
  inlineRan: window.__inlineRan === true,
  calls: {},
  events: [],
  listening: false,
  done: false,
};
window.__zorvaneTestReport = report;
const show = () => { document.getElementById("report").textContent = JSON.stringify(report, null, 1); };
const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err }));

await listen("items_changed", (payload) => { report.events.push(payload); show(); });
report.listening = true;

report.calls.version = await settle(invoke("app_version"));
report.calls.locale = await settle(invoke("get_locale"));
report.calls.phase = await settle(invoke("set_onboarding_phase", { phase: "summon" }));
report.calls.unknown = await settle(invoke("Get_locale"));
report.calls.refused = await settle(invoke("schedule_delete", { ids: ["a"], delayMs: -1 }));
report.calls.huge = await settle(invoke("schedule_delete", { ids: ["x".repeat(3 << 20)], delayMs: 1 }));
report.exists = { panel: await windowExists("panel"), onboarding: await windowExists("onboarding") };

const id = new URLSearchParams(location.search).get("image");
report.image = await new Promise((resolve) => {
  const img = new Image();
  img.onload = () => resolve({ loaded: true, width: img.naturalWidth });
  img.onerror = () => resolve({ loaded: false });
  img.src = `zorvane-media://localhost/thumb_${id}`;
  document.getElementById("images").append(img);
});
report.opened = window.open("https://example.invalid/") !== null;
report.done = true;
show();
// Leaving the app origin must do nothing: the test finds this page still here afterwards.
setTimeout(() => { location.href = "https://example.invalid/away"; report.navigationTried = true; }, 0);
