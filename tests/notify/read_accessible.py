#!/usr/bin/python3
# Prints the push buttons of the process given by id, as a screen reader sees
# them through AT-SPI: "<accessible id>\t<name>\t<enabled>", one a line.
import os
import sys

# The application is found as the accessible tree's reader finds it; no
# compiled copy of that module is left in the source folder.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from accessible_tree import Atspi, look_in_application  # noqa: E402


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

    def found_buttons(app):
        found = []
        buttons(app, found)
        return found or None

    found = look_in_application(pid, found_buttons)
    if found is None:
        print("no such application on the accessibility bus", file=sys.stderr)
        return 1
    for accessible_id, name, enabled in found:
        print(f"{accessible_id}\t{name}\t{'enabled' if enabled else 'disabled'}")
    return 0


sys.exit(main())
