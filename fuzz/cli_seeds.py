#!/usr/bin/env python3
"""Writes the seed corpora of the tool's fuzz targets: small PNG and BMP files
of every colour type and depth, .cube texts, raw-table pieces, steps and
command lines. The JPEG seeds are the tool's own output of the PNG seeds
(xkvpic run X.png -o X.jpg, a few qualities), committed as they are.

    fuzz/cli_seeds.py fuzz/corpus
"""
import os
import struct
import sys
import zlib


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width, height, depth, colour, rows, interlace=0, extra=b""):
    """rows: the filtered scanlines (filter byte included), joined."""
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def pngs():
    out = {}
    out["rgb8_4x3.png"] = png(4, 3, 8, 2, b"".join(
        b"\1" + bytes(v for x in range(4) for v in (x * 50, y * 70, 200)) for y in range(3)))
    out["rgba8_3x2.png"] = png(3, 2, 8, 6, b"".join(
        b"\0" + bytes(v for x in range(3) for v in (x * 80, y * 90, 30, 255 - 60 * x)) for y in range(2)))
    out["gray1_9x2.png"] = png(9, 2, 1, 0, b"\0\xAA\x80\0\x55\x00")
    out["gray16_2x2.png"] = png(2, 2, 16, 0, b"\0\x12\x34\xff\xff" b"\2\x00\x01\x80\x00")
    out["graya8_2x2.png"] = png(2, 2, 8, 4, b"\3\x10\x20\x30\x40" b"\4\x50\x60\x70\x80")
    out["rgb16_2x1.png"] = png(2, 1, 16, 2, b"\0" + bytes(range(12)))
    plte = chunk(b"PLTE", bytes((255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9)))
    trns = chunk(b"tRNS", bytes((0, 128)))
    out["palette4_5x2_trns.png"] = png(5, 2, 4, 3, b"\0\x01\x23\x00" b"\0\x32\x10\x30", extra=plte + trns)
    out["gray8_trns_3x1.png"] = png(3, 1, 8, 0, b"\0\x00\x7f\xff", extra=chunk(b"tRNS", b"\0\x7f"))
    passes = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2))
    rows = b""
    for x0, y0, dx, dy in passes:
        w, h = len(range(x0, 5, dx)), len(range(y0, 5, dy))
        if w and h:
            rows += (b"\0" + bytes(range(3 * w))) * h
    out["interlaced_rgb8_5x5.png"] = png(5, 5, 8, 2, rows, interlace=1)
    return out


def bmp(info, bits, offset=None):
    off = 14 + len(info) if offset is None else offset
    return b"BM" + struct.pack("<IHHI", 14 + len(info) + len(bits), 0, 0, off) + info + bits


def bmps():
    def info(w, h, bpp, comp=0, used=0):
        return struct.pack("<IiiHHIIiiII", 40, w, h, 1, bpp, comp, 0, 2835, 2835, used, 0)
    out = {}
    out["info24_3x2.bmp"] = bmp(info(3, 2, 24), bytes(range(9)) + b"\0\0\0" + bytes(range(9, 18)) + b"\0\0\0")
    out["info32_topdown_2x2.bmp"] = bmp(info(2, -2, 32), bytes(range(16)))
    pal = bytes((0, 0, 0, 0, 255, 255, 255, 0))
    out["info1_9x2.bmp"] = bmp(info(9, 2, 1, 0, 2) + pal, b"\xAA\x80\0\0\x55\0\0\0")
    out["info8_rle_4x2.bmp"] = bmp(info(4, 2, 8, 1, 2) + pal, b"\x04\x01\x00\x00\x02\x00\x02\x01\x00\x01")
    core = struct.pack("<IHHHH", 12, 2, 1, 1, 24)
    out["core24_2x1.bmp"] = bmp(core, bytes(range(6)) + b"\0\0")
    masks = struct.pack("<III", 0xF800, 0x07E0, 0x001F)
    out["bitfields16_2x1.bmp"] = bmp(info(2, 1, 16, 3) + masks, b"\x1f\xf8\xe0\x07")
    return out


def cubes():
    def table(n, f=lambda r, g, b: (r, g, b)):
        lines = []
        for b in range(n):
            for g in range(n):
                for r in range(n):
                    lines.append("%.6f %.6f %.6f" % f(r / (n - 1), g / (n - 1), b / (n - 1)))
        return "\n".join(lines) + "\n"
    return {
        "identity2.cube": "LUT_3D_SIZE 2\n" + table(2),
        "titled3_crlf.cube": ("# a comment\r\nTITLE \"look\"\r\nLUT_3D_SIZE 3\r\n" +
                              table(3, lambda r, g, b: (1 - r, g * g, b)).replace("\n", "\r\n")),
        "domain4.cube": "LUT_3D_SIZE 4\nDOMAIN_MIN 0 0.1 -0.5\nDOMAIN_MAX 1 0.9 2\n" + table(4),
        "input_range5.cube": "LUT_3D_INPUT_RANGE 0 2\nLUT_3D_SIZE 5 # five\n" + table(5, lambda r, g, b: (b, r, g)),
        # 16 nodes over 0 to 1 map node for node; written short to keep the seed small.
        "size16.cube": "LUT_3D_SIZE 16\n" + "".join(
            "%d -%d 1e300\n" % (i % 2, i % 3) for i in range(16 ** 3)),
        # Neighbouring entries near the limits of a double, of opposite signs.
        "far_apart.cube": "LUT_3D_SIZE 3\n" + "".join(
            "%s7e305 %s7e305 %s7e305\n" % (("-" if i % 2 else "",) * 3) for i in range(27)),
        "short.cube": "LUT_3D_SIZE 2\n0 0 0\n1 1 1\n",
        "one_d.cube": "LUT_1D_SIZE 2\n0 0 0\n1 1 1\n",
    }


def raw_tables():
    # First byte: 16 (even) or 18 (odd) nodes a side; next two: where the
    # rest goes, in doubles; the rest: doubles.
    d = lambda *v: struct.pack("<%dd" % len(v), *v)
    return {
        "table16_start": b"\0\0\0" + d(0, 17, 34, 255, 128.5),
        "table18_end": b"\1\x3d\x5f" + d(1, 2, 3),
        "table16_nan": b"\0\x01\x00" + b"\0\0\0\0\0\0\xf8\x7f",
        "table16_inf_wraps": b"\2\xff\xff" + d(float("inf"), 5),
        "wrong_size": d(0) * 7,
    }


def steps():
    return {
        "method": "ChangeContrastXKV(0.5)",
        "bare": "PaintDesktopXKV",
        "values": "ReplaceColorXKV(&c102030, &hFF, &o17, &b101, -3, +1e-3, true, nil, @, \"a\"\"b\", x.png)",
        "class": "PictureSepiaXKV(SepiaRed=40, Table(1, 2, 3, 0)=1.5, cube=look.cube)",
        "assign": "EmbeddedMaskXKV(false) = mask.png",
        "nested": "Name((1, 2), \"(\", ')')=\"x\"",
        "bad": "1Name(,)",
    }


def command_lines():
    z = lambda *w: "\0".join(w)
    return {
        "run": z("run", "in.png", "InvertXKV", "-o", "out.png", "--quality=50", "--alpha",
                 "--depth", "24", "--mask", "m.png", "--save-mask", "s.bmp", "--histogram", "h.csv",
                 "--format", "jpeg", "--plugin", "p.so", "--max-pixels=1000"),
        "gallery": z("gallery", "--output", "folder", "chart.png"),
        "readme": z("readme-methods", "--check", "README.md", "--update=x"),
        "list": z("list", "--max-pixels", "0"),
        "help": z("help", "InvertXKV", "--bogus"),
        "no_value": z("run", "a.png", "--depth"),
    }


def write(folder, files):
    os.makedirs(folder, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())


def main(root):
    write(os.path.join(root, "png_fuzz"), pngs())
    write(os.path.join(root, "bmp_fuzz"), bmps())
    write(os.path.join(root, "cube_fuzz"), cubes())
    write(os.path.join(root, "raw_table_fuzz"), raw_tables())
    write(os.path.join(root, "step_fuzz"), steps())
    write(os.path.join(root, "options_fuzz"), command_lines())
    # The tool's picture loading sees every format; .ppic seeds come from
    # binary_string_seeds.py.
    write(os.path.join(root, "ppic_fuzz"), {"rgb8_4x3.png": pngs()["rgb8_4x3.png"],
                                            "info24_3x2.bmp": bmps()["info24_3x2.bmp"]})


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "fuzz/corpus")
