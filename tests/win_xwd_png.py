#!/usr/bin/env python3
"""An X window dump (xwd, 24 or 32 bits per pixel, true colour) as a PNG, with Python's standard library.
win_xwd_png.py IN.xwd OUT.png [X Y WIDTH HEIGHT]  (the optional box crops)"""
import struct
import sys
import zlib


def read_xwd(data):
    """(width, height, rows of RGB bytes)."""
    fields = struct.unpack(">25I", data[:100])
    header_size, version, fmt = fields[0], fields[1], fields[2]
    width, height, byte_order = fields[4], fields[5], fields[7]
    bits_per_pixel, bytes_per_line = fields[11], fields[12]
    masks = fields[14:17]
    ncolors = fields[19]
    if version != 7 or fmt != 2 or bits_per_pixel not in (24, 32):
        raise ValueError("not a true-colour ZPixmap dump")
    start = header_size + 12 * ncolors
    step = bits_per_pixel // 8
    shifts = [(m & -m).bit_length() - 1 for m in masks]
    order = "<" if byte_order == 0 else ">"
    rows = []
    for y in range(height):
        line = data[start + y * bytes_per_line:start + y * bytes_per_line + width * step]
        out = bytearray()
        for x in range(width):
            chunk = line[x * step:(x + 1) * step]
            p = int.from_bytes(chunk, "little" if order == "<" else "big")
            out += bytes(((p & m) >> s) & 0xFF for m, s in zip(masks, shifts))
        rows.append(bytes(out))
    return width, height, rows


def write_png(path, width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + r for r in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def convert(xwd_path, png_path, box=None):
    with open(xwd_path, "rb") as f:
        width, height, rows = read_xwd(f.read())
    if box:
        x, y, w, h = box
        rows = [r[3 * x:3 * (x + w)] for r in rows[y:y + h]]
        width, height = w, h
    write_png(png_path, width, height, rows)


if __name__ == "__main__":
    convert(sys.argv[1], sys.argv[2], tuple(map(int, sys.argv[3:7])) if len(sys.argv) >= 7 else None)
