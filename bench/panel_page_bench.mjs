// The panel page in headless Chromium with the tests' stand-in program answering at once:
//  - a keystroke in the search box to its new rows drawn (median, p95), beside the stand-in's own
//    round trip for the query of that keystroke;
//  - scrolling through 10,000 rows: the time from each scroll step to its rows drawn, and the
//    frame intervals while scrolling.
// Run: node bench/panel_page_bench.mjs  (after scripts/setup: Debian's chromium, playwright-core)
import { launch, openPage } from "../desktop/ui/tests/browser.mjs";

const ROWS = 10_000;
const KEYSTROKES = 60;
const SCROLL_FRAMES = 240;

const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))]; };
const fmt = (xs) => `median ${pct(xs, 50).toFixed(2)} ms, p95 ${pct(xs, 95).toFixed(2)} ms`;

const browser = await launch();
try {
  const { page, problems } = await openPage(browser, `panel.html?rows=${ROWS}`, { width: 440, height: 620 });
  await page.waitForSelector(".list .row");

  // Keystrokes: alternate digits so each changes the query; the drawn rows must match the text.
  const typing = await page.evaluate(async (count) => {
    const search = document.getElementById("search");
    const out = [];
    const drawn = (text) => new Promise((resolve) => {
      const check = () => {
        const first = document.querySelector(".list .row .row-title");
        if (first && first.textContent.includes(text)) { resolve(performance.now()); return true; }
        return false;
      };
      if (check()) return;
      const mo = new MutationObserver(() => { if (check()) mo.disconnect(); });
      mo.observe(document.querySelector(".list-inner"), { childList: true, subtree: true, characterData: true });
    });
    for (let i = 0; i < count; i += 1) {
      const text = `Row number ${1000 + i} `;
      const calls = window.__zorvaneTest.calls;
      const before = calls.length;
      const t0 = performance.now();
      search.value = text;
      search.dispatchEvent(new InputEvent("input", { bubbles: true, data: text.at(-1) }));
      const t1 = await drawn(text);
      const q = calls.slice(before).find((c) => c.name === "query" && c.args.text === text);
      out.push({ total: t1 - t0, roundTrip: q.done - q.at, afterAnswer: t1 - q.done });
      await new Promise((r) => requestAnimationFrame(() => r()));
    }
    search.value = "";
    search.dispatchEvent(new InputEvent("input", { bubbles: true }));
    return out;
  }, KEYSTROKES);

  await page.waitForFunction(() => document.querySelectorAll(".list .row").length > 10);
  // Load all 10,000 rows first, so the scroll measures drawing and not paging.
  await page.evaluate(async (rows) => {
    const list = document.querySelector(".list");
    while (document.querySelectorAll(".list .row").length && list.scrollHeight < rows * 44) {
      list.scrollTop = list.scrollHeight;
      list.dispatchEvent(new Event("scroll"));
      await new Promise((r) => setTimeout(r, 10));
    }
    list.scrollTop = 0;
    list.dispatchEvent(new Event("scroll"));
  }, ROWS);

  const scrolling = await page.evaluate(async (frames) => {
    const list = document.querySelector(".list");
    const work = [];
    const intervals = [];
    let last = performance.now();
    for (let i = 0; i < frames; i += 1) {
      await new Promise((r) => requestAnimationFrame(() => r()));
      const now = performance.now();
      intervals.push(now - last);
      last = now;
      const t0 = performance.now();
      list.scrollTop += 180;
      list.dispatchEvent(new Event("scroll"));
      void document.querySelector(".list .row:last-child")?.getBoundingClientRect();
      work.push(performance.now() - t0);
    }
    return { work, intervals: intervals.slice(1), reached: list.scrollTop, rows: list.querySelectorAll(".row").length };
  }, SCROLL_FRAMES);

  console.log(`rows seeded: ${ROWS}`);
  console.log(`keystroke to new rows drawn: ${fmt(typing.map((x) => x.total))}`);
  console.log(`  stand-in query round trip: ${fmt(typing.map((x) => x.roundTrip))}`);
  console.log(`  drawn after the answer:    ${fmt(typing.map((x) => x.afterAnswer))}`);
  console.log(`scroll step to rows drawn (layout included): ${fmt(scrolling.work)}`);
  console.log(`frame intervals while scrolling: ${fmt(scrolling.intervals)} (scrolled to ${scrolling.reached}px, ${scrolling.rows} row elements)`);
  if (problems.length) console.log(`page problems: ${problems.join("; ")}`);
} finally {
  await browser.close();
}
