#!/usr/bin/env python3
"""A stand-in for the desktop's notification service (org.freedesktop.Notifications) on the session bus
of DBUS_SESSION_BUS_ADDRESS, for kestrane-query's tests. Over GIO (Debian's python3-gi).

    notice_server.py MODE LOG

MODE  markup: announces body-markup, answers every call
      plain:  announces only body, answers every call
      silent: takes every call and never answers it
LOG   each call as it comes, one JSON object a line: {"method": ..., "args": [...]}

Prints "ready" on stdout once it owns the name; runs until it is terminated."""
import json
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
  </interface>
</node>"""


def main():
    mode, log_path = sys.argv[1], sys.argv[2]
    log = open(log_path, "a", encoding="utf-8")
    unanswered = []  # a silent server keeps the calls, so that nothing answers them for it
    ids = [0]

    def on_call(connection, sender, path, interface, method, parameters, invocation):
        log.write(json.dumps({"method": method, "args": parameters.unpack()}, ensure_ascii=False) + "\n")
        log.flush()
        if mode == "silent":
            unanswered.append(invocation)
        elif method == "GetCapabilities":
            caps = ["body", "body-markup"] if mode == "markup" else ["body"]
            invocation.return_value(GLib.Variant("(as)", (caps,)))
        elif method == "Notify":
            ids[0] += 1
            invocation.return_value(GLib.Variant("(u)", (ids[0],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "kestrane tests", "1", "1.2")))
        else:
            invocation.return_value(None)

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
    bus.register_object("/org/freedesktop/Notifications", info, on_call, None, None)
    loop = GLib.MainLoop()

    def acquired(*_):
        print("ready", flush=True)

    def lost(*_):
        print("could not own org.freedesktop.Notifications", file=sys.stderr, flush=True)
        loop.quit()

    Gio.bus_own_name_on_connection(bus, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE, acquired, lost)
    loop.run()


if __name__ == "__main__":
    main()
