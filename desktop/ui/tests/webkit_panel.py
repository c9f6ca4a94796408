#!/usr/bin/python3
"""The panel page in a real WebKitGTK view (the engine of the program's windows), with the tests'
stand-in shell.js answering for the program: the rows are listed with their day headers and
times, a search narrows them, Enter shows the paste notice, and the page logs no error.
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
gi.require_version("WebKit2", "4.1")
gi.require_foreign("cairo")
from gi.repository import GLib, Gio, Gtk, WebKit2  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
UI = os.path.dirname(HERE)
SHOTS = os.environ.get("ZORVANE_SCREENSHOTS", os.path.join(HERE, "screenshots"))
TYPES = {".html": "text/html", ".js": "text/javascript", ".css": "text/css"}
PNG = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000002000000020802000000fdd49a73"
    "000000164944415478da63f8cfc0c0f01f0c18181818000000250201fd5b7b2c5e"
    "0000000049454e44ae426082")
TIMEOUT_S = 20


def serve(request):
    path = request.get_path().lstrip("/") or "panel.html"
    if request.get_scheme() == "zorvane-media":
        data, mime = PNG, "image/png"
    else:
        file = os.path.join(HERE, "page_shell.js") if path == "shell.js" else os.path.normpath(os.path.join(UI, path))
        if not (file.startswith(UI + os.sep) or file == os.path.join(HERE, "page_shell.js")) or not os.path.isfile(file):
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


class Page:
    def __init__(self, locale):
        content = WebKit2.UserContentManager()
        for source in (f"window.__ZORVANE_LOCALE__ = {json.dumps(locale)};", CONSOLE_SCRIPT):
            content.add_script(WebKit2.UserScript.new(
                source, WebKit2.UserContentInjectedFrames.TOP_FRAME, WebKit2.UserScriptInjectionTime.START, None, None))
        self.view = WebKit2.WebView.new_with_user_content_manager(content)
        self.window = Gtk.Window()
        self.window.set_default_size(440, 620)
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

    def shot(self, name):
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
        box["surface"].write_to_png(os.path.join(SHOTS, f"webkit-panel-{name}.png"))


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


def main():
    register_schemes()
    failures = []
    for locale in ("en", "zh-CN"):
        try:
            run(locale)
            print(f"ok - WebKit panel in {locale}")
        except AssertionError as e:
            failures.append(f"{locale}: {e}")
            print(f"not ok - WebKit panel in {locale}: {e}")
    sys.stdout.flush()
    return 1 if failures else 0


if __name__ == "__main__":
    code = main()
    # Leaves without tearing WebKit down: its shutdown under a private X server can crash after
    # every check has already been reported.
    os._exit(code)
