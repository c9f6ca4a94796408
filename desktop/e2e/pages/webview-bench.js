// The page side of the page bridge benchmark: get_locale round trips, then the thumbnails of the
// listed items loaded at once; the figures go into window.__zorvaneTestReport.
import { invoke } from "./shell.js";

// The page's clock is coarse (about 1 ms), so round trips are timed in batches of ten.
const BATCHES = 100;
const BATCH = 10;
const WARM_UP = 50;
const ids = (new URLSearchParams(location.search).get("ids") ?? "").split(",").filter(Boolean);

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

for (let i = 0; i < WARM_UP; i++) await invoke("get_locale");
const times = [];
for (let b = 0; b < BATCHES; b++) {
  const t0 = performance.now();
  for (let i = 0; i < BATCH; i++) await invoke("get_locale");
  times.push((performance.now() - t0) / BATCH);
}
times.sort((a, b) => a - b);

const load = (id) => new Promise((resolve) => {
  const img = new Image();
  img.onload = () => resolve(true);
  img.onerror = () => resolve(false);
  img.src = `zorvane-media://localhost/thumb_${id}`;
  document.getElementById("images").append(img);
});
const t0 = performance.now();
const loaded = await Promise.all(ids.map(load));
const thumbsMs = performance.now() - t0;

window.__zorvaneTestReport = {
  roundTrips: BATCHES * BATCH,
  localeMedianMs: quantile(times, 0.5),
  localeP95Ms: quantile(times, 0.95),
  thumbnails: ids.length,
  thumbnailsLoaded: loaded.filter(Boolean).length,
  thumbnailsMs: thumbsMs,
  done: true,
};
