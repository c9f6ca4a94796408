// The panel detail's cut of a long text, under Node: the time of one `previewCut` (median, p95)
// on texts of 50,000 plain characters, 50,000 emoji and 1,000,000 characters, each past the
// 50,000-character limit or at it. The detail draws it again on every change while it is open.
// Run: node bench/panel_text_bench.mjs
import { previewCut } from "../desktop/ui/panel_text.js";

const LIMIT = 50_000;
const RUNS = 200;
const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))]; };

const cases = [
  ["50,000 plain characters", "x".repeat(50_000)],
  ["60,000 plain characters", "x".repeat(60_000)],
  ["50,000 emoji", "😀".repeat(50_000)],
  ["60,000 emoji", "😀".repeat(60_000)],
  ["1,000,000 mixed characters", "ab😀文".repeat(250_000)],
];
let keep = 0;
for (const [name, text] of cases) {
  const times = [];
  for (let i = 0; i < RUNS; i += 1) {
    const t0 = performance.now();
    keep += previewCut(text, undefined, LIMIT).shown.length;
    times.push(performance.now() - t0);
  }
  console.log(`${name}: median ${pct(times, 50).toFixed(3)} ms, p95 ${pct(times, 95).toFixed(3)} ms`);
}
if (keep < 0) console.log(keep);
