"""The freedesktop screen-saver service, as the sleep-guard tests need it: Inhibit hands out one
fixed cookie, UnInhibit takes it back. Calls are logged by dbusmock's -l option."""

import dbus

BUS_NAME = "org.freedesktop.ScreenSaver"
MAIN_OBJ = "/org/freedesktop/ScreenSaver"
MAIN_IFACE = "org.freedesktop.ScreenSaver"
SYSTEM_BUS = False


def load(mock, parameters):
    mock.AddMethods(
        MAIN_IFACE,
        [
            ("Inhibit", "ss", "u", "ret = dbus.UInt32(4242)"),
            ("UnInhibit", "u", "", ""),
        ],
    )
