#!/usr/bin/python3
"""A stand-in for the desktop portal's settings on the test's session bus: it
answers the colour scheme it holds and, for each line "light" or "dark" on
standard input, switches the scheme and sends SettingChanged as a desktop
does. Prints "ready" once it owns the portal's name."""
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """<node><interface name="org.freedesktop.portal.Settings">
<method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
<method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
<method name="ReadAll"><arg type="as" direction="in"/><arg type="a{sa{sv}}" direction="out"/></method>
<signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
<property name="version" type="u" access="read"/>
</interface></node>"""

scheme = {"value": 1}  # 1 dark, 2 light
connection = None


def on_call(conn, sender, path, iface, method, params, invocation):
    ns, key = (params.unpack() + ("", ""))[:2] if method != "ReadAll" else ("", "")
    if method == "ReadAll":
        invocation.return_value(GLib.Variant("(a{sa{sv}})", ({"org.freedesktop.appearance": {"color-scheme": GLib.Variant("u", scheme["value"])}},)))
    elif ns == "org.freedesktop.appearance" and key == "color-scheme":
        inner = GLib.Variant("u", scheme["value"])
        # Read wraps the value once more, as older portals do; ReadOne does not.
        out = GLib.Variant("v", inner) if method == "Read" else inner
        invocation.return_value(GLib.Variant("(v)", (out,)))
    else:
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such setting")


def on_property(conn, sender, path, iface, name):
    return GLib.Variant("u", 2)


def on_line(channel, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    word = line.strip()
    if word in ("light", "dark"):
        scheme["value"] = 2 if word == "light" else 1
        connection.emit_signal(None, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                               "SettingChanged", GLib.Variant("(ssv)", ("org.freedesktop.appearance", "color-scheme",
                                                                        GLib.Variant("u", scheme["value"]))))
        print("switched " + word, flush=True)
    return True


def on_bus(conn, name):
    global connection
    connection = conn
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    conn.register_object("/org/freedesktop/portal/desktop", info, on_call, on_property, None)


def on_name(conn, name):
    print("ready", flush=True)


loop = GLib.MainLoop()
Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                 on_bus, on_name, lambda c, n: loop.quit())
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_line)
loop.run()
