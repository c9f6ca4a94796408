// The settings and onboarding windows in headless Chromium over a stand-in program: every
// settings page, the sync page with a LAN group and a QR offer, a cloud pairing waiting for the
// user's confirmation, each onboarding step, in both languages, light and dark.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { launch, openPage, screenshotDir, drawnText } from "./browser.mjs";
import { dictionaries } from "../i18n.js";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const SHELL = { shell: "settings_shell.js", width: 760, height: 600 };
const shot = (page, name) => page.screenshot({ path: join(screenshotDir, `${name}.png`) });
const calls = (page, name) => page.evaluate((n) => window.__zorvaneTest.named(n), name);
// Polls from Node: the pages' strict policy refuses the string evaluation that in-page polling uses.
async function until(check, ms = 20_000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error("condition not met in time");
    await new Promise((r) => setTimeout(r, 50));
  }
}
const called = (page, name, n = 1) => until(async () => (await calls(page, name)).length === n);
const PAGES = ["general", "shortcuts", "clipboard", "privacy", "sync", "about"];

for (const locale of ["en", "zh-CN"]) {
  for (const scheme of ["light", "dark"]) {
    test(`settings pages in ${locale}, ${scheme}`, { timeout: 90_000 }, async () => {
      const texts = dictionaries[locale];
      const { page, context, problems } = await openPage(browser, "settings.html?lan=host&hotkeyError=1&maxItems=2500", { ...SHELL, locale, scheme });
      await page.waitForSelector(".page-entry");
      assert.equal(await page.getAttribute("html", "lang"), locale);
      const offered = await page.$$eval(".page-entry", (els) => els.map((e) => e.dataset.page));
      assert.deepEqual(offered, PAGES);
      for (const p of PAGES) {
        await page.click(`.page-entry[data-page="${p}"]`);
        await page.waitForSelector(`.settings-page[data-page="${p}"]`);
        await shot(page, `settings-${locale}-${scheme}-${p}`);
      }
      // Shortcuts: the recorded hotkey error, and a free candidate offered.
      await page.click('.page-entry[data-page="shortcuts"]');
      await page.waitForSelector(".banner-danger");
      assert.equal((await page.textContent(".banner-danger .banner-title")).trim(), texts.hotkeyErrorBannerTitle);
      const suggestion = texts.hotkeySuggest.replace("{hotkey}", "Ctrl+Alt+V");
      await until(async () => (await page.$$eval(".btn-label", (els) => els.map((e) => e.textContent))).includes(suggestion));
      // Clipboard: a custom history size is a fifth choice, grouped the English way.
      await page.click('.page-entry[data-page="clipboard"]');
      const sizes = await page.$$eval('.settings-page .segmented[aria-label] .seg', (els) => els.map((e) => e.textContent));
      assert.equal(sizes.length >= 5, true);
      assert.ok(sizes.some((s) => s.includes("2,500")), sizes.join("|"));
      // Privacy: an application name with markup shows literally.
      await page.click('.page-entry[data-page="privacy"]');
      await page.waitForSelector(".app-row");
      const names = await page.$$eval(".app-name", (els) => els.map((e) => e.textContent));
      assert.ok(names.includes("Text Editor <script>"));
      assert.equal(await page.$$eval(".settings-main script", (els) => els.length), 0);
      // The join-request banner shows the code and answers through peer_join_respond.
      assert.equal((await page.textContent(".join-code")).trim(), "4821");
      await page.click(`.join-request .btn-primary`);
      await called(page, "peer_join_respond");
      assert.deepEqual((await calls(page, "peer_join_respond"))[0].args, { requestId: "r1", allow: true });
      assert.deepEqual(problems, []);
      await context.close();
    });
  }
}

test("sync page: LAN group devices and a QR offer", { timeout: 60_000 }, async () => {
  for (const locale of ["en", "zh-CN"]) {
    const { page, context, problems } = await openPage(browser, "settings.html?lan=host&page=sync", { ...SHELL, locale, height: 900 });
    await page.waitForSelector('.settings-page[data-page="sync"] .device-row');
    const devices = await page.$$eval(".device-name", (els) => els.map((e) => e.textContent));
    assert.ok(devices.includes("Desk <b>PC</b>"), "a device name with markup shows literally");
    await page.click(`text=${dictionaries[locale].pairingAdd}`);
    await page.waitForSelector("svg.qr path");
    assert.equal(await page.textContent(".pairing-code"), "QRST-UVWX-YZ23");
    assert.deepEqual(await page.$eval("svg.qr", (s) => [s.getAttribute("width"), s.getAttribute("height")]), ["160", "160"]);
    await shot(page, `settings-${locale}-sync-lan-offer`);
    assert.deepEqual((await calls(page, "ack_settings_page"))[0].args, { seq: 1 });
    assert.deepEqual(problems, []);
    await context.close();
  }
});

test("a shown pairing code's countdown ticks in place: the code, its QR code and the page stay the same elements", { timeout: 60_000 }, async () => {
  const { page, context, problems } = await openPage(browser, "settings.html?lan=host&page=sync", { ...SHELL, height: 900 });
  await page.waitForSelector('.settings-page[data-page="sync"] .device-row');
  await page.click(`text=${dictionaries.en.pairingAdd}`);
  await page.waitForSelector("svg.qr path");
  const countdown = '.pairing-offer [data-spoken="pairing"]';
  // The first status read (two seconds after the code came) changes what the offer shows.
  await called(page, "peer_pairing_status");
  await page.waitForTimeout(200);
  const first = await page.textContent(countdown);
  const reads = (await calls(page, "peer_pairing_status")).length;
  // Marks what a redraw of the window would make anew.
  await page.evaluate(() => { window.__drawn = ["svg.qr", ".pairing-code", ".settings-main", '.pairing-offer [data-spoken="pairing"]'].map((q) => document.querySelector(q)); });
  // A few seconds: the countdown moves on, and the status is read again (it answers the same).
  await until(async () => (await page.textContent(countdown)) !== first && (await calls(page, "peer_pairing_status")).length >= reads + 2);
  assert.match(await page.textContent(countdown), /^Expires in 9:5\d$/);
  assert.deepEqual(await page.evaluate(() => window.__drawn.map((el) => el !== null && el.isConnected)), [true, true, true, true],
    "the clock rewrote the countdown's text only");
  assert.deepEqual(problems, []);
  await context.close();
});

test("a pairing code's time left is read out anew in place when its minutes turn", { timeout: 30_000 }, async () => {
  // 65 seconds: read out as two minutes, as one from 60 seconds left.
  const { page, context, problems } = await openPage(browser, "settings.html?lan=host&page=sync&pairingLeftS=65", { ...SHELL, height: 900 });
  await page.waitForSelector('.settings-page[data-page="sync"] .device-row');
  await page.click(`text=${dictionaries.en.pairingAdd}`);
  const line = '.pairing-offer [data-spoken="pairing"]';
  // The first status read (two seconds after the code came) changes what the offer shows.
  await called(page, "peer_pairing_status");
  await page.waitForTimeout(200);
  const minutes = (n) => dictionaries.en.pairingCountdownMinutes.replace("{n}", n);
  assert.equal(await page.getAttribute(line, "aria-label"), minutes(2));
  await page.evaluate((q) => { window.__line = document.querySelector(q); }, line);
  await until(async () => /^Expires in 0:5\d$/.test(await page.textContent(line)));
  assert.equal(await page.evaluate(() => window.__line.isConnected), true, "the same line, rewritten in place");
  assert.notEqual(await page.getAttribute(line, "aria-label"), minutes(2));
  assert.match(await page.getAttribute(line, "aria-label"), /^Expires in 1 minutes?$/);
  assert.deepEqual(problems, []);
  await context.close();
});

test("sync page: a link too long for a QR code shows the hint instead", { timeout: 30_000 }, async () => {
  const { page, context } = await openPage(browser, "settings.html?lan=host&page=sync&pairing=long", SHELL);
  await page.waitForSelector(".device-row");
  await page.click(`text=${dictionaries.en.pairingAdd}`);
  await page.waitForSelector(".pairing-code");
  assert.equal(await page.$("svg.qr"), null);
  assert.ok((await page.textContent(".pairing-offer")).includes(dictionaries.en.pairingQrTooLong));
  await context.close();
});

for (const phase of ["verify", "waiting_peer_confirm"]) {
  test(`cloud pairing in the ${phase} phase shows the six digits; only the user's confirm sends pairing_confirm`, { timeout: 60_000 }, async () => {
    for (const locale of ["en", "zh-CN"]) {
      const { page, context, problems } = await openPage(browser, `settings.html?cloud=1&page=sync&pairing=${phase}`, { ...SHELL, locale, height: 1000 });
      await page.waitForSelector('.settings-page[data-page="sync"] .device-row');
      await page.click(`text=${dictionaries[locale].pairingAdd}`);
      await page.waitForSelector(".digits");
      assert.equal((await page.textContent(".digits")).trim(), "382914");
      await shot(page, `settings-${locale}-sync-cloud-${phase}`);
      assert.equal((await calls(page, "pairing_confirm")).length, 0);
      // A locator, not an element handle: the pairing view redraws on every status poll.
      const confirm = page.locator(".digits-box .btn-primary");
      if (phase === "verify") {
        await confirm.click();
        await called(page, "pairing_confirm");
        assert.deepEqual((await calls(page, "pairing_confirm"))[0].args, { pairingId: "cp1" });
      } else {
        assert.equal(await confirm.count(), 0, "nothing to confirm while the other device confirms");
      }
      assert.deepEqual(problems, []);
      await context.close();
    }
  });
}

test("a revoked account shows its banner on the sync page", { timeout: 30_000 }, async () => {
  const { page, context, problems } = await openPage(browser, "settings.html?cloud=revoked&page=sync", SHELL);
  await page.waitForSelector('.settings-page[data-page="sync"]');
  assert.ok((await page.textContent(".settings-main")).includes(dictionaries.en.syncRevokedBanner));
  assert.deepEqual(problems, []);
  await context.close();
});

test("commands not in this build give the pages' error and empty states, and nothing hangs", { timeout: 60_000 }, async () => {
  const en = dictionaries.en;
  const { page, context, problems } = await openPage(browser, "settings.html?bare=1&page=sync", SHELL);
  await page.waitForSelector('.settings-page[data-page="sync"]');
  await until(async () => (await page.textContent(".settings-main")).includes(en.peerStateLoadFailed));
  await shot(page, "settings-en-bare-sync");
  await page.click('.page-entry[data-page="privacy"]');
  await until(async () => (await page.textContent(".settings-main")).includes(en.privacyAppsLoadFailed));
  await page.click('.page-entry[data-page="clipboard"]');
  await page.click(`text=${en.exportHistoryButton}`);
  await page.click(`.dialog-footer >> text="${en.exportHistoryConfirm}"`);
  await until(async () => (await page.textContent(".settings-main")).includes(en.exportHistoryFailed.replace(" {reason}", "")));
  await page.click(`text=${en.clearHistoryButton}`);
  await page.click(`.dialog-footer >> text="${en.clearHistoryConfirm}"`);
  await until(async () => (await page.textContent(".dialog .field-error")).includes("clear_history is not available in this build"));
  await page.keyboard.press("Escape");
  await page.click('.page-entry[data-page="about"]');
  await page.waitForSelector('.settings-page[data-page="about"]');
  await page.click('.page-entry[data-page="general"]');
  await page.click(`text=${en.settingsLaunchAtLoginLabel} >> xpath=../.. >> .switch`);
  await until(async () => (await page.getAttribute(".settings-page .switch", "aria-checked")) === "true");
  assert.deepEqual(problems, []);
  await context.close();
});

test("a failed save shows its text and the control returns to the confirmed setting", { timeout: 30_000 }, async () => {
  const { page, context } = await openPage(browser, "settings.html?page=shortcuts", SHELL);
  await page.waitForSelector("#panel-hotkey");
  await page.click("#panel-hotkey");
  await page.keyboard.press("Control+q");
  await until(async () => (await page.textContent(".top-banners")).includes(dictionaries.en.settingsErrorHotkeyRegisterFailed.replace("{detail}", "Ctrl+Q")));
  assert.equal((await page.textContent("#panel-hotkey")).replace(/\s/g, ""), "Ctrl`", "the two key caps of the confirmed hotkey");
  await context.close();
});

test("a recording lasts while the clock ticks: a shortcut pressed two seconds after Record is taken", { timeout: 30_000 }, async () => {
  const en = dictionaries.en;
  // A live join request keeps the page's once-a-second countdown running meanwhile.
  const { page, context, problems } = await openPage(browser, "settings.html?lan=host&page=shortcuts", SHELL);
  await page.waitForSelector("#panel-hotkey");
  await page.waitForSelector(".join-request");
  const left = () => page.textContent(".join-request .setting-hint");
  const before = await left();
  await page.click("#panel-hotkey >> xpath=.. >> .btn");
  assert.equal((await page.textContent("#panel-hotkey")).trim(), en.settingsHotkeyListening);
  await page.waitForTimeout(2_000);
  assert.notEqual(await left(), before, "the countdown went on");
  assert.equal((await page.textContent("#panel-hotkey")).trim(), en.settingsHotkeyListening, "still recording");
  await page.keyboard.press("Control+Alt+KeyK");
  await called(page, "set_settings");
  assert.deepEqual((await calls(page, "set_settings"))[0].args, { patch: { hotkey: "Ctrl+Alt+K" } });
  assert.deepEqual(problems, []);
  await context.close();
});

test("Escape and Ctrl+W close the window; Escape while recording only ends the recording", { timeout: 30_000 }, async () => {
  const en = dictionaries.en;
  for (const key of ["Escape", "Control+KeyW"]) {
    const { page, context } = await openPage(browser, "settings.html?page=shortcuts", SHELL);
    await page.waitForSelector("#panel-hotkey");
    // This browser lets a script close only a window that a script opened; the program's web view
    // closes its window on the page's window.close(), which is counted here.
    await page.evaluate(() => { window.__closes = 0; window.close = () => { window.__closes += 1; }; });
    const closes = () => page.evaluate(() => window.__closes);
    await page.click("#panel-hotkey");
    await page.keyboard.press("Escape");
    assert.notEqual((await page.textContent("#panel-hotkey")).trim(), en.settingsHotkeyListening, "the recording ended");
    assert.equal(await closes(), 0, "the first Escape only ended the recording");
    await page.focus(".page-entry.is-active");
    await page.keyboard.press(key);
    assert.equal(await closes(), 1, key);
    await context.close();
  }
});

test("Escape ends a recording with any modifier held, and only the recording", { timeout: 30_000 }, async () => {
  const en = dictionaries.en;
  const { page, context, problems } = await openPage(browser, "settings.html?page=shortcuts", SHELL);
  await page.waitForSelector("#panel-hotkey");
  await page.evaluate(() => { window.__closes = 0; window.close = () => { window.__closes += 1; }; });
  for (const key of ["Escape", "Shift+Escape", "Control+Escape", "Alt+Escape", "Control+Shift+Escape"]) {
    await page.click("#panel-hotkey");
    assert.equal((await page.textContent("#panel-hotkey")).trim(), en.settingsHotkeyListening, key);
    await page.keyboard.press(key);
    assert.notEqual((await page.textContent("#panel-hotkey")).trim(), en.settingsHotkeyListening, `${key} ends the recording`);
  }
  assert.equal(await page.evaluate(() => window.__closes), 0, "no Escape closed the window");
  assert.deepEqual(await calls(page, "set_settings"), [], "nothing was recorded");
  assert.deepEqual(problems, []);
  await context.close();
});

// The panel's fixed keys, in the order the panel handles them. On this test's platform Mod is Ctrl.
const PANEL_KEYS = [
  ["Alt+1-9", "shortcutQuick"], ["Alt+Shift+1-9", "shortcutQuickPlain"], ["Ctrl+,", "shortcutSettings"], ["Ctrl+Z", "shortcutUndo"],
  ["Ctrl+Shift+P", "shortcutScope"], ["Ctrl+P", "shortcutPin"], ["↑ ↓", "shortcutMove"], ["PgUp PgDn", "shortcutMovePage"],
  ["Home End", "shortcutFirstLast"], ["Tab", "shortcutCategory"], ["Shift+Tab", "shortcutCategoryPrev"], ["↵", "shortcutPaste"],
  ["Shift+↵", "shortcutPlain"], ["Esc", "shortcutClose"], ["Space", "shortcutToggleDetail"], ["→", "shortcutExpand"],
  ["←", "shortcutCollapse"], ["Del", "shortcutDelete"],
];

test("Shortcuts lists every fixed key of the panel, in both languages", { timeout: 30_000 }, async () => {
  for (const locale of ["en", "zh-CN"]) {
    const { page, context, problems } = await openPage(browser, "settings.html?page=shortcuts", { ...SHELL, locale });
    await page.waitForSelector(".key-table dt");
    const rows = await page.$$eval(".key-table dt", (dts) => dts.map((dt) =>
      [[...dt.querySelectorAll("kbd")].map((k) => k.textContent).join(" "), dt.nextElementSibling.textContent]));
    assert.deepEqual(rows, PANEL_KEYS.map(([keys, text]) => [keys, dictionaries[locale][text]]), locale);
    assert.deepEqual(problems, []);
    await context.close();
  }
});

test("Restart to update is disabled while the restart runs, and again usable once it is refused", { timeout: 30_000 }, async () => {
  const en = dictionaries.en;
  const { page, context, problems } = await openPage(browser, "settings.html?page=about&update=ready", SHELL);
  const restart = page.locator(".settings-page .btn-primary", { hasText: /Restart/ });
  await restart.waitFor();
  assert.equal((await restart.textContent()).trim(), en.updateRestart);
  await restart.click();
  await called(page, "restart_to_update");
  await until(async () => await restart.isDisabled());
  assert.equal((await restart.textContent()).trim(), en.updateRestarting);
  assert.equal(await page.locator(".settings-page .btn", { hasText: en.updateCheck }).isDisabled(), true, "no check while restarting");
  await restart.click({ force: true });
  await restart.dispatchEvent("click");
  assert.equal((await calls(page, "restart_to_update")).length, 1, "one restart at a time");
  await page.evaluate(() => window.__zorvaneTest.answerRestart("panel_visible"));
  await until(async () => !(await restart.isDisabled()));
  assert.equal((await restart.textContent()).trim(), en.updateRestart);
  assert.ok((await page.textContent(".settings-page")).includes(en.updateErr_panel_visible));
  assert.deepEqual(problems, []);
  await context.close();
});

// The page background of each window, by the scheme the system prefers.
const BACKGROUNDS = [
  ["settings.html", "dark", "rgb(22, 24, 29)"], ["settings.html", "light", "rgb(244, 245, 248)"],
  ["onboarding.html", "dark", "rgb(22, 24, 29)"], ["onboarding.html", "light", "rgb(251, 251, 252)"],
];

test("the settings and onboarding windows draw their own page backgrounds, light and dark", { timeout: 60_000 }, async () => {
  for (const [path, scheme, want] of BACKGROUNDS) {
    const { page, context } = await openPage(browser, path, { ...SHELL, scheme });
    await page.waitForSelector("#app[aria-busy=false]");
    const drawn = await page.evaluate(() => [document.documentElement, document.body].map((e) => getComputedStyle(e).backgroundColor));
    assert.deepEqual(drawn, [want, want], `${path} ${scheme}`);
    await context.close();
  }
});

test("a later get_locale answer replaces the page global's language", { timeout: 30_000 }, async () => {
  for (const [path, shown, text] of [["settings.html", ".page-entry .page-label", "navGeneral"], ["onboarding.html", ".onb-step h1", "onbWelcomeTitle"]]) {
    const { page, context, problems } = await openPage(browser, `${path}?locale=zh-CN`, { ...SHELL, locale: "en" });
    await until(async () => (await page.getAttribute("html", "lang")) === "zh-CN" && (await page.evaluate((q) => document.querySelector(q)?.textContent ?? null, shown)) === dictionaries["zh-CN"][text]);
    assert.deepEqual(problems, [], path);
    await context.close();
  }
});

test("onboarding steps in both languages, light and dark", { timeout: 90_000 }, async () => {
  for (const locale of ["en", "zh-CN"]) {
    for (const scheme of ["light", "dark"]) {
      const texts = dictionaries[locale];
      const { page, context, problems } = await openPage(browser, "onboarding.html", { ...SHELL, width: 720, height: 540, locale, scheme });
      const title = (want) => until(async () => (await page.textContent(".onb-step h1").catch(() => null)) === want);
      const name = (step) => `onboarding-${locale}-${scheme}-${step}`;
      await title(texts.onbWelcomeTitle);
      await page.waitForSelector(".onb-welcome .btn-primary:not([disabled])");
      await shot(page, name("welcome"));
      await page.click(".onb-welcome .btn-primary");
      await title(texts.onbSetupTitle);
      await shot(page, name("setup"));
      await page.click(".onb-setup > .btn-primary");
      await title(texts.onbCopyTitle);
      await shot(page, name("copy"));
      await page.evaluate(() => window.__zorvaneTest.emit("items_changed", { topId: "t1", insertedId: "t1" }));
      await title(texts.onbSaved);
      await shot(page, name("copy-saved"));
      await title(texts.onbSummonTitle.replace("{hotkey}", "Ctrl+`"));
      await shot(page, name("summon"));
      await page.evaluate(() => window.__zorvaneTest.emit("panel_shown", { seq: 1, passive: false, source: "hotkey", epoch: 1 }));
      await title(texts.onbPasteTitle);
      await shot(page, name("paste"));
      await page.evaluate(() => window.dispatchEvent(new CustomEvent("paste_finished", { detail: { itemId: "t1", requestedEpoch: 1, result: { status: "ok" } } })));
      await title(texts.onbPasteDoneTitle);
      assert.equal(await page.inputValue(".practice-field"), "Zorvane remembers everything I copy.");
      await title(texts.onbDoneTitle);
      await shot(page, name("done"));
      const phases = (await calls(page, "set_onboarding_phase")).map((c) => c.args.phase);
      assert.deepEqual(phases, ["summon", "paste", null]);
      await page.click(".onb-done .btn-primary");
      await called(page, "close_onboarding");
      assert.deepEqual((await calls(page, "close_onboarding"))[0].args, { status: "completed", showPanel: false });
      assert.deepEqual(problems, []);
      await context.close();
    }
  }
});

test("Chinese settings labels are drawn with a CJK font, not missing-glyph boxes", { timeout: 30_000 }, async () => {
  const { page, context } = await openPage(browser, "settings.html", { ...SHELL, locale: "zh-CN" });
  await page.waitForSelector(".page-entry .page-label");
  const drawn = await drawnText(page, ".page-entry .page-label");
  assert.equal(drawn.text, dictionaries["zh-CN"].navGeneral);
  assert.ok(drawn.glyphs, JSON.stringify(drawn));
  await context.close();
});

test("the page list follows the arrow keys, Home and End, and a navigation event", { timeout: 30_000 }, async () => {
  const { page, context, problems } = await openPage(browser, "settings.html", SHELL);
  await page.waitForSelector(".page-entry");
  const shown = () => page.getAttribute(".settings-page", "data-page");
  const focused = () => page.evaluate(() => document.activeElement?.dataset?.page ?? null);
  await page.focus('.page-entry[data-page="general"]');
  await page.keyboard.press("ArrowDown");
  await until(async () => (await shown()) === "shortcuts" && (await focused()) === "shortcuts");
  await page.keyboard.press("End");
  await until(async () => (await shown()) === "about" && (await focused()) === "about");
  await page.keyboard.press("ArrowDown");
  await until(async () => (await shown()) === "general");
  await page.evaluate(() => window.__zorvaneTest.emit("settings_navigate", { seq: 4, page: "privacy" }));
  await until(async () => (await shown()) === "privacy");
  await page.evaluate(() => window.__zorvaneTest.emit("settings_navigate", { seq: 2, page: "about" }));
  await page.evaluate(() => window.__zorvaneTest.emit("settings_navigate", { seq: 5, page: "permissions" }));
  await called(page, "ack_settings_page", 2);
  assert.equal(await shown(), "privacy");
  assert.deepEqual((await calls(page, "ack_settings_page")).map((c) => c.args.seq), [4, 5]);
  assert.deepEqual(problems, []);
  await context.close();
});

// Walks a fresh onboarding page to its copy step.
async function onboardingAtCopy(locale, options = {}) {
  const texts = dictionaries[locale];
  const opened = await openPage(browser, "onboarding.html", { ...SHELL, width: 720, height: 540, locale, ...options });
  const { page } = opened;
  const title = (want) => until(async () => (await page.textContent(".onb-step h1").catch(() => null)) === want);
  await title(texts.onbWelcomeTitle);
  await page.waitForSelector(".onb-welcome .btn-primary:not([disabled])");
  await page.click(".onb-welcome .btn-primary");
  await title(texts.onbSetupTitle);
  await page.click(".onb-setup > .btn-primary");
  await title(texts.onbCopyTitle);
  return { ...opened, texts, title };
}

test("the practice sentence is selected by a click, and keeps the focus and selection when the copy hint appears", { timeout: 60_000 }, async () => {
  const { page, context, problems, texts } = await onboardingAtCopy("en", { clock: true });
  const sentence = () => page.evaluate(() => {
    const a = document.activeElement;
    return { focused: a?.classList.contains("practice-text") ?? false, start: a?.selectionStart, end: a?.selectionEnd, length: a?.value?.length };
  });
  const whole = { focused: true, start: 0, end: texts.onbPracticeSentence.length, length: texts.onbPracticeSentence.length };
  await page.click(".practice-text");
  assert.deepEqual(await sentence(), whole, "a click into it selects it");
  // A second click, into the focused text, selects it whole again.
  await page.click(".practice-text", { position: { x: 40, y: 10 } });
  assert.deepEqual(await sentence(), whole, "a second click selects it");
  await page.clock.fastForward(20_500);
  await until(async () => (await page.textContent(".onb-copy")).includes(texts.onbCopyHint));
  assert.deepEqual(await sentence(), whole, "the hint took the focus or the selection");
  // The copy keys then take the sentence, not the page.
  await page.keyboard.press("Control+A");
  assert.deepEqual(await sentence(), whole);
  assert.ok(!(await page.evaluate(() => String(window.getSelection()))).includes(texts.onbHistorySample1), "the page's own text is selected");
  await shot(page, "onboarding-en-copy-hint");
  assert.deepEqual(problems, []);
  await context.close();
});

test("the Saved badge shows whole beside a copied text of any length, in both languages", { timeout: 90_000 }, async () => {
  for (const locale of ["en", "zh-CN"]) {
    for (const id of ["words-1", "words-40", "words-120", "words-500", "word-60", "word-500"]) {
      const { page, context, problems, texts, title } = await onboardingAtCopy(locale);
      await page.evaluate((i) => window.__zorvaneTest.emit("items_changed", { topId: i, insertedId: i }), id);
      await title(texts.onbSaved);
      const badge = await page.$eval(".onb-row.is-new .badge", (b) => {
        const r = b.getBoundingClientRect();
        const row = b.closest(".onb-row").getBoundingClientRect();
        return { text: b.textContent, clipped: b.scrollWidth > b.clientWidth, inside: r.left >= row.left && r.right <= row.right, width: r.width };
      });
      assert.equal(badge.text, texts.onbSaved, `${locale} ${id}`);
      assert.equal(badge.clipped, false, `${locale} ${id}: the badge is clipped (${badge.width} px)`);
      assert.equal(badge.inside, true, `${locale} ${id}: the badge leaves its row`);
      if (id === "word-500") await shot(page, `onboarding-${locale}-saved-long`);
      assert.deepEqual(problems, []);
      await context.close();
    }
  }
});

test("Skip guide keeps its place on every step; Enter finishes on the last one", { timeout: 60_000 }, async () => {
  for (const locale of ["en", "zh-CN"]) {
    const texts = dictionaries[locale];
    const { page, context, problems } = await openPage(browser, "onboarding.html", { ...SHELL, width: 720, height: 540, locale });
    const title = (want) => until(async () => (await page.textContent(".onb-step h1").catch(() => null)) === want);
    const skip = () => page.$eval(".onb-header .btn", (b) => { const r = b.getBoundingClientRect(); return [Math.round(r.right), Math.round(r.top)]; });
    const places = {};
    await title(texts.onbWelcomeTitle);
    await page.waitForSelector(".onb-welcome .btn-primary:not([disabled])");
    places.welcome = await skip();
    // Enter moves on from every step but the practice steps not yet done.
    await page.keyboard.press("Enter");
    await title(texts.onbSetupTitle);
    places.setup = await skip();
    await page.focus("body");
    await page.keyboard.press("Enter");
    await title(texts.onbCopyTitle);
    places.copy = await skip();
    await page.evaluate(() => window.__zorvaneTest.emit("items_changed", { topId: "t1", insertedId: "t1" }));
    await title(texts.onbSummonTitle.replace("{hotkey}", "Ctrl+`"));
    places.summon = await skip();
    await page.evaluate(() => window.__zorvaneTest.emit("panel_shown", { seq: 1, passive: false, source: "hotkey", epoch: 1 }));
    await title(texts.onbPasteTitle);
    places.paste = await skip();
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("paste_finished", { detail: { itemId: "t1", requestedEpoch: 1, result: { status: "copied_only" } } })));
    await title(texts.onbDoneTitle);
    for (const [step, at] of Object.entries(places)) assert.deepEqual(at, places.welcome, `${locale}: Skip guide moved on ${step}`);
    assert.equal(await page.$(".onb-header .btn"), null, "Skip guide on the last step");
    assert.equal((await calls(page, "close_onboarding")).length, 0);
    await page.focus("body");
    await page.keyboard.press("Enter");
    await called(page, "close_onboarding");
    assert.deepEqual((await calls(page, "close_onboarding"))[0].args, { status: "completed", showPanel: false });
    assert.deepEqual(problems, []);
    await context.close();
  }
});

// A first start with the panel hotkey taken: the pages can load before its registration has ended.
// The program then records the refusal (as the user reads it, without the X error) and sends
// `settings_changed`: the tour's setup step says the shortcut is in use and offers a free one, and
// the settings show their banner, as they do when the refusal was there before they loaded.
test("a hotkey refused after the pages loaded shows in the tour's setup step and the settings' banner", { timeout: 60_000 }, async () => {
  const texts = dictionaries.en;
  const refusal = "Ctrl+`: hotkey registration failed: RegisterHotKey(Ctrl+`) failed (may be occupied by another app)";
  const suggestion = texts.hotkeySuggest.replace("{hotkey}", "Ctrl+Alt+V");
  const labels = (page) => page.$$eval(".btn-label", (els) => els.map((e) => e.textContent));

  const tour = await openPage(browser, "onboarding.html", { ...SHELL, width: 720, height: 540, locale: "en" });
  const title = (want) => until(async () => (await tour.page.textContent(".onb-step h1").catch(() => null)) === want);
  await title(texts.onbWelcomeTitle);
  await tour.page.waitForSelector(".onb-welcome .btn-primary:not([disabled])");
  await tour.page.click(".onb-welcome .btn-primary");
  await title(texts.onbSetupTitle);
  assert.equal(await tour.page.$(".onb-setup .field-error"), null);
  await tour.page.evaluate((e) => window.__zorvaneTest.registrationEnded(e), refusal);
  await until(async () => (await tour.page.textContent(".onb-setup .field-error").catch(() => null)) === texts.onbHotkeyTaken);
  await until(async () => (await labels(tour.page)).includes(suggestion));
  await shot(tour.page, "onboarding-en-setup-hotkey-taken-late");
  assert.deepEqual(tour.problems, []);
  await tour.context.close();

  const settings = await openPage(browser, "settings.html?page=shortcuts", { ...SHELL, locale: "en" });
  await settings.page.waitForSelector('.settings-page[data-page="shortcuts"]');
  assert.equal(await settings.page.$(".banner-danger"), null);
  await settings.page.evaluate((e) => window.__zorvaneTest.registrationEnded(e), refusal);
  await settings.page.waitForSelector(".banner-danger");
  assert.equal((await settings.page.textContent(".banner-danger .banner-title")).trim(), texts.hotkeyErrorBannerTitle);
  assert.ok((await settings.page.textContent(".banner-danger")).includes(texts.hotkeyErrorBannerBody.replace("{detail}", refusal)));
  await until(async () => (await labels(settings.page)).includes(suggestion));
  await shot(settings.page, "settings-en-shortcuts-hotkey-taken-late");
  assert.deepEqual(settings.problems, []);
  await settings.context.close();
});

// "Nothing happens?" after 10 s in the summon step, with the hotkey registered: the help offers the
// fix of a taken hotkey, a free shortcut to switch to and "Choose my own".
test("the summon step's help offers a free shortcut while the hotkey is registered", { timeout: 60_000 }, async () => {
  const { page, context, problems, texts, title } = await onboardingAtCopy("en", { clock: true });
  await page.evaluate(() => window.__zorvaneTest.emit("items_changed", { topId: "t1", insertedId: "t1" }));
  await title(texts.onbSaved);
  await page.clock.fastForward(1_500);
  await title(texts.onbSummonTitle.replace("{hotkey}", "Ctrl+`"));
  await page.clock.fastForward(10_500);
  await until(async () => (await page.textContent(".onb-help summary").catch(() => null)) === texts.onbNoReaction);
  await page.click(".onb-help summary");
  const want = [texts.onbHotkeySwitch.replace("{hotkey}", "Ctrl+Alt+V"), texts.onbHotkeyOwn];
  await until(async () => JSON.stringify(await page.$$eval(".onb-help .btn-label", (els) => els.map((e) => e.textContent))) === JSON.stringify(want));
  await shot(page, "onboarding-en-summon-help");
  assert.deepEqual(problems, []);
  await context.close();
});

// An app's icon arrives later (`app_icon`): until then its row shows no image at all (an image
// without a source draws an empty box, which reads as an unticked box beside the switch), then the
// icon the program sent; an app without an icon stays without one. One copy is one "copy".
test("privacy: each app's icon is drawn once it is known, with no empty box before", { timeout: 60_000 }, async () => {
  const ICON = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGNg+M/AwMDAwMDAwMDAAAAbhQH/2+g9jAAAAABJRU5ErkJggg==";
  const { page, context, problems } = await openPage(browser, "settings.html?icons=held&page=privacy", { ...SHELL, locale: "en" });
  await page.waitForSelector(".app-row .switch, .app-row [role=switch]");
  const rows = () => page.$$eval(".app-row", (els) => els.map((e) => ({
    name: e.querySelector(".app-name").textContent,
    hint: e.querySelector(".setting-hint")?.textContent ?? null,
    images: [...e.querySelectorAll("img")].map((i) => i.naturalWidth),
  })));
  await until(async () => (await calls(page, "app_icon")).length === 3);
  assert.deepEqual((await calls(page, "app_icon")).map((c) => c.args.id).sort(), ["firefox", "gedit", "keepassxc"]);
  assert.deepEqual(await rows(), [
    { name: "KeePassXC", hint: null, images: [] },
    { name: "Firefox", hint: "12 copies", images: [] },
    { name: "Text Editor <script>", hint: "gedit · 1 copy", images: [] },
    { name: "keepassxc", hint: "", images: [] },
  ]);
  await shot(page, "settings-privacy-icons-unknown");

  await page.evaluate((icon) => window.__zorvaneTest.answerIcons({ firefox: icon }), ICON);
  await until(async () => (await rows()).some((r) => r.images.length > 0 && r.images[0] > 0));
  assert.deepEqual((await rows()).map((r) => [r.name, r.images]),
    [["KeePassXC", []], ["Firefox", [2]], ["Text Editor <script>", []], ["keepassxc", []]]);
  await shot(page, "settings-privacy-icons-known");
  assert.deepEqual(problems, []);
  await context.close();
});
