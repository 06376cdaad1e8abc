#!/usr/bin/python3
# Listens over AT-SPI, as a screen reader does, for the alerts that the
# process given by id (argv[1]) shows, and prints each as it shows:
# "alert\t<name>", one line and flushed. Prints "listening" once its
# listener is registered. Ends by itself after argv[2] seconds (else on
# SIGTERM).
import signal
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


def main():
    pid = int(sys.argv[1])
    seconds = int(sys.argv[2])

    def shown(event):
        # An object that became visible on screen: a screen reader says an
        # alert at that moment.
        if event.detail1 != 1:
            return
        try:
            source = event.source
            if source is None or source.get_process_id() != pid:
                return
            if source.get_role() != Atspi.Role.ALERT:
                return
            name = (source.get_name() or "").replace("\t", " ").replace("\n", " ")
        except Exception:
            # An object that went while it was asked.
            return
        print(f"alert\t{name}", flush=True)

    listener = Atspi.EventListener.new(shown)
    listener.register("object:state-changed:showing")
    print("listening", flush=True)

    GLib.timeout_add_seconds(seconds, lambda: Atspi.event_quit() or False)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: Atspi.event_quit() or False)
    Atspi.event_main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
