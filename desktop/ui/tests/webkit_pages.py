#!/usr/bin/python3
"""The settings and onboarding pages in the WebKitGTK engine that the program's windows use.

Serves the page bundle from the source tree on the app scheme, with settings_shell.js standing in
for shell.js, loads each scene in turn, drives it by a script, and checks what the page drew and
that no script error or console error happened. Run under a private X server:

    testing/x_server.sh webkit_pages.py SCREENSHOT_DIR
"""
import json
import mimetypes
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
gi.require_version("Soup", "3.0")
from gi.repository import Gio, GLib, Gtk, Soup, WebKit2  # noqa: E402

from webkit_fonts import FontProbe  # noqa: E402

HERE = os.path.dirname(os.path.realpath(__file__))
UI = os.path.dirname(HERE)
QRCODE = "/usr/share/javascript/qrcode-generator/qrcode.js"
CSP = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' zorvane-media: data:; "
       "font-src 'self'; connect-src 'none'; frame-src 'none'; object-src 'none'; base-uri 'none'")

# Each scene: the page with its query, a script run once the page drew (it returns what to check,
# possibly after waiting), and the checks on that answer.
SCENES = [
    ("settings-en", "settings.html?lan=host&page=sync", "en",
     """const until = async (f) => { for (let i = 0; i < 100 && !f(); i++) await new Promise(r => setTimeout(r, 50)); };
        await until(() => document.querySelector('.device-row'));
        [...document.querySelectorAll('.btn-label')].find(b => b.textContent === 'Add device')?.click();
        await until(() => document.querySelector('svg.qr path'));
        return { page: document.querySelector('.settings-page')?.dataset.page, qr: !!document.querySelector('svg.qr path'),
                 names: [...document.querySelectorAll('.device-name')].map(e => e.textContent), lang: document.documentElement.lang };""",
     lambda r: r["page"] == "sync" and r["qr"] and "Desk <b>PC</b>" in r["names"] and r["lang"] == "en"),
    ("settings-zh", "settings.html?page=about", "zh-CN",
     """const until = async (f) => { for (let i = 0; i < 100 && !f(); i++) await new Promise(r => setTimeout(r, 50)); };
        await until(() => document.querySelector('.settings-page[data-page="about"]'));
        return { page: document.querySelector('.settings-page')?.dataset.page, lang: document.documentElement.lang,
                 nav: document.querySelector('.page-entry .page-label')?.textContent };""",
     lambda r: r["page"] == "about" and r["lang"] == "zh-CN" and r["nav"] == "通用"),
    ("onboarding-en", "onboarding.html", "en",
     """const until = async (f) => { for (let i = 0; i < 200 && !f(); i++) await new Promise(r => setTimeout(r, 50)); };
        const title = () => document.querySelector('.onb-step h1')?.textContent;
        const skips = [];
        const skip = () => { const r = document.querySelector('.onb-header .btn')?.getBoundingClientRect(); skips.push(r ? [r.right, r.top] : null); };
        const enter = () => document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
        await until(() => document.querySelector('.onb-welcome .btn-primary:not([disabled])'));
        skip();
        document.querySelector('.onb-welcome .btn-primary').click();
        await until(() => title() === 'Set it up');
        skip();
        document.querySelector('.onb-setup > .btn-primary').click();
        await until(() => title() === 'Copy something');
        skip();
        window.__zorvaneTest.emit('items_changed', { topId: 't1', insertedId: 't1' });
        await until(() => title() === 'Press Ctrl+`');
        skip();
        window.__zorvaneTest.emit('panel_shown', { seq: 1, passive: false, source: 'hotkey', epoch: 1 });
        await until(() => title() === 'Paste it back');
        skip();
        window.dispatchEvent(new CustomEvent('paste_finished', { detail: { itemId: 't1', requestedEpoch: 1, result: { status: 'ok' } } }));
        await until(() => title() === "You're ready");
        const closedBefore = window.__zorvaneTest.named('close_onboarding').length;
        enter();
        await until(() => window.__zorvaneTest.named('close_onboarding').length > 0);
        return { title: title(), phases: window.__zorvaneTest.named('set_onboarding_phase').map(c => c.args.phase),
                 skips: new Set(skips.map(s => JSON.stringify(s))).size, closedBefore,
                 closed: window.__zorvaneTest.named('close_onboarding').map(c => c.args) };""",
     lambda r: r["title"] == "You're ready" and r["phases"] == ["summon", "paste", None] and r["skips"] == 1
     and r["closedBefore"] == 0 and r["closed"] == [{"status": "completed", "showPanel": False}]),
]

def font_scene(name, path, locale):
    """A scene that checks which face draws "…" and "“": a Latin one in English, a CJK one in Chinese."""
    probe = FontProbe(locale, ".settings-page, .onb-step h1")
    return (name, path, locale, probe.script, lambda r: r["lang"] == locale, probe.problems)


SCENES += [
    font_scene("fonts-settings-en", "settings.html?page=clipboard", "en"),
    font_scene("fonts-settings-zh", "settings.html?page=clipboard", "zh-CN"),
    font_scene("fonts-onboarding-en", "onboarding.html", "en"),
    font_scene("fonts-onboarding-zh", "onboarding.html", "zh-CN"),
]

WATCH = """
window.__pageProblems = [];
window.addEventListener('error', (e) => window.__pageProblems.push('error: ' + e.message));
window.addEventListener('unhandledrejection', (e) => window.__pageProblems.push('rejection: ' + String(e.reason)));
for (const level of ['error', 'warn']) {
  const original = console[level].bind(console);
  console[level] = (...args) => { window.__pageProblems.push(level + ': ' + args.map(String).join(' ')); original(...args); };
}
"""


def serve(request):
    path = request.get_path().lstrip("/")
    if path == "shell.js":
        file = os.path.join(HERE, "settings_shell.js")
    elif path == "qrcode.js":
        file = QRCODE
    else:
        file = os.path.realpath(os.path.join(UI, path))
        if not file.startswith(UI + os.sep) or "/tests/" in file[len(UI):] + "/":
            request.finish_error(GLib.Error.new_literal(Gio.io_error_quark(), "not in the bundle", Gio.IOErrorEnum.NOT_FOUND))
            return
    try:
        with open(file, "rb") as f:
            data = f.read()
    except OSError:
        request.finish_error(GLib.Error.new_literal(Gio.io_error_quark(), "not found", Gio.IOErrorEnum.NOT_FOUND))
        return
    mime = "text/javascript" if file.endswith((".js", ".mjs")) else (mimetypes.guess_type(file)[0] or "application/octet-stream")
    response = WebKit2.URISchemeResponse.new(Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(data)), len(data))
    response.set_content_type(mime)
    # Pages get the same policy as in the program's windows.
    headers = Soup.MessageHeaders.new(Soup.MessageHeadersType.RESPONSE)
    headers.append("Content-Security-Policy", CSP)
    response.set_http_headers(headers)
    request.finish_with_response(response)


def main():
    shots = sys.argv[1] if len(sys.argv) > 1 else "/tmp"
    os.makedirs(shots, exist_ok=True)
    context = WebKit2.WebContext.get_default()
    context.register_uri_scheme("zorvane-app", serve)
    security = context.get_security_manager()
    security.register_uri_scheme_as_secure("zorvane-app")
    security.register_uri_scheme_as_cors_enabled("zorvane-app")
    failures = []
    window = Gtk.OffscreenWindow()
    window.set_default_size(760, 600)

    def run(index):
        if index >= len(SCENES):
            Gtk.main_quit()
            return
        name, path, locale, script, ok, *pixels = SCENES[index]
        answered = {}
        manager = WebKit2.UserContentManager()
        start = WATCH + f"window.__ZORVANE_LOCALE__ = {json.dumps(locale)};"
        manager.add_script(WebKit2.UserScript.new(start, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                                  WebKit2.UserScriptInjectionTime.START, None, None))
        view = WebKit2.WebView.new_with_user_content_manager(manager)
        for child in window.get_children():
            window.remove(child)
        window.add(view)
        window.show_all()
        give_up = GLib.timeout_add(30000, lambda: (failures.append(f"{name}: timed out"), next_scene(view, index), False)[-1])

        def checked(v, result):
            GLib.source_remove(give_up)
            try:
                value = json.loads(v.call_async_javascript_function_finish(result).to_string())
                answer, problems = value["answer"], value["problems"]
                answered["answer"] = answer
                if not ok(answer):
                    failures.append(f"{name}: unexpected page state {answer}")
                if problems:
                    failures.append(f"{name}: {problems}")
            except Exception as e:  # a script error or a broken answer fails the scene
                failures.append(f"{name}: {e}")
            v.get_snapshot(WebKit2.SnapshotRegion.VISIBLE, WebKit2.SnapshotOptions.NONE, None, saved, None)

        def saved(v, result, _):
            try:
                surface = v.get_snapshot_finish(result)
                surface.write_to_png(os.path.join(shots, f"webkit-{name}.png"))
                if pixels and "answer" in answered:
                    failures.extend(f"{name}: {p}" for p in pixels[0](answered["answer"], surface))
            except Exception as e:
                failures.append(f"{name}: no screenshot: {e}")
            next_scene(v, index)

        def loaded(v, event):
            if event != WebKit2.LoadEvent.FINISHED:
                return
            body = f"return (async () => {{ const answer = await (async () => {{ {script} }})(); return JSON.stringify({{ answer, problems: window.__pageProblems }}); }})();"
            v.call_async_javascript_function(body, -1, None, None, None, None, checked)

        view.connect("load-changed", loaded)
        view.load_uri(f"zorvane-app://localhost/{path}")

    def next_scene(view, index):
        GLib.idle_add(lambda: (run(index + 1), False)[-1])

    GLib.idle_add(lambda: (run(0), False)[-1])
    Gtk.main()
    for f in failures:
        print("webkit_pages: FAILED:", f, file=sys.stderr)
    print(f"webkit_pages: {len(SCENES) - len({f.split(':')[0] for f in failures})} of {len(SCENES)} scenes passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
