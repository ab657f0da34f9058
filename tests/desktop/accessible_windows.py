#!/usr/bin/python3
"""Prints the shown top-level windows of one process as the desktop's accessibility bus sees them.

Usage: accessible_windows.py PID

One JSON object on stdout: {"windows": [{"role", "name", "x", "y", "width", "height",
"widgets": [{"role", "name", "text", "description", "placeholder", "focused", "x", "y",
"width", "height"}]}]}, every widget that is
showing, in the order of the tree. Sizes are in X pixels. Exits 2 when the process has no
application on the bus (yet).
"""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

MAX_WIDGETS = 5000


def extents(node):
    try:
        e = node.get_extents(Atspi.CoordType.SCREEN)
        return {"x": e.x, "y": e.y, "width": e.width, "height": e.height}
    except Exception:  # a widget gone while we walk
        return {"x": 0, "y": 0, "width": 0, "height": 0}


def showing(node):
    try:
        return node.get_state_set().contains(Atspi.StateType.SHOWING)
    except Exception:
        return False


def focused(node):
    try:
        return node.get_state_set().contains(Atspi.StateType.FOCUSED)
    except Exception:
        return False


def text_of(node):
    try:
        if "Text" in node.get_interfaces():
            return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
    except Exception:
        pass
    return ""


def description_of(node):
    try:
        return node.get_description() or ""
    except Exception:
        return ""


def placeholder_of(node):
    try:
        return (node.get_attributes() or {}).get("placeholder-text", "")
    except Exception:
        return ""


def walk(node, out, depth=0):
    if depth > 40 or len(out) >= MAX_WIDGETS:
        return
    try:
        count = node.get_child_count()
    except Exception:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        if child is None or not showing(child):
            continue
        widget = {
            "role": child.get_role_name(),
            "name": child.get_name() or "",
            "text": text_of(child),
            "description": description_of(child),
            "placeholder": placeholder_of(child),
            "focused": focused(child),
        }
        widget.update(extents(child))
        out.append(widget)
        walk(child, out, depth + 1)


def main():
    pid = int(sys.argv[1])
    Atspi.set_timeout(2000, 10000)
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        try:
            if app.get_process_id() != pid:
                continue
        except Exception:
            continue
        windows = []
        for j in range(app.get_child_count()):
            window = app.get_child_at_index(j)
            if window is None or not showing(window):
                continue
            entry = {"role": window.get_role_name(), "name": window.get_name() or ""}
            entry.update(extents(window))
            entry["widgets"] = []
            walk(window, entry["widgets"])
            windows.append(entry)
        json.dump({"windows": windows}, sys.stdout, ensure_ascii=False)
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
