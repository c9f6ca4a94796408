#!/usr/bin/python3
# A minimal org.freedesktop.Notifications service for the end-to-end tests, on the session bus
# of the test. Every Notify call is written to standard output as one line "notify<TAB>summary<TAB>body";
# "ready" comes once the name is owned. Runs until it is killed. With --silent, Notify calls are
# written out but never answered, as by a service that hangs.
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>
"""

counter = [0]
SILENT = "--silent" in sys.argv[1:]
unanswered = []  # kept, so that the calls stay open rather than being refused as dropped


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "Notify":
        counter[0] += 1
        args = params.unpack()
        print("notify\t%s\t%s" % (args[3], args[4]), flush=True)
        if SILENT:
            unanswered.append(invocation)
        else:
            invocation.return_value(GLib.Variant("(u)", (counter[0],)))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("stub", "zorvane-tests", "1", "1.2")))
    else:
        invocation.return_value(None)


def on_bus(conn, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML)
    conn.register_object("/org/freedesktop/Notifications", info.interfaces[0], on_call, None, None)


def on_name(conn, name):
    print("ready", flush=True)


def on_lost(conn, name):
    print("lost", flush=True)
    sys.exit(1)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, on_lost)
GLib.MainLoop().run()
