#!/usr/bin/env python3
"""Writes the hand-made seeds of pict_fuzz: two that draw many bitmaps (a
1 x 1 pixel map stretched over the whole frame again and again, more times
than a picture may draw, and a frame tiled by one strip a row), whose
mutations explore the bound on drawing work; and one with nearly every
opcode that is skipped rather than drawn.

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


def many_opcodes():
    """One of nearly every opcode that is read past without drawing, each
    with well-formed data, around a clip region and a bitmap: mutations reach
    every skipping rule."""
    text = lambda before, t: before + bytes([len(t)]) + t
    counted16 = lambda d: u16(len(d)) + d
    counted32 = lambda d: u32(len(d)) + d
    ops = [u16(0x0000), u16(0x0001) + u16(10) + rect(0, 0, 16, 16)]
    ops += [u16(op) for op in (0x0017, 0x0018, 0x0019, 0x001C, 0x001E, 0x0038, 0x0048, 0x0058,
                               0x0078, 0x0088, 0x00B0, 0x00CF, 0x8000, 0x80FF)]
    ops += [u16(0x0004) + b"\1"]
    ops += [u16(op) + u16(3) for op in (0x0003, 0x0005, 0x0008, 0x000D, 0x0015, 0x0016, 0x0023, 0x00A0)]
    ops += [u16(op) + u32(0x00010002) for op in (0x0006, 0x0007, 0x000B, 0x000C, 0x000E, 0x000F, 0x0021)]
    ops += [u16(op) + u16(0xFFFF) + u16(0x8000) + u16(0) for op in (0x001A, 0x001B, 0x001D, 0x001F, 0x0022)]
    ops += [u16(op) + rect(1, 2, 3, 4) for op in (0x0002, 0x0009, 0x000A, 0x0010, 0x0020,
                                                  0x0030, 0x0040, 0x0050)]
    ops += [u16(0x0060) + rect(0, 0, 8, 8) + u16(0) + u16(90), u16(0x0068) + u16(0) + u16(45)]
    ops += [u16(0x0070) + u16(14) + rect(0, 0, 4, 4) + u16(1) + u16(1),
            u16(0x0080) + u16(10) + rect(0, 0, 4, 4)]
    ops += [u16(0x0012) + u16(0) + bytes(8), u16(0x0013) + u16(2) + bytes(8) + bytes(6)]
    ops += [u16(op) + counted16(b"abc") for op in (0x0024, 0x002C, 0x002E, 0x0092, 0x009C, 0x00A2)]
    ops += [u16(0x0028) + text(u32(0x00050005), b"Hello"), u16(0x0029) + text(b"\2", b"x"),
            u16(0x002A) + text(b"\2", b"yz"), u16(0x002B) + text(b"\1\1", b"w")]
    ops += [u16(0x00A1) + u16(100) + counted16(b"comment")]
    ops += [u16(0x00D0) + counted32(b"long"), u16(0x8100) + counted32(b"ext"), u16(0x0200) + u32(0)]
    ops += [direct_bits(2, 2, (0, 0, 2, 2), (0, 0, 16, 16))]
    return picture((0, 0, 16, 16), ops)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    frame = (0, 0, 256, 256)
    seeds = {
        "stretched_many.pict": picture(frame, [direct_bits(1, 1, (0, 0, 1, 1), frame)] * 12),
        "many_opcodes.pict": many_opcodes(),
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
