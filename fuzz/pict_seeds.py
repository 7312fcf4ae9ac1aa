#!/usr/bin/env python3
"""Writes the hand-made seeds of pict_fuzz that draw many bitmaps: a 1 x 1
pixel map stretched over the whole frame again and again (more times than a
picture may draw), and a frame tiled by one strip a row. Mutations of their
frame sizes and counts explore the bound on drawing work.

    fuzz/pict_seeds.py fuzz/corpus/pict_fuzz
"""
import os
import struct
import sys


def u16(v):
    return struct.pack(">H", v & 0xFFFF)


def u32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def rect(top, left, bottom, right):
    return u16(top) + u16(left) + u16(bottom) + u16(right)


def picture(frame, ops):
    body = rect(*frame) + u16(0x0011) + u16(0x02FF) + u16(0x0C00) + u16(0xFFFF) + u16(0xFFFF)
    body += u32(0) * 5
    for op in ops:
        if (len(body) + 2) % 2:
            body += b"\0"
        body += op
    if (len(body) + 2) % 2:
        body += b"\0"
    body += u16(0x00FF)
    return u16(len(body) + 2) + body


def direct_bits(width, height, src, dst, pixel=0x00336699):
    """DirectBitsRect, 32-bit pixels, rows unpacked (row bytes 4 x width)."""
    row_bytes = 4 * width
    op = u16(0x009A) + u32(0x000000FF) + u16(row_bytes | 0x8000) + rect(0, 0, height, width)
    # version, pack type 1 (unpacked), pack size, resolutions, pixel type,
    # pixel size, components, component size, plane bytes, table, reserved
    op += u16(0) + u16(1) + u32(0) + u32(0x00480000) * 2 + u16(16) + u16(32) + u16(3) + u16(8)
    op += u32(0) * 3
    op += rect(*src) + rect(*dst) + u16(0)
    op += u32(pixel) * (width * height)
    return op


def main(folder):
    os.makedirs(folder, exist_ok=True)
    frame = (0, 0, 256, 256)
    seeds = {
        "stretched_many.pict": picture(frame, [direct_bits(1, 1, (0, 0, 1, 1), frame)] * 12),
        "tiled_rows.pict": picture(
            (0, 0, 64, 64),
            [direct_bits(64, 1, (0, 0, 1, 64), (y, 0, y + 1, 64), 0x00010101 * y) for y in range(64)],
        ),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "fuzz/corpus/pict_fuzz")
