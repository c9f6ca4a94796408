#!/usr/bin/python3
"""The panel page in a real WebKitGTK view (the engine of the program's windows), with the tests'
stand-in shell.js answering for the program: the rows are listed with their day headers and
times, a search narrows them, Enter shows the paste notice, the filter menu stays under its
button, and the page logs no error. Also the onboarding page's copy step, clicked through GTK.
Run under a private X server and session bus (see CMakeLists.txt). Screenshots go to
$ZORVANE_SCREENSHOTS. Exits non-zero with the reason on the first failed check."""

import json
import os
import re
import sys
import time

# A private X server has no GL: draw without the compositor so snapshots hold the page.
os.environ.setdefault("WEBKIT_DISABLE_COMPOSITING_MODE", "1")

import gi  # noqa: E402

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("WebKit2", "4.1")
gi.require_foreign("cairo")
from gi.repository import Gdk, GLib, Gio, Gtk, WebKit2  # noqa: E402

from webkit_fonts import FontProbe  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
UI = os.path.dirname(HERE)
SHOTS = os.environ.get("ZORVANE_SCREENSHOTS", os.path.join(HERE, "screenshots"))
TYPES = {".html": "text/html", ".js": "text/javascript", ".css": "text/css"}
PNG = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000002000000020802000000fdd49a73"
    "000000164944415478da63f8cfc0c0f01f0c18181818000000250201fd5b7b2c5e"
    "0000000049454e44ae426082")
TIMEOUT_S = 20


# The stand-in shell.js of the page being tested: the panel's, or the settings and onboarding pages'.
STAND_IN = {"file": "page_shell.js"}


def serve(request):
    path = request.get_path().lstrip("/") or "panel.html"
    if request.get_scheme() == "zorvane-media":
        data, mime = PNG, "image/png"
    else:
        stand_in = os.path.join(HERE, STAND_IN["file"])
        file = stand_in if path == "shell.js" else os.path.normpath(os.path.join(UI, path))
        if not (file.startswith(UI + os.sep) or file == stand_in) or not os.path.isfile(file):
            request.finish_error(GLib.Error.new_literal(Gio.io_error_quark(), "not found", Gio.IOErrorEnum.NOT_FOUND))
            return
        with open(file, "rb") as f:
            data = f.read()
        mime = TYPES.get(os.path.splitext(file)[1], "application/octet-stream")
    stream = Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(data))
    request.finish(stream, len(data), mime)


def register_schemes():
    context = WebKit2.WebContext.get_default()
    for scheme in ("zorvane-app", "zorvane-media"):
        context.register_uri_scheme(scheme, serve)
    security = context.get_security_manager()
    security.register_uri_scheme_as_secure("zorvane-app")
    security.register_uri_scheme_as_cors_enabled("zorvane-app")


# Keeps the page's console errors, warnings and uncaught errors where the test can read them.
CONSOLE_SCRIPT = """
window.__consoleProblems = [];
for (const level of ["error", "warn"]) {
  const original = console[level].bind(console);
  console[level] = (...args) => { window.__consoleProblems.push(level + ": " + args.map(String).join(" ")); original(...args); };
}
window.addEventListener("error", (e) => window.__consoleProblems.push("error: " + e.message));
window.addEventListener("unhandledrejection", (e) => window.__consoleProblems.push("unhandled: " + String(e.reason)));
"""


# Timers of 20 seconds and more run after 2.5 s, so that a page's late hints come in a short test.
QUICK_LATE_TIMERS = """
const plainSetTimeout = window.setTimeout.bind(window);
window.setTimeout = (fn, ms, ...args) => plainSetTimeout(fn, ms >= 20000 ? 2500 : ms, ...args);
"""


class Page:
    def __init__(self, locale, size=(440, 620), scripts=()):
        content = WebKit2.UserContentManager()
        for source in (f"window.__ZORVANE_LOCALE__ = {json.dumps(locale)};", CONSOLE_SCRIPT, *scripts):
            content.add_script(WebKit2.UserScript.new(
                source, WebKit2.UserContentInjectedFrames.TOP_FRAME, WebKit2.UserScriptInjectionTime.START, None, None))
        self.view = WebKit2.WebView.new_with_user_content_manager(content)
        self.window = Gtk.Window()
        self.window.set_default_size(*size)
        self.window.add(self.view)
        self.window.show_all()
        self.console = []

    def load(self, url):
        self.view.load_uri(url)

    def js(self, script):
        """Runs an async function body in the page and returns its JSON result."""
        box = {}
        wrapped = f"return JSON.stringify(await (async () => {{ {script} }})());"

        def done(view, result):
            try:
                value = view.call_async_javascript_function_finish(result)
                box["value"] = json.loads(value.to_string()) if value and not value.is_undefined() else None
            except GLib.Error as e:
                box["error"] = e.message
        self.view.call_async_javascript_function(wrapped, -1, None, None, None, None, done)
        deadline = time.monotonic() + TIMEOUT_S
        while "value" not in box and "error" not in box:
            if time.monotonic() > deadline:
                raise AssertionError(f"script timed out: {script[:80]}")
            Gtk.main_iteration_do(False)
            time.sleep(0.002)
        if "error" in box:
            raise AssertionError(f"script failed: {box['error']}: {script[:80]}")
        return box["value"]

    def wait(self, condition, what):
        deadline = time.monotonic() + TIMEOUT_S
        while not self.js(f"return Boolean({condition});"):
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}")
            for _ in range(20):
                Gtk.main_iteration_do(False)
            time.sleep(0.02)

    def settle(self, ms):
        deadline = time.monotonic() + ms / 1000
        while time.monotonic() < deadline:
            Gtk.main_iteration_do(False)
            time.sleep(0.005)

    def click(self, selector):
        """A real press and release of the first button at the middle of the element, through GTK."""
        x, y = self.js(f"const r = document.querySelector({json.dumps(selector)}).getBoundingClientRect();"
                       "return [r.left + r.width / 2, r.top + r.height / 2];")
        pointer = Gdk.Display.get_default().get_default_seat().get_pointer()
        for kind in (Gdk.EventType.BUTTON_PRESS, Gdk.EventType.BUTTON_RELEASE):
            event = Gdk.Event.new(kind)
            event.button.window = self.view.get_window()
            event.button.send_event = 1
            event.button.x, event.button.y = float(x), float(y)
            event.button.button = 1
            event.button.time = Gtk.get_current_event_time()
            event.set_device(pointer)
            self.view.event(event)
            self.settle(60)

    def shot(self, name, prefix="panel"):
        box = {}

        def done(view, result):
            try:
                box["surface"] = view.get_snapshot_finish(result)
            except Exception as e:  # noqa: BLE001 - reported as the check's failure below
                box["surface"] = None
                box["error"] = str(e)
        self.view.get_snapshot(WebKit2.SnapshotRegion.VISIBLE, WebKit2.SnapshotOptions.NONE, None, done)
        while "surface" not in box:
            Gtk.main_iteration_do(True)
        check(box["surface"] is not None, f"snapshot failed: {box.get('error')}")
        os.makedirs(SHOTS, exist_ok=True)
        box["surface"].write_to_png(os.path.join(SHOTS, f"webkit-{prefix}-{name}.png"))
        return box["surface"]


def check(cond, message):
    if not cond:
        raise AssertionError(message)


def run(locale):
    page = Page(locale)
    page.load("zorvane-app://localhost/panel.html?cloud=1")
    page.wait("document.querySelectorAll('.list .row').length >= 7", "the seeded rows")
    check(page.js("return document.documentElement.lang;") == locale, "document language")
    title = page.js("return document.querySelector('.row[data-id=\"h1\"] .row-title').textContent;")
    check(title.startswith("<b>bold</b><script>"), f"markup shown as text: {title!r}")
    headers = page.js("return [...document.querySelectorAll('.day-header')].map((e) => e.textContent);")
    check(len(headers) >= 3 and all(h.strip() for h in headers), f"day headers: {headers}")
    times = page.js("return [...document.querySelectorAll('.row-meta')].map((e) => e.textContent);")
    check(all(t.strip() for t in times), f"row times: {times}")
    # WebKit's own Intl: English times of day as "7:05 AM", Chinese as "07:05".
    clock = re.compile(r"\d{1,2}:\d{2}\s?[AP]M" if locale == "en" else r"\b\d{2}:\d{2}\b")
    check(sum(1 for t in times if clock.search(t)) >= 5, f"times of day in {locale}: {times}")
    weekday = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), " if locale == "en" else r"· 星期.$")
    check(any(weekday.search(h) for h in headers), f"dated day headers in {locale}: {headers}")
    page.wait("document.querySelector('.row[data-id=\"i1\"] img')?.naturalWidth > 0", "the thumbnail")
    page.js("window.__zorvaneTest.show(); return null;")
    page.wait("document.activeElement?.id === 'search'", "the search box focused on show")
    page.shot(f"{locale}-list")
    page.js("const s = document.getElementById('search'); s.value = 'bold';"
            "s.dispatchEvent(new InputEvent('input', { bubbles: true })); return null;")
    page.wait("document.querySelectorAll('.list .row').length === 1", "the search to narrow the list")
    page.shot(f"{locale}-search")
    page.js("document.querySelector('.list').focus();"
            "document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); return null;")
    page.wait("document.querySelector('.notice-warn')", "the paste notice")
    paste = page.js("return window.__zorvaneTest.calls.find((c) => c.name === 'paste').args;")
    check(paste == {"id": "h1", "plain": False, "epoch": 2}, f"paste arguments: {paste}")
    page.shot(f"{locale}-paste-notice")
    problems = page.js("return window.__consoleProblems;")
    check(problems == [], f"console problems: {problems}")
    page.window.destroy()


RECT = "const r = document.querySelector(%s).getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom];"


def rect(page, selector):
    return page.js(RECT % json.dumps(selector))


def run_filters(locale):
    """The filter menu stays under its button through each pick; the button's tooltip stays inside
    the panel and never shows over the open menu."""
    texts = {"en": ("More filters", "Today"), "zh-CN": ("更多筛选", "今天")}[locale]
    page = Page(locale)
    page.load("zorvane-app://localhost/panel.html")
    page.wait("document.querySelectorAll('.list .row').length >= 7", "the seeded rows")
    hover = "document.querySelector('#more-filters').dispatchEvent(new PointerEvent('pointerenter')); return null;"
    page.js(hover)
    page.wait("document.querySelector('.tooltip')", "the filter button's tooltip")
    tip = rect(page, ".tooltip")
    width = page.js("return window.innerWidth;")
    check(page.js("return document.querySelector('.tooltip').textContent;") == texts[0], "the tooltip's text")
    check(tip[0] >= 4 and tip[2] <= width - 4 and tip[1] >= 4, f"the tooltip at {tip} in a panel {width} wide")
    page.click("#more-filters")
    page.wait("document.querySelector('.filter-menu h3')", "the filter menu")
    button, first, header = rect(page, "#more-filters"), rect(page, ".filter-menu"), rect(page, ".panel-header")
    check(first[1] >= button[3], f"the menu at {first}, its button at {button}")
    page.js("document.querySelector('#more-filters').dispatchEvent(new PointerEvent('pointerleave'));" + hover)
    page.settle(700)
    check(page.js("return document.querySelectorAll('.tooltip').length;") == 0, "a tooltip over the open menu")
    for pick in ("Code", texts[1], "Text Editor"):
        page.js("const b = [...document.querySelectorAll('.filter-menu .menu-item')].reverse()"
                f".find((e) => e.textContent.includes({json.dumps(pick)})); b.click(); return null;")
        page.settle(150)
        now = rect(page, ".filter-menu")
        check(now[1] == first[1] and now[1] >= header[3], f"after {pick} the menu is at {now}, was at {first}")
    page.shot(f"{locale}-filters-after-picks")
    problems = page.js("return window.__consoleProblems;")
    check(problems == [], f"console problems: {problems}")
    page.window.destroy()


def run_onboarding(locale):
    """The practice sentence: a real click selects it whole, and the copy hint that comes later
    leaves it focused and selected. The Saved badge shows whole beside a long copied text."""
    saved = {"en": "Saved", "zh-CN": "已保存"}[locale]
    STAND_IN["file"] = "settings_shell.js"
    try:
        page = Page(locale, size=(720, 540), scripts=(QUICK_LATE_TIMERS,))
        page.load("zorvane-app://localhost/onboarding.html")
        page.wait("document.querySelector('.onb-welcome .btn-primary:not([disabled])')", "the welcome step")
        page.js("document.querySelector('.onb-welcome .btn-primary').click(); return null;")
        page.wait("document.querySelector('.onb-setup > .btn-primary')", "the setup step")
        page.js("document.querySelector('.onb-setup > .btn-primary').click(); return null;")
        page.wait("document.querySelector('.onb-copy .practice-text')", "the copy step")
        page.settle(400)
        state = ("const a = document.activeElement; return [a.classList.contains('practice-text'), a.selectionStart, a.selectionEnd,"
                 " a.value.length, document.querySelectorAll('.onb-copy .setting-hint').length];")
        for n in (1, 2):
            page.click(".practice-text")
            got = page.js(state)
            check(got[:3] == [True, 0, got[3]], f"click {n}: the practice sentence is not selected whole: {got}")
        page.wait("document.querySelectorAll('.onb-copy .setting-hint').length === 2", "the copy hint")
        got = page.js(state)
        check(got[:3] == [True, 0, got[3]], f"after the copy hint the sentence is not focused and selected: {got}")
        page.shot(f"{locale}-copy-hint", prefix="onboarding")
        page.js("window.__zorvaneTest.emit('items_changed', { topId: 'word-500', insertedId: 'word-500' }); return null;")
        page.wait("document.querySelector('.onb-row.is-new .badge')", "the Saved badge")
        badge = page.js("const b = document.querySelector('.onb-row.is-new .badge'); const row = b.closest('.onb-row').getBoundingClientRect();"
                        "const r = b.getBoundingClientRect(); return [b.textContent, b.scrollWidth <= b.clientWidth, r.right <= row.right];")
        check(badge == [saved, True, True], f"the Saved badge beside a long text: {badge}")
        page.shot(f"{locale}-saved-long", prefix="onboarding")
        problems = page.js("return window.__consoleProblems;")
        check(problems == [], f"console problems: {problems}")
        page.window.destroy()
    finally:
        STAND_IN["file"] = "page_shell.js"


def run_fonts(locale):
    """The panel's font (that of "Search…" and "No results for “…”") takes "…" and "“" from a
    Latin face in English and from a CJK face in Chinese."""
    page = Page(locale)
    page.load("zorvane-app://localhost/panel.html")
    page.wait("document.querySelectorAll('.list .row').length >= 7", "the seeded rows")
    probe = FontProbe(locale, ".list .row")
    answer = page.js(probe.script)
    problems = probe.problems(answer, page.shot(f"{locale}-marks"))
    check(problems == [], "; ".join(problems))
    page.window.destroy()


def main():
    register_schemes()
    failures = []
    for name, fn in (("panel", run), ("filter menu", run_filters), ("onboarding copy step", run_onboarding), ("panel marks", run_fonts)):
        for locale in ("en", "zh-CN"):
            try:
                fn(locale)
                print(f"ok - WebKit {name} in {locale}")
            except AssertionError as e:
                failures.append(f"{name} {locale}: {e}")
                print(f"not ok - WebKit {name} in {locale}: {e}")
    sys.stdout.flush()
    return 1 if failures else 0


if __name__ == "__main__":
    code = main()
    # Leaves without tearing WebKit down: its shutdown under a private X server can crash after
    # every check has already been reported.
    os._exit(code)
