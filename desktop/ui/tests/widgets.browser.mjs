// The shared widgets in headless Chromium: tooltip timing and Escape, the refusing switch, and
// stacked dialogs with their focus trap and return.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage } from "./browser.mjs";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

test("tooltip opens 400 ms after the pointer enters and closes 120 ms after it leaves", { timeout: 30_000 }, async () => {
  const { page, context, problems } = await openPage(browser, "tests/widgets.html");
  await page.waitForSelector("#tipped");
  await page.hover("#tipped");
  await page.waitForTimeout(250);
  assert.equal(await page.$(".tooltip"), null);
  await page.waitForSelector(".tooltip", { timeout: 1000 });
  assert.equal(await page.textContent(".tooltip"), "Settings");
  await page.mouse.move(5, 300);
  await page.waitForTimeout(60);
  assert.notEqual(await page.$(".tooltip"), null, "still open within 120 ms");
  await page.waitForFunction(() => !document.querySelector(".tooltip"), null, { timeout: 1000 });
  // Keyboard focus opens it at once; Escape closes it.
  await page.focus("#switch");
  await page.keyboard.press("Shift+Tab");
  await page.waitForSelector(".tooltip", { timeout: 200 });
  await page.keyboard.press("Escape");
  assert.equal(await page.$(".tooltip"), null);
  assert.deepEqual(problems, []);
  await context.close();
});

test("a switch flips unless its click handler refuses", { timeout: 30_000 }, async () => {
  const { page, context } = await openPage(browser, "tests/widgets.html");
  await page.click("#switch");
  assert.equal(await page.getAttribute("#switch", "aria-checked"), "true");
  await page.evaluate(() => { window.__refuse = true; });
  await page.click("#switch");
  assert.equal(await page.getAttribute("#switch", "aria-checked"), "true");
  assert.deepEqual(await page.evaluate(() => window.__widgets.log), ["switch:true"]);
  await context.close();
});

test("stacked dialogs trap the focus, only the top one takes Escape, the focus returns", { timeout: 30_000 }, async () => {
  const { page, context, problems } = await openPage(browser, "tests/widgets.html");
  const focused = () => page.evaluate(() => document.activeElement.id || document.activeElement.textContent);
  await page.click("#opener");
  assert.equal(await focused(), "in1");
  await page.keyboard.press("Tab");
  assert.equal(await focused(), "in2");
  await page.keyboard.press("Tab");
  assert.equal(await focused(), "Deeper");
  await page.keyboard.press("Tab");
  assert.equal(await focused(), "in1", "Tab wraps inside the dialog");
  await page.keyboard.press("Shift+Tab");
  assert.equal(await focused(), "Deeper");
  await page.keyboard.press("Enter");
  assert.equal(await focused(), "deep");
  await page.keyboard.press("Escape");
  assert.deepEqual(await page.evaluate(() => window.__widgets.log), ["close:second"]);
  assert.equal(await focused(), "Deeper", "back to the element focused before the second opened");
  await page.keyboard.press("Escape");
  assert.deepEqual(await page.evaluate(() => window.__widgets.log), ["close:second", "close:first"]);
  assert.equal(await focused(), "opener");
  assert.deepEqual(problems, []);
  await context.close();
});
