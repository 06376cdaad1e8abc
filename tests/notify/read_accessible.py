#!/usr/bin/python3
# Prints the push buttons of the process given by id, as a screen reader sees
# them through AT-SPI: "<accessible id>\t<name>\t<enabled>", one a line.
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def buttons(node, out, depth=0):
    if node is None or depth > 12:
        return
    try:
        if node.get_role() == Atspi.Role.PUSH_BUTTON:
            enabled = node.get_state_set().contains(Atspi.StateType.SENSITIVE)
            out.append((node.get_accessible_id() or "", node.get_name() or "", enabled))
        for i in range(node.get_child_count()):
            buttons(node.get_child_at_index(i), out, depth + 1)
    except Exception:
        pass


def main():
    pid = int(sys.argv[1])
    deadline = time.time() + 15
    while time.time() < deadline:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            try:
                if app is None or app.get_process_id() != pid:
                    continue
            except Exception:
                continue
            found = []
            buttons(app, found)
            if found:
                for accessible_id, name, enabled in found:
                    print(f"{accessible_id}\t{name}\t{'enabled' if enabled else 'disabled'}")
                return 0
        time.sleep(0.2)
    print("no such application on the accessibility bus", file=sys.stderr)
    return 1


sys.exit(main())
