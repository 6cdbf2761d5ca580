#!/usr/bin/env python3
"""The tray menu of the real program, under a private session bus (dbus-run-session) and Xvfb.
A fake StatusNotifier watcher takes the item's registration; the test then reads the item's
title, icon and menu, clicks "Open Dashboard" (the window gets the keyboard focus back) and
"Quit" through com.canonical.dbusmenu.Event, and sees the program end with status 0.

    tray_test.py BINARY ICON_PNG
"""
import os
import shutil
import subprocess
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from sandbox_env import isolated_env, temp_root  # noqa: E402
from x11 import X11, wait_until  # noqa: E402

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


class FakeWatcher:
    def __init__(self, bus):
        self.bus = bus
        self.items = []  # (bus name, object path)
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        bus.register_object("/StatusNotifierWatcher", info, self.on_call, self.on_get, None)
        Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
                                       Gio.BusNameOwnerFlags.NONE, None, None)

    def on_call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            if service.startswith("/"):
                self.items.append((sender, service))
            else:
                self.items.append((service, "/StatusNotifierItem"))
        invocation.return_value(None)

    def on_get(self, conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [f"{n}{p}" for n, p in self.items])
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)


def pump_until(predicate, timeout, proc):
    ctx = GLib.MainContext.default()
    deadline = time.monotonic() + timeout
    while not predicate():
        if proc.poll() is not None:
            raise AssertionError(f"the program ended early with status {proc.returncode}")
        if time.monotonic() > deadline:
            raise TimeoutError("timed out")
        ctx.iteration(False)
        time.sleep(0.02)


def call(bus, name, path, iface, method, args, reply_type):
    return bus.call_sync(name, path, iface, method, args, GLib.VariantType(reply_type),
                         Gio.DBusCallFlags.NONE, 10000, None).unpack()


def main():
    binary, icon_png = sys.argv[1], sys.argv[2]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    watcher = FakeWatcher(bus)
    root = temp_root("vellumark-tray-")
    env = isolated_env(root)
    env["NO_AT_BRIDGE"] = "1"  # the accessibility bus would only add its own chatter
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        pump_until(lambda: watcher.items, 60, proc)
        name, path = watcher.items[0]
        props = call(bus, name, path, "org.freedesktop.DBus.Properties", "GetAll",
                     GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")[0]
        assert props["Title"] == "Vellumark", props
        assert props["Status"] == "Active", props
        icon_file = os.path.join(props["IconThemePath"], props["IconName"] + ".png")
        with open(icon_file, "rb") as a, open(icon_png, "rb") as b:
            assert a.read() == b.read(), "the tray shows another image than the app icon"

        menu = props["Menu"]
        _, layout = call(bus, name, menu, "com.canonical.dbusmenu", "GetLayout",
                         GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        items = [(child[0], child[1].get("label")) for child in layout[2]
                 if child[1].get("visible", True)]
        labels = [label for _, label in items]
        assert labels == ["Open Dashboard", "Quit"], labels
        ids = dict((label, i) for i, label in items)

        def click(label):
            call(bus, name, menu, "com.canonical.dbusmenu", "Event",
                 GLib.Variant("(isvu)", (ids[label], "clicked", GLib.Variant("s", ""), 0)), "()")

        x = X11()
        x.focus_root()
        assert x.focused_title() != "Vellumark"
        click("Open Dashboard")
        assert wait_until(lambda: x.focused_title() == "Vellumark", 20), x.focused_title()
        assert proc.poll() is None, "Open Dashboard ended the program"

        try:
            click("Quit")
        except GLib.Error as e:
            # The program may end before it answers the click; that is the point of "Quit".
            assert "NoReply" in e.message or "Disconnected" in e.message, e.message
        status = proc.wait(30)
        err = proc.stderr.read().decode()
        print("status:", status, "stderr:", err.strip())
        assert status == 0, status
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(root, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
