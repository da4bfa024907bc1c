#!/usr/bin/env python3
"""Packs PNG images into a Windows .ico file: pack_ico.py OUT.ico IMAGE.png:BITS ..."""
import struct
import sys


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    return struct.unpack(">II", data[16:24])


def main():
    out, entries = sys.argv[1], sys.argv[2:]
    images = []
    for entry in entries:
        path, bits = entry.rsplit(":", 1)
        with open(path, "rb") as f:
            data = f.read()
        images.append((data, int(bits), *png_size(data)))
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for data, bits, w, h in images:
        colors = 0
        entries += struct.pack("<BBBBHHII", w % 256, h % 256, colors, 0, 1, bits, len(data), offset)
        blobs += data
        offset += len(data)
    with open(out, "wb") as f:
        f.write(header + entries + blobs)


if __name__ == "__main__":
    main()
