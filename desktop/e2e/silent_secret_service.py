#!/usr/bin/python3
# A secret service that never answers, for the end-to-end tests: it owns org.freedesktop.secrets
# on the test's session bus and drops every method call sent to it unread, so each caller waits
# for its own time-out, as it would for a keyring whose daemon hangs. Writes "ready" once the name
# is owned, then one line "call<TAB>interface.member" per call it dropped. Runs until it is killed.
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.secrets"


def drop_calls(conn, message, incoming):
    if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL:
        if message.get_destination() != "org.freedesktop.DBus":
            # Printing from the bus's worker thread is fine: stdout is line-buffered by flush.
            print("call\t%s.%s" % (message.get_interface(), message.get_member()), flush=True)
            return None
    return message


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.add_filter(drop_calls)
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                          GLib.Variant("(su)", (NAME, 4)), GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000,
                          None)
    if reply.unpack()[0] != 1:
        print("could not own %s" % NAME, file=sys.stderr, flush=True)
        return 1
    print("ready", flush=True)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
