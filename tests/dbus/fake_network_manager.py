"""A stand-in for NetworkManager on a private D-Bus bus, for the tests of metered links.

It owns org.freedesktop.NetworkManager on the bus at --address and answers the Properties
interface of /org/freedesktop/NetworkManager with one property, Metered (a uint32, as
NetworkManager's NMMetered: 0 unknown, 1 yes, 2 no, 3 guess-yes, 4 guess-no). The value is read
from the file --metered at every request, so a test changes what the service says by writing
that file. Prints "READY" on stdout once the name is owned; ends when its stdin closes.
"""

import argparse
import sys
import threading

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.NetworkManager"
PATH = "/org/freedesktop/NetworkManager"
PROPERTIES = "org.freedesktop.DBus.Properties"


class NetworkManager(dbus.service.Object):
    def __init__(self, bus, metered_file):
        super().__init__(bus, PATH)
        self.metered_file = metered_file

    def metered(self):
        with open(self.metered_file, encoding="ascii") as f:
            return dbus.UInt32(int(f.read().strip()))

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface == NAME and name == "Metered":
            return self.metered()
        raise dbus.exceptions.DBusException("no property %s.%s" % (interface, name),
                                            name="org.freedesktop.DBus.Error.UnknownProperty")

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"Metered": self.metered()} if interface == NAME else {}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--metered", required=True, help="file holding the Metered value")
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(args.address)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    service = NetworkManager(bus, args.metered)
    loop = GLib.MainLoop()

    def wait_for_stdin_close():
        sys.stdin.read()
        GLib.idle_add(loop.quit)

    threading.Thread(target=wait_for_stdin_close, daemon=True).start()
    print("READY", flush=True)
    loop.run()
    del service, name


if __name__ == "__main__":
    main()
