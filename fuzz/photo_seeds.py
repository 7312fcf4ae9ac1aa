#!/usr/bin/env python3
"""Writes the seed corpora of the TIFF, WebP, GIF and run-length BMP fuzz
targets from the tool's picture fixtures (cli/tests/fixtures): the TIFF,
WebP and GIF files as they are, and for rle_bmp_fuzz the compressed bits of
the RLE8 and RLE4 fixtures behind the three bytes that the target reads
first (RLE4 or RLE8, width - 1, height - 1).

    fuzz/photo_seeds.py fuzz/corpus
"""
import os
import shutil
import struct
import sys

here = os.path.dirname(os.path.abspath(__file__))
fixtures = os.path.join(here, "..", "cli", "tests", "fixtures")
out = sys.argv[1]
for target, names in {
        "tiff_fuzz": ["rgb.tif", "rgb16.tif", "rgba.tif", "grey.tif", "palette.tif", "orient6.tif",
                      "float.tif"],
        "webp_fuzz": ["base.webp", "rgba.webp", "orient6.webp"],
        "gif_fuzz": ["base.gif", "trns.gif"]}.items():
    os.makedirs(os.path.join(out, target), exist_ok=True)
    for n in names:
        shutil.copy(os.path.join(fixtures, n), os.path.join(out, target, n))
os.makedirs(os.path.join(out, "rle_bmp_fuzz"), exist_ok=True)
for n in ["rle8.bmp", "rle4.bmp"]:
    data = open(os.path.join(fixtures, n), "rb").read()
    offset, = struct.unpack("<I", data[10:14])
    width, height, _, bits, _ = struct.unpack("<iiHHI", data[18:34])
    with open(os.path.join(out, "rle_bmp_fuzz", n + ".seed"), "wb") as f:
        f.write(bytes([1 if bits == 4 else 0, width - 1, height - 1]) + data[offset:])
