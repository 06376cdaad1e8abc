#!/usr/bin/python3
# Prints the objects of the window titled argv[2] in the process given by id
# (argv[1]) as a screen reader finds them through AT-SPI, one line each in
# the order of each object's children:
# "<depth>\t<role>\t<name>\t<label>\t<keys>\t<states>\t<x>\t<y>\t<width>\t<height>"
# where <label> is the name of the object that labels it, <keys> the key
# binding a screen reader says with it (its mnemonic), <states> the
# comma-separated ones of "focused" and "showing", and the rest its extents
# on the screen. A drop-down's list is left out.
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from accessible_tree import Atspi  # noqa: E402
from accessible_tree import main as print_window  # noqa: E402


def clean(text):
    return (text or "").replace("\t", " ").replace("\n", " ")


def label_of(node):
    relations = node.get_relation_set() or []
    for relation in relations:
        if relation.get_relation_type() == Atspi.RelationType.LABELLED_BY and relation.get_n_targets() > 0:
            return relation.get_target(0).get_name()
    return ""


def keys_of(node):
    try:
        # Asked only of an object that has actions (others complain).
        if "Action" not in (node.get_interfaces() or []) or node.get_n_actions() == 0:
            return ""
        return node.get_key_binding(0) or ""
    except Exception:
        return ""


def walk(node, out, depth=0):
    if node is None or depth > 40:
        return
    role = node.get_role_name() or ""
    if role == "menu":
        # A drop-down's list, not drawn while closed.
        return
    states = node.get_state_set()
    shown = [s for s, t in (("focused", Atspi.StateType.FOCUSED), ("showing", Atspi.StateType.SHOWING))
             if states.contains(t)]
    box = node.get_extents(Atspi.CoordType.SCREEN)
    out.append("\t".join([str(depth), role, clean(node.get_name()), clean(label_of(node)), clean(keys_of(node)),
                          ",".join(shown), str(box.x), str(box.y), str(box.width), str(box.height)]))
    for i in range(node.get_child_count()):
        walk(node.get_child_at_index(i), out, depth + 1)


def main():
    return print_window(walk)


if __name__ == "__main__":
    sys.exit(main())
