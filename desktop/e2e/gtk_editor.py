#!/usr/bin/python3
# A small GTK 3 editor window for the end-to-end tests, playing the program a user copies from: a
# top-level window titled TITLE with a text field holding TEXT, focused. GTK owns the clipboard
# with a hidden helper window of its own (named after this script), as every GTK program does, when
# Ctrl+C copies from the field. Prints "ready {window id}" once the window is mapped, then runs
# until it is ended.
# Usage: gtk_editor.py TITLE TEXT
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import GdkX11, Gtk  # noqa: E402


def main():
    title, text = sys.argv[1], sys.argv[2]
    window = Gtk.Window(title=title)
    window.set_default_size(420, 120)
    field = Gtk.Entry()
    field.set_text(text)
    window.add(field)
    window.connect("destroy", Gtk.main_quit)

    def on_map(widget, _event):
        xid = GdkX11.X11Window.get_xid(widget.get_window())
        print(f"ready {xid}", flush=True)
        return False

    window.connect("map-event", on_map)
    window.show_all()
    field.grab_focus()
    Gtk.main()


if __name__ == "__main__":
    main()
