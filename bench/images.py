#!/usr/bin/python3
# Another program holding an image, as a writer meets it (bench/images.mjs):
#   images.py png  <file>   the clipboard offers the file's bytes as image/png
#                           (a screenshot tool, a browser's "copy image")
#   images.py uris <file>   the clipboard offers the file as a copied file
#                           (text/uri-list and x-special/gnome-copied-files)
#   images.py drag <file>   a small window at the top left to drag the file
#                           from (text/uri-list), as from a file manager
#   images.py make <file> <MB>  writes a real PNG of noise of at least MB MiB
# Says "ready" on stdout once it holds the clipboard (or its window is shown);
# on stderr, when each request for the data came and how big the answer was.
import os
import struct
import sys
import time
import zlib

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def say(line):
    print(line, flush=True)


def log(line):
    print(f"images.py {time.time() * 1000:.0f} {line}", file=sys.stderr, flush=True)


def make_png(name, mb):
    # Noise does not compress: the file is about as big as its pixels.
    side = int((mb * 1024 * 1024 / 3) ** 0.5) + 8
    rows = b"".join(b"\0" + os.urandom(side * 3) for _ in range(side))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(name, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows, 1)))
        f.write(chunk(b"IEND", b""))


def main():
    mode, name = sys.argv[1], sys.argv[2]
    if mode == "make":
        make_png(name, float(sys.argv[3]))
        return 0
    uri = GLib.filename_to_uri(name, None)
    if mode == "png":
        with open(name, "rb") as f:
            payload = {"image/png": f.read()}
    else:
        payload = {
            "text/uri-list": (uri + "\r\n").encode(),
            "x-special/gnome-copied-files": ("copy\n" + uri).encode(),
            "UTF8_STRING": name.encode(),
        }

    window = Gtk.Window(title="images.py")
    window.set_default_size(120, 120)
    window.move(0, 0)

    def give(*args):
        data = next(a for a in args if isinstance(a, Gtk.SelectionData))
        target = data.get_target().name()
        body = payload.get(target)
        log(f"asked for {target}: {len(body) if body is not None else 'none'} bytes")
        if body is not None:
            data.set(data.get_target(), 8, body)

    if mode == "drag":
        box = Gtk.EventBox()
        box.add(Gtk.Label(label="billede"))
        window.add(box)
        box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)],
                            Gdk.DragAction.COPY)
        box.connect("drag-data-get", give)
        box.connect("drag-end", lambda *_: log("drag ended"))
        window.connect("map-event", lambda *_: say("ready"))
        window.show_all()
    else:
        window.realize()
        clipboard = Gdk.Atom.intern("CLIPBOARD", False)
        if not Gtk.selection_owner_set(window, clipboard, Gdk.CURRENT_TIME):
            print("the clipboard could not be taken", file=sys.stderr)
            return 1
        for target in payload:
            Gtk.selection_add_target(window, clipboard, Gdk.Atom.intern(target, False), 0)
        window.connect("selection-get", give)
        window.connect("selection-clear-event", lambda *_: log("lost the clipboard"))
        say("ready")
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
