#!/usr/bin/python3
# Prints the accessible tree of the window titled argv[2] in the process
# given by id (argv[1]), as a screen reader walks it through AT-SPI: one line
# per object, in the order of its children, "<depth>\t<role>\t<name>".
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def walk(node, out, depth=0):
    if node is None or depth > 40:
        return
    role = node.get_role_name() or ""
    name = (node.get_name() or "").replace("\t", " ").replace("\n", " ")
    out.append(f"{depth}\t{role}\t{name}")
    for i in range(node.get_child_count()):
        walk(node.get_child_at_index(i), out, depth + 1)


def main():
    pid = int(sys.argv[1])
    title = sys.argv[2]
    deadline = time.time() + 15
    while time.time() < deadline:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            try:
                if app is None or app.get_process_id() != pid:
                    continue
                for j in range(app.get_child_count()):
                    window = app.get_child_at_index(j)
                    if window is not None and window.get_name() == title:
                        out = []
                        walk(window, out)
                        print("\n".join(out))
                        return 0
            except Exception:
                continue
        time.sleep(0.2)
    print("no window of that title on the accessibility bus", file=sys.stderr)
    return 1


sys.exit(main())
