#!/usr/bin/python3
"""A script of the kind the control is for, on the session bus through python3-dbus: it adds a
pair, waits for the port event signal, lists the pair, meets the error of a conflicting pair,
removes the pair and introspects the object. It prints what it saw, one line each."""
import sys
import xml.etree.ElementTree as ElementTree

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

NAME = "com.quillomark.QMZELK"
PATH = "/com/quillomark/QMZELK/QMZELKControl"
INTERFACE = "com.quillomark.QMZELK.IQMZELKControl"
DEADLINE_MS = 20000


def wait_for(context, condition):
    """Runs the main loop until the condition holds; False when the deadline passed first."""
    deadline = GLib.get_monotonic_time() + DEADLINE_MS * 1000
    tick = GLib.timeout_add(100, lambda: True)  # wakes the loop to look at the clock
    try:
        while not condition():
            if GLib.get_monotonic_time() > deadline:
                return False
            context.iteration(True)
        return True
    finally:
        GLib.source_remove(tick)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    context = GLib.MainContext.default()
    ports = []
    bus.add_signal_receiver(
        lambda first, second, kind: ports.append((int(first), int(second), int(kind))),
        signal_name="OnEventPortSettings", dbus_interface=INTERFACE, path=PATH)

    proxy = bus.get_object(NAME, PATH)  # the bus starts qmzelkax for this name
    control = dbus.Interface(proxy, INTERFACE)
    pid = bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "GetConnectionUnixProcessID", "s", (NAME,))
    print("pid", int(pid))

    control.SetPair(5, 6)
    if not wait_for(context, lambda: (5, 6, 1) in ports):
        print("no port event for the new pair")
        return 1
    print("event", *ports[ports.index((5, 6, 1))])
    print("pairs", int(control.EnumPairs()))
    print("pair", *[int(number) for number in control.GetPair(0)])
    info = control.GetPairInfo(5, 6)
    print("info", *[int(value) for value in info])

    try:
        control.SetPair(5, 7)
        print("no error for a conflicting pair")
    except dbus.exceptions.DBusException as error:
        print("error", error.get_dbus_name())
        print("message", error.get_dbus_message())
    print("last", int(control.GetLastError()))

    seen = ports.count((5, 6, 1))
    control.RemovePair(5, 6)
    if not wait_for(context, lambda: ports.count((5, 6, 1)) > seen):
        print("no port event for the removal")
        return 1
    # A late event of the refused pair may have come first: the list follows a moment later.
    if not wait_for(context, lambda: int(control.EnumPairs()) == 0):
        print("the pair is still listed")
    print("pairs", int(control.EnumPairs()))
    print("api", str(proxy.Get(INTERFACE, "ApiVersion", dbus_interface=dbus.PROPERTIES_IFACE)))

    document = ElementTree.fromstring(
        proxy.Introspect(dbus_interface="org.freedesktop.DBus.Introspectable"))
    for node in document.findall("interface"):
        if node.get("name") != INTERFACE:
            continue
        for kind in ("method", "property", "signal"):
            names = sorted(element.get("name") for element in node.findall(kind))
            print(kind, *names)
        ports_signal = [s for s in node.findall("signal") if s.get("name") == "OnEventPortSettings"]
        print("signal-args", *[arg.get("type") + ":" + arg.get("name")
                               for arg in ports_signal[0].findall("arg")])
    return 0


if __name__ == "__main__":
    sys.exit(main())
