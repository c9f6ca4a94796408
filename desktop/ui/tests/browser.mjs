// Headless Chromium (Debian's package, never a downloaded browser) serving the page bundle from
// the source tree, with tests/page_shell.js standing in for the bundle's shell.js.
import { chromium } from "playwright-core";
import { readFile, mkdir } from "node:fs/promises";
import { existsSync } from "node:fs";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";

export const ORIGIN = "http://zorvane.test";
const ui = fileURLToPath(new URL("..", import.meta.url));
const standIn = fileURLToPath(new URL("./page_shell.js", import.meta.url));
const QRCODE = "/usr/share/javascript/qrcode-generator/qrcode.js";
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".svg": "image/svg+xml" };

// A 2×2 PNG for every image the pages ask of the media scheme.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGNg+M/AwMDAwMDAwMDAAAAbhQH/2+g9jAAAAABJRU5ErkJggg==", "base64");

export const screenshotDir = process.env.ZORVANE_SCREENSHOTS ?? join(ui, "tests", "screenshots");

export async function launch() {
  const executablePath = process.env.ZORVANE_CHROMIUM ?? "/usr/bin/chromium";
  if (!existsSync(executablePath)) throw new Error(`Chromium not found at ${executablePath} (scripts/setup installs it)`);
  await mkdir(screenshotDir, { recursive: true });
  return chromium.launch({ executablePath, args: ["--no-sandbox", "--disable-gpu", "--font-render-hinting=none"], timeout: 30_000 });
}

/**
 * A page of the bundle. The user agent names Windows only so that image URLs take the web-host
 * form that this browser can be made to serve; the platform stays Linux.
 */
export async function openPage(browser, path, { locale = "en", scheme = "dark", width = 440, height = 620, shell = "page_shell.js",
  clock = false } = {}) {
  const context = await browser.newContext({
    viewport: { width, height }, colorScheme: scheme, locale,
    userAgent: "Mozilla/5.0 (X11; Linux x86_64; like Windows) ZorvaneTest",
  });
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error" || m.type() === "warning") problems.push(`${m.type()}: ${m.text()}`); });
  page.on("pageerror", (e) => problems.push(`pageerror: ${e.message}`));
  page.on("requestfailed", (r) => problems.push(`request failed: ${r.url()}`));
  await context.route("http://zorvane-media.localhost/**", (route) => route.fulfill({ status: 200, contentType: "image/png", body: PNG }));
  await context.route(`${ORIGIN}/**`, async (route) => {
    const url = new URL(route.request().url());
    const rel = normalize(decodeURIComponent(url.pathname)).replace(/^\/+/, "");
    const shellFile = shell === "page_shell.js" ? standIn : fileURLToPath(new URL(`./${shell}`, import.meta.url));
    // qrcode.js is copied into the bundle at build time; here it comes from its Debian package.
    const file = rel === "shell.js" ? shellFile : rel === "qrcode.js" ? QRCODE : join(ui, rel);
    if (!file.startsWith(ui) && file !== shellFile && file !== QRCODE) return route.fulfill({ status: 403 });
    try {
      return route.fulfill({ status: 200, contentType: TYPES[extname(file)] ?? "application/octet-stream", body: await readFile(file) });
    } catch {
      return route.fulfill({ status: 404 });
    }
  });
  // With `clock`, the page's timers run on Playwright's clock, which the test can move on.
  if (clock) await context.clock.install();
  await page.addInitScript((l) => { window.__ZORVANE_LOCALE__ = l; }, locale);
  await page.goto(`${ORIGIN}/${path}`);
  return { page, context, problems };
}

/**
 * The text of the element that `selector` finds, and whether it draws in the element's own font
 * other pixels than as many missing-glyph boxes (U+FFFF is never a glyph). A CJK face's box is as
 * wide as its characters, so only the pixels tell the two apart.
 */
export function drawnText(page, selector) {
  return page.evaluate((q) => {
    const el = document.querySelector(q);
    const text = el.textContent;
    const family = getComputedStyle(el).fontFamily;
    const draw = (t) => {
      const canvas = document.createElement("canvas");
      canvas.width = 480;
      canvas.height = 64;
      const g = canvas.getContext("2d");
      g.font = `32px ${family}`;
      g.fillText(t, 4, 44);
      return g.getImageData(0, 0, canvas.width, canvas.height).data.join(",");
    };
    const count = [...text].length;
    return { text, count, glyphs: draw(text) !== draw("\uffff".repeat(count)), family };
  }, selector);
}
