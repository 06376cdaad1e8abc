#!/usr/bin/python3
# Prints the accessible tree of the window titled argv[2] in the process
# given by id (argv[1]), as a screen reader walks it through AT-SPI: one line
# per object, in the order of its children, "<depth>\t<role>\t<name>".
# Other readers import it for `look_in_application`.
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def application_of(pid):
    """The application of the process `pid` on the accessibility bus, or None
    while it has not come there."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            # An application that left the bus while it was asked.
            continue
    return None


def look_in_application(pid, look, seconds=15):
    """What look(app) gives for the application of the process `pid`, asked
    again (the application may still be starting, its windows may still be
    coming) until it gives something other than None, for `seconds` at
    most. None when it never does."""
    deadline = time.monotonic() + seconds
    while True:
        app = application_of(pid)
        if app is not None:
            try:
                found = look(app)
            except Exception:
                found = None
            if found is not None:
                return found
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.2)


def walk(node, out, depth=0):
    if node is None or depth > 40:
        return
    role = node.get_role_name() or ""
    name = (node.get_name() or "").replace("\t", " ").replace("\n", " ")
    out.append(f"{depth}\t{role}\t{name}")
    for i in range(node.get_child_count()):
        walk(node.get_child_at_index(i), out, depth + 1)


def window_titled(app, title):
    for j in range(app.get_child_count()):
        window = app.get_child_at_index(j)
        if window is not None and window.get_name() == title:
            return window
    return None


def main(walk_window=walk):
    """Prints what `walk_window` finds in the window titled argv[2] of process argv[1]."""
    pid = int(sys.argv[1])
    title = sys.argv[2]

    def tree(app):
        window = window_titled(app, title)
        if window is None:
            return None
        out = []
        walk_window(window, out)
        return out

    out = look_in_application(pid, tree)
    if out is None:
        print("no window of that title on the accessibility bus", file=sys.stderr)
        return 1
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
