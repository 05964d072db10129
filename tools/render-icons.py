#!/usr/bin/python3
"""Renders the program's icon (resources/icons/penvik.svg) into the PNG sizes
kept beside it. Run after changing the drawing; needs python3-gi."""
import os
import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources", "icons")
source = os.path.join(folder, "penvik.svg")
for size in SIZES:
    pixbuf = GdkPixbuf.Pixbuf.new_from_file_at_size(source, size, size)
    pixbuf.savev(os.path.join(folder, f"penvik-{size}.png"), "png", ["compression"], ["9"])
