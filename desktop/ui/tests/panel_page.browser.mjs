// The panel page in headless Chromium with a seeded stand-in for the program: every kind of row,
// search, favourites, notices and the filter menu, in both languages, light and dark.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { launch, openPage, screenshotDir, drawnText } from "./browser.mjs";
import { dictionaries } from "../i18n.js";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// The rows in the order they are shown. The list places its rows absolutely and leaves the nodes
// it keeps where they are, so the document's order is not the list's; a removed row that is still
// fading out is not shown.
const rowsShown = (page) => page.$$eval(".list .row:not(.leave)", (els) => els
  .map((e) => ({ id: e.dataset.id, top: Number(/translateY\((-?[\d.]+)px\)/.exec(e.style.transform)?.[1]) }))
  .sort((a, b) => a.top - b.top)
  .map((r) => r.id));
const shot = (page, name) => page.screenshot({ path: join(screenshotDir, `panel-${name}.png`) });

for (const locale of ["en", "zh-CN"]) {
  for (const scheme of ["light", "dark"]) {
    test(`panel in ${locale}, ${scheme}`, { timeout: 60_000 }, async () => {
      const { page, context, problems } = await openPage(browser, "panel.html?cloud=1", { locale, scheme });
      const texts = dictionaries[locale];
      await page.waitForSelector(".list .row");
      assert.equal(await page.getAttribute("html", "lang"), locale);
      assert.equal(await page.getAttribute("#search", "placeholder"), texts.searchPlaceholder);
      const ids = await rowsShown(page);
      for (const id of ["t1", "h1", "l1", "c1", "i1", "f1", "r1"]) assert.ok(ids.includes(id), id);
      // Markup in an item is shown as its own text.
      const markup = await page.$eval('.row[data-id="h1"] .row-title', (e) => ({ text: e.textContent, elements: e.children.length }));
      assert.equal(markup.text, "<b>bold</b><script>alert(1)</script><img src=x onerror=alert(2)>");
      assert.equal(markup.elements, 0);
      assert.equal(await page.$$eval(".list b, .list script", (els) => els.length), 0);
      // The thumbnail is drawn from the media scheme.
      await page.waitForFunction(() => document.querySelector('.row[data-id="i1"] img')?.naturalWidth > 0);
      await page.evaluate(() => window.__zorvaneTest.show());
      await shot(page, `${locale}-${scheme}-list`);

      await page.fill("#search", "bold");
      await page.waitForFunction(() => document.querySelectorAll(".list .row").length === 1);
      assert.deepEqual(await rowsShown(page), ["h1"]);
      await shot(page, `${locale}-${scheme}-search`);
      await page.keyboard.press("Escape");
      await page.waitForFunction(() => document.querySelectorAll(".list .row").length > 1);

      await page.click(".segmented .seg:nth-child(2)");
      await page.waitForFunction(() => document.querySelectorAll(".list .row").length === 2);
      assert.deepEqual((await rowsShown(page)).sort(), ["f1", "t1"]);
      await shot(page, `${locale}-${scheme}-favorites`);
      await page.click(".segmented .seg:nth-child(1)");
      await page.waitForFunction(() => document.querySelectorAll(".list .row").length > 2);

      // Paste: the stand-in answers copied_only for an elevated target.
      await page.focus(".list");
      await page.keyboard.press("Enter");
      await page.waitForSelector(".notice-warn");
      assert.equal((await page.textContent(".notice-warn")).trim(), texts.pasteCopiedOnlyElevated);
      await shot(page, `${locale}-${scheme}-paste-notice`);

      await page.keyboard.press("Delete");
      await page.waitForSelector(".notice-undo");
      assert.ok((await page.textContent(".notice-undo")).includes(texts.toastDeleted));
      await shot(page, `${locale}-${scheme}-undo`);
      await page.keyboard.press("Control+z");
      await page.waitForFunction(() => !document.querySelector(".notice-undo"));
      // The notice closes at once; the row comes back when the restore has answered. (Polled from
      // here: a predicate that the page polls itself needs eval, which the page's policy forbids.)
      for (let i = 0; i < 100 && (await rowsShown(page))[0] !== "t1"; i++) await page.waitForTimeout(50);
      assert.equal((await rowsShown(page))[0], "t1");

      await page.click("#more-filters");
      await page.waitForSelector(".filter-menu .app-icon, .filter-menu h3");
      await shot(page, `${locale}-${scheme}-filters`);
      await page.keyboard.press("Escape");
      assert.equal(await page.$(".filter-menu"), null);

      await page.focus(".list");
      await page.keyboard.press("?");
      await page.waitForSelector(".sheet");
      await shot(page, `${locale}-${scheme}-shortcuts`);
      await page.keyboard.press("Escape");

      assert.deepEqual(problems, []);
      await context.close();
    });
  }
}

test("after the shortcut sheet is opened and closed with the mouse, the keys work again", { timeout: 30_000 }, async () => {
  const { page, context, problems } = await openPage(browser, "panel.html?paste=ok");
  await page.waitForSelector(".list .row");
  const selected = () => page.getAttribute(".list .row.selected", "data-id");
  const first = await selected();
  await page.click(".hint-more");
  await page.waitForSelector(".sheet");
  await page.click(".hint-more");
  await page.waitForFunction(() => !document.querySelector(".sheet"));
  assert.equal(await page.evaluate(() => document.activeElement?.id), "search");
  await page.keyboard.press("ArrowDown");
  await page.waitForFunction((id) => document.querySelector(".list .row.selected")?.dataset.id !== id, first);
  const second = await selected();
  await page.keyboard.press("Enter");
  for (let i = 0; i < 100 && (await page.evaluate(() => window.__zorvaneTest.calls.filter((c) => c.name === "paste").length)) === 0; i++) await page.waitForTimeout(50);
  const pastes = await page.evaluate(() => window.__zorvaneTest.calls.filter((c) => c.name === "paste"));
  assert.equal(pastes.length, 1);
  assert.equal(pastes[0].args.id, second);
  assert.deepEqual(problems, []);
  await context.close();
});

test("a row opened at the bottom of a short panel scrolls into view with its actions", { timeout: 30_000 }, async () => {
  const { page, context, problems } = await openPage(browser, "panel.html?rows=30", { height: 420 });
  await page.waitForSelector(".list .row");
  const listBottom = await page.$eval(".list", (e) => e.getBoundingClientRect().bottom);
  // Down the list until the selected row is the last one that fits.
  for (let i = 0; i < 30; i++) {
    const bottom = await page.$eval(".list .row.selected", (e) => e.getBoundingClientRect().bottom);
    if (bottom > listBottom - 50) break;
    await page.keyboard.press("ArrowDown");
  }
  await page.click(".list .row.selected .row-chevron");
  await page.waitForSelector(".inline-detail .detail button");
  await page.waitForTimeout(100);
  const actions = await page.$$eval(".inline-detail .detail button", (els) => els.map((e) => e.getBoundingClientRect().bottom));
  assert.ok(actions.length > 0);
  for (const bottom of actions) assert.ok(bottom <= listBottom + 0.5, `an action ends at ${bottom}, below the list's edge at ${listBottom}`);
  await shot(page, "expanded-at-bottom");
  assert.deepEqual(problems, []);
  await context.close();
});

test("the wide layout shows the side preview from 680 px", { timeout: 60_000 }, async () => {
  for (const [width, wide] of [[679, false], [680, true]]) {
    const { page, context, problems } = await openPage(browser, "panel.html", { width });
    await page.waitForSelector(".list .row");
    await page.waitForFunction((w) => document.querySelector(".panel").classList.contains("wide") === w, wide);
    assert.equal(await page.isVisible(".side-preview"), wide);
    if (wide) {
      await page.waitForSelector(".side-preview .detail-text");
      await page.keyboard.press("ArrowDown");
      await page.waitForFunction(() => document.querySelector(".side-preview .detail-text")?.textContent.startsWith("<b>bold</b>"));
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowDown");
      await page.waitForSelector(".side-preview .file-entry:nth-child(3) .tag-warn");
      await shot(page, "wide-files");
    }
    assert.deepEqual(problems, []);
    await context.close();
  }
});

test("Chinese labels are drawn with a CJK font, not missing-glyph boxes", { timeout: 60_000 }, async () => {
  const { page, context } = await openPage(browser, "panel.html", { locale: "zh-CN" });
  await page.waitForSelector(".seg");
  const drawn = await drawnText(page, ".seg");
  assert.ok(drawn.count > 0);
  assert.ok(drawn.glyphs, JSON.stringify(drawn));
  await context.close();
});

test("row menu, edit-and-paste and filter chips by keyboard", { timeout: 60_000 }, async () => {
  const { page, context, problems } = await openPage(browser, "panel.html", { width: 720 });
  const texts = dictionaries.en;
  await page.waitForSelector(".side-preview .detail-text");
  await page.evaluate(() => window.__zorvaneTest.show());
  await page.focus(".list");

  // The row menu of the selected row, from the keyboard; this device's app can be ignored.
  await page.keyboard.press("Shift+F10");
  await page.waitForSelector(".row-menu");
  const entries = await page.$$eval(".row-menu .menu-item", (els) => els.map((e) => e.textContent));
  assert.deepEqual(entries, [texts.actionPaste, texts.actionPastePlain, texts.actionUnpin, texts.ignoreApp, texts.actionDelete]);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), texts.actionPaste);
  await page.keyboard.press("ArrowUp");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), texts.actionDelete);
  await page.keyboard.press("Escape");
  assert.equal(await page.$(".row-menu"), null);

  // Edit and paste the link with its tracking parameter removed.
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  await page.waitForFunction(() => document.querySelector(".side-preview .detail-text")?.textContent.includes("docs.example.org"));
  await page.click(`.side-preview button:has-text("${texts.editPaste}")`);
  await page.waitForSelector(".editor textarea");
  await page.click(`.editor button:has-text("${texts.editStripTracking}")`);
  assert.equal(await page.inputValue(".editor textarea"), "https://user@docs.example.org/guide");
  await page.keyboard.press("Control+Enter");
  await page.waitForFunction(() => window.__zorvaneTest.calls.some((c) => c.name === "paste"));
  const paste = await page.evaluate(() => window.__zorvaneTest.calls.find((c) => c.name === "paste").args);
  assert.deepEqual(paste, { id: "l1", plain: true, epoch: 2, text: "https://user@docs.example.org/guide" });
  assert.equal(await page.$(".editor"), null);

  // An app filter from the menu, then removed with Backspace on its chip.
  await page.click("#more-filters");
  await page.click('.filter-menu .menu-item:has-text("Code")>>nth=-1');
  await page.waitForFunction(() => document.querySelectorAll(".list .row").length === 1);
  await page.keyboard.press("Escape");
  await page.focus(".filter-chips .chip");
  await page.keyboard.press("Backspace");
  await page.waitForFunction(() => document.querySelectorAll(".list .row").length > 1);
  assert.equal(await page.isVisible(".filter-chips"), false);
  const queries = await page.evaluate(() => window.__zorvaneTest.calls.filter((c) => c.name === "query" && c.args.filters).map((c) => c.args.filters));
  assert.deepEqual(queries.at(-1), { sourceApp: "code" });
  assert.deepEqual(problems, []);
  await context.close();
});

test("a build without the commands shows the load error and stays usable", { timeout: 60_000 }, async () => {
  for (const locale of ["en", "zh-CN"]) {
    const { page, context, problems } = await openPage(browser, "panel.html?bare=1", { locale });
    const texts = dictionaries[locale];
    await page.waitForSelector(".empty");
    assert.equal(await page.textContent(".empty-title"), texts.listLoadError);
    await page.click(`.empty button:has-text("${texts.listRetry}")`);
    await page.fill("#search", "abc");
    await page.waitForFunction(() => window.__zorvaneTest.calls.some((c) => c.name === "query" && c.args.text === "abc"));
    await page.waitForSelector(".empty");
    await page.keyboard.press("Escape");
    await shot(page, `${locale}-unavailable`);
    assert.deepEqual(problems, []);
    await context.close();
  }
});

test("a page of the list that fails is told at the list's end and loaded again by its retry", { timeout: 60_000 }, async () => {
  for (const locale of ["en", "zh-CN"]) {
    const { page, context, problems } = await openPage(browser, "panel.html?rows=120&pages=fail", { locale, height: 420 });
    const texts = dictionaries[locale];
    await page.waitForSelector(".list .row");
    const pageAsks = () => page.evaluate(() => window.__zorvaneTest.calls.filter((c) => c.name === "query" && c.args.offset > 0).length);
    await page.$eval(".list", (e) => { e.scrollTop = e.scrollHeight; e.dispatchEvent(new Event("scroll")); });
    await page.waitForSelector(".list-end:not([hidden])");
    assert.equal(await page.textContent(".list-end .list-end-text"), texts.listLoadError);
    // Drawn again, the list does not ask for the failed page by itself.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await pageAsks(), 1);
    await shot(page, `${locale}-page-failed`);
    await page.evaluate(() => window.__zorvaneTest.pagesLoad());
    await page.click(`.list-end button:has-text("${texts.listRetry}")`);
    await page.waitForSelector(".list-end", { state: "hidden" });
    await page.$eval(".list", (e) => { e.scrollTop = e.scrollHeight; e.dispatchEvent(new Event("scroll")); });
    await page.waitForFunction(() => document.querySelector(".list .row[data-id='n119']"));
    assert.deepEqual(problems, []);
    await context.close();
  }
});

test("an item arriving while the user is idle fades in at the top", { timeout: 60_000 }, async () => {
  const { page, context, problems } = await openPage(browser, "panel.html");
  await page.waitForSelector(".list .row");
  await page.waitForTimeout(900);
  await page.evaluate(() => window.__zorvaneTest.add({ id: "new1", preview: "Just copied" }));
  await page.waitForSelector('.row.arrive[data-id="new1"]');
  assert.equal((await rowsShown(page))[0], "new1");
  assert.deepEqual(problems, []);
  await context.close();
});

// The rows drawn are kept from one showing to the next: each show starts their slide-in anew.
test("every show slides the first rows in again", { timeout: 60_000 }, async () => {
  const { page, context, problems } = await openPage(browser, "panel.html?rows=20");
  await page.waitForSelector(".list .row");
  const first8 = Array.from({ length: 8 }, (_, i) => `row-${i}`).sort();
  for (let round = 0; round < 2; round += 1) {
    await page.evaluate((n) => {
      window.__zorvaneTest.emit("panel_hidden", { forPaste: false, seq: 1 + n, transient: false, epoch: 1 + n });
      return new Promise((r) => setTimeout(r, 400));
    }, round);
    // Read in the task after the show's render, well within the first row's 180 ms.
    const sliding = await page.evaluate(async () => {
      window.__zorvaneTest.show();
      await new Promise((r) => setTimeout(r, 0));
      return [...document.querySelectorAll(".list .row")]
        .filter((e) => e.getAnimations().some((a) => a.animationName === "row-in" && a.playState === "running"))
        .map((e) => e.id).sort();
    });
    assert.deepEqual(sliding, first8, `show ${round + 1}`);
  }
  assert.deepEqual(problems, []);
  await context.close();
});

test("F6 moves the focus through the list, the header, the filters and the preview", { timeout: 60_000 }, async () => {
  const { page, context, problems } = await openPage(browser, "panel.html", { width: 720 });
  await page.waitForSelector(".side-preview .detail-text");
  await page.focus(".list");
  const where = () => page.evaluate(() => {
    const a = document.activeElement;
    return a.closest(".panel-header") ? "header" : a.closest(".filter-bar") ? `filters:${a.textContent}`
      : a.closest(".side-preview") ? "preview" : a.classList.contains("list") ? "list" : a.tagName;
  });
  const seen = [];
  for (let i = 0; i < 4; i += 1) {
    await page.keyboard.press("F6");
    seen.push(await where());
  }
  assert.deepEqual(seen, ["header", `filters:${dictionaries.en.categoryAll}`, "preview", "list"]);
  await page.keyboard.press("Shift+F6");
  assert.equal(await where(), "preview");
  // On a header button the first Escape closes its tooltip (opened by the keyboard focus), the
  // next goes back to the list.
  await page.keyboard.press("F6");
  await page.keyboard.press("F6");
  assert.equal(await page.isVisible(".tooltip"), true);
  await page.keyboard.press("Escape");
  assert.equal(await page.$(".tooltip"), null);
  assert.equal(await where(), "header");
  await page.keyboard.press("Escape");
  assert.equal(await where(), "list");
  assert.deepEqual(problems, []);
  await context.close();
});

test("the filter menu stays under its button through every pick; the button's tooltip stays inside the panel and off the menu", { timeout: 60_000 }, async () => {
  for (const locale of ["en", "zh-CN"]) {
    const texts = dictionaries[locale];
    const { page, context, problems } = await openPage(browser, "panel.html", { locale });
    await page.waitForSelector(".list .row");
    const rect = (q) => page.$eval(q, (e) => { const r = e.getBoundingClientRect(); return { top: r.top, bottom: r.bottom, left: r.left, right: r.right }; });
    const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    const viewport = { left: 0, top: 0, right: 440, bottom: 620 };

    // The tooltip, on the pointer's rest: the whole label, inside the panel.
    await page.hover("#more-filters");
    await page.waitForSelector(".tooltip", { timeout: 2_000 });
    assert.equal(await page.textContent(".tooltip"), texts.moreFilters);
    const tip = await rect(".tooltip");
    assert.ok(tip.left >= 4 && tip.right <= viewport.right - 4 && tip.top >= 4, `the tooltip at ${JSON.stringify(tip)}`);

    await page.click("#more-filters");
    await page.waitForSelector(".filter-menu h3");
    const button = await rect("#more-filters");
    const first = await rect(".filter-menu");
    assert.ok(first.top >= button.bottom, `the menu at ${first.top}, its button ends at ${button.bottom}`);
    // Over the open menu the button shows no tooltip, also when the pointer comes back to it.
    await page.mouse.move(10, 300);
    await page.hover("#more-filters");
    await page.waitForTimeout(600);
    for (const t of await page.$$(".tooltip")) assert.equal(overlaps(await t.boundingBox().then((b) => ({ left: b.x, top: b.y, right: b.x + b.width, bottom: b.y + b.height })), first), false, "a tooltip over the menu");

    // Each pick redraws the filter bar; the menu stays where it opened, clear of the header's buttons.
    const header = await rect(".panel-header");
    for (const pick of [`.filter-menu .menu-item:has-text("Code")>>nth=-1`, `.filter-menu .menu-item:has-text("${texts.filterToday}")`,
      `.filter-menu .menu-item:has-text("Text Editor")`]) {
      await page.click(pick);
      await page.waitForTimeout(100);
      const now = await rect(".filter-menu");
      assert.equal(now.top, first.top, `after ${pick}`);
      assert.ok(now.top >= header.bottom, `the menu covers the header after ${pick}`);
    }
    await shot(page, `${locale}-filters-after-picks`);
    // The gear is the gear: a click there opens the settings and leaves the filters as they are.
    const queries = () => page.evaluate(() => window.__zorvaneTest.calls.filter((c) => c.name === "query").length);
    const before = await queries();
    await page.click(".panel-header > button:last-child");
    assert.equal(await page.$(".filter-menu"), null);
    await page.waitForTimeout(100);
    assert.equal(await queries(), before, "the click changed a filter");
    assert.equal((await page.evaluate(() => window.__zorvaneTest.calls.filter((c) => c.name === "open_settings"))).length, 1);
    assert.deepEqual(problems, []);
    await context.close();
  }
});

// The source apps of the menu are drawn at once; an app's icon arrives later (`app_icon`): until
// then its entry shows no image at all (an image without a source is an empty box), then the icon
// the program sent, and an app without an icon stays without one.
test("the filter menu shows each app's icon once it is known, and no empty box before", { timeout: 60_000 }, async () => {
  const ICON = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGNg+M/AwMDAwMDAwMDAAAAbhQH/2+g9jAAAAABJRU5ErkJggg==";
  const { page, context, problems } = await openPage(browser, "panel.html?icons=held", { locale: "en" });
  await page.waitForSelector(".list .row");
  const asked = () => page.evaluate(() => window.__zorvaneTest.calls.filter((c) => c.name === "app_icon").map((c) => c.args.id).sort());
  const images = () => page.$$eval(".filter-menu .menu-item", (els) => els.filter((e) => e.querySelector(".count"))
    .map((e) => ({ app: e.querySelector("span").textContent, images: [...e.querySelectorAll("img")].map((i) => i.naturalWidth) })));
  await page.click("#more-filters");
  await page.waitForSelector('.filter-menu .menu-item:has-text("Text Editor")');
  for (let i = 0; i < 100 && (await asked()).length < 2; i++) await page.waitForTimeout(20);
  assert.deepEqual(await asked(), ["code", "gedit"]);
  assert.deepEqual(await images(), [{ app: "Text Editor", images: [] }, { app: "Code", images: [] }]);
  await shot(page, "en-filters-icons-unknown");

  await page.evaluate((icon) => window.__zorvaneTest.answerIcons({ gedit: icon }), ICON);
  await page.waitForFunction(() => document.querySelector(".filter-menu img.app-icon")?.naturalWidth > 0);
  assert.deepEqual(await images(), [{ app: "Text Editor", images: [2] }, { app: "Code", images: [] }]);
  await shot(page, "en-filters-icons-known");
  // Opened again, the known icon is drawn with its entry.
  await page.keyboard.press("Escape");
  await page.click("#more-filters");
  await page.waitForSelector('.filter-menu .menu-item:has-text("Text Editor") img.app-icon');
  assert.deepEqual(problems, []);
  await context.close();
});

// An emoji is one character: the cut, the banner and the count are in characters, and the text
// shown never ends in half of a surrogate pair. The meta line reads device, app, time, count, rich.
test("a long text's detail is cut at 50,000 characters and counts characters", { timeout: 60_000 }, async () => {
  const { page, context, problems } = await openPage(browser, "panel.html", { width: 720, locale: "en" });
  const texts = dictionaries.en;
  await page.waitForSelector(".list .row");
  const cases = [
    { n: 30_000, rich: true, shown: 30_000, banner: null, meta: [texts.deviceThis, "From Text Editor", texts.justNow, "30,000 chars", texts.hasRich] },
    { n: 60_000, rich: false, shown: 50_000, banner: "Long item — showing first 50,000 of 60,000 chars",
      meta: [texts.deviceThis, "From Text Editor", texts.justNow, "60,000 chars"] },
  ];
  for (const c of cases) {
    const id = `emoji-${c.n}`;
    await page.evaluate(({ id, n, rich }) => window.__zorvaneTest.add({ id, preview: "😀".repeat(200), text: "😀".repeat(n), charCount: n, hasRich: rich }), { id, ...c });
    await page.click(`.row[data-id="${id}"]`);
    // The payload is in once the text shown is longer than the row's preview.
    await page.waitForFunction(() => (document.querySelector(".side-preview .detail-text")?.textContent.length ?? 0) > 400);
    const seen = await page.$eval(".side-preview .detail", (d) => {
      const text = d.querySelector(".detail-text").textContent;
      return {
        chars: [...text].length,
        halfPair: /[\ud800-\udbff]$/.test(text),
        banner: d.querySelector(".banner-body")?.textContent ?? null,
        meta: [...d.querySelectorAll(".detail-meta > span")].map((s) => s.textContent),
      };
    });
    assert.deepEqual(seen, { chars: c.shown, halfPair: false, banner: c.banner, meta: c.meta }, `${c.n} emoji`);
  }
  await shot(page, "long-text-detail");
  assert.deepEqual(problems, []);
  await context.close();
});
