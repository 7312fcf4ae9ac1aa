# Writes the seed corpus of binary_string_fuzz: valid and invalid "PPIC" strings.
# Usage: python3 fuzz/binary_string_seeds.py fuzz/corpus/binary_string_fuzz
import struct, os, sys
d = sys.argv[1]
def hdr(total, w, h, off=40, fixed=32):
    return b"PPIC" + struct.pack(">IiiIi", total, w, h, fixed, off) + bytes(16)
seeds = {
 "example_2x1": hdr(46, 2, 1) + bytes([1,2,3,4,5,6]),
 "gradient_3x2": hdr(58, 3, 2) + bytes(range(0, 18*10, 10)),
 "offset_44": hdr(50, 2, 1, 44) + b"junk" + bytes([9,8,7,6,5,4]),
 "offset_in_header": hdr(46, 2, 1, 0) + b"abcdef",
 "width_zero": hdr(40, 0, 1),
 "total_plus_one": hdr(47, 2, 1) + bytes(6),
 "huge_size": hdr(46, 0x7FFFFFFF, 0x7FFFFFFF) + bytes(6),
 "negative_offset": hdr(46, 2, 1, -1) + bytes(6),
 "short": b"PPIC" + bytes(19),
}
for name, b in seeds.items():
    open(os.path.join(d, name), "wb").write(b)
