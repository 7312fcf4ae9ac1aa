#!/bin/sh
# xkvpic.exe under Wine, with the real xkvpic.dll beside it, against the
# native xkvpic: each command of the table runs in a folder of its own for
# each tool, on the same files, and must give the same status, the same
# standard output and error and the same files, byte for byte. Pictures go
# through the Windows Imaging Component there: PNG, TIFF and GIF inputs give
# the native tool's pixels exactly, JPEG ones within what two decoders
# differ by, and PNG, TIFF and JPEG outputs read back in the native tool.
# Then what the Windows build leaves out must say so in one line.
#
# wine_commands.sh XKVPIC_EXE NATIVE_XKVPIC FIXTURES [--case NAME] EMULATOR...
# With --case, one check of what Wine's codecs may lack (webp, jpeg-orientation,
# jpeg-icc, jpeg-quality, icc-output, heif): it passes or fails where the codec has
# the feature, and exits 77 (skipped), saying why, where Wine lacks it.
# Exits 77 (skipped) when the native tool is not built.
set -u
exe=$1 native=$2 fixtures=$3
shift 3
only=
if [ "${1:-}" = --case ]; then
  only=$2
  shift 2
fi
if [ ! -x "$native" ]; then
  echo "no native xkvpic at $native: build the native preset first"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  printf 'FAILED: %s\n' "$*"
  failures=$((failures + 1))
}

# The same inputs in both folders: BMP files made by the native tool from the
# PNG fixtures, one of them cut short, and a PNG and a JPEG as they are.
mkdir "$work/inputs"
cd "$work/inputs" || exit 1
"$native" run "$fixtures/base.png" -o base.bmp || exit 1
"$native" run "$fixtures/blocks.png" -o blocks.bmp || exit 1
"$native" run "$fixtures/rgba.png" --alpha -o rgba.bmp || exit 1
cp "$fixtures/rle8.bmp" "$fixtures/base.png" "$fixtures/icc.jpg" .
head -c 200 base.bmp >cut.bmp
# Files for the Windows Imaging Component: PNG, TIFF in strips and in tiles,
# GIF, JPEG, with orientations and profiles; and an ICC profile carried by
# the native tool into a PNG and a TIFF of its own.
for f in rgba.png png16-rgba.png orient6.png orient6.tif orient6.jpg rgb.tif tiled.tif \
  tiled-rgba.tif pages.tif base.gif trns.gif frames.gif base.webp test.icc primaries.png \
  primaries.dds base.heic base-heic.png; do
  cp "$fixtures/$f" . || exit 1
done
"$native" run icc.jpg -o icc.png || exit 1
"$native" run icc.jpg -o icc.tif || exit 1
head -c 80 base.png >cut.png
printf 'II*\0garbage' >garbage.tif
head -c 100 primaries.dds >cut.dds
# Headers that the table's ICO and TGA readers refuse (no images; no width)
# and that Wine's own ICO and TGA decoders would take by their patterns.
printf '\0\0\1\0\0\0' >no-images.ico
head -c 16 /dev/zero >>no-images.ico
printf '\0\0\2\0\0\0\0\0\0\0\0\0\0\0\5\0\30\0' >no-width.tga
head -c 64 /dev/zero >>no-width.tga
mkdir "$work/native" "$work/windows"
cp ./* "$work/native/"
cp ./* "$work/windows/"

# A first run starts Wine's server and prefix, whose messages are not the tool's.
"$@" "$exe" --version >/dev/null 2>&1 </dev/null

# Runs one tool in its folder: status, then stdout and stderr into files there.
run_native() {
  (cd "$work/native" && "$native" "$@" >"$work/native.out" 2>"$work/native.err" </dev/null)
  echo $? >"$work/native.status"
}
run_windows() {
  (cd "$work/windows" && "$emulator_run" "$exe" "$@" >"$work/windows.out" 2>"$work/windows.err" \
    </dev/null)
  echo $? >"$work/windows.status"
}
# The emulator's words, as one command that takes the program and its arguments.
emulator=$work/emulator
{
  echo '#!/bin/sh'
  printf 'exec'
  for word in "$@"; do printf " '%s'" "$word"; done
  echo ' "$@"'
} >"$emulator"
chmod +x "$emulator"
emulator_run=$emulator

# Every file of both folders, names and bytes.
same_files() {
  a=$(cd "$work/native" && find . -type f | sort)
  b=$(cd "$work/windows" && find . -type f | sort)
  if [ "$a" != "$b" ]; then
    echo "files: native has" $a
    echo "       windows has" $b
    return 1
  fi
  for f in $a; do
    if ! cmp -s "$work/native/$f" "$work/windows/$f"; then
      echo "files: $f differs"
      return 1
    fi
  done
}

# Pictures by their values: "pam A B TOLERANCE" passes when the two PAM files
# have the same size and no sample differs by more than TOLERANCE; "pam W N S"
# with "lossy" passes when W is about as close to S as N is (the mean
# difference of a sample at most 1.5 times N's, plus 2): two JPEG encoders.
pam() {
  python3 - "$@" <<'PY'
import sys
def read(path):
    b = open(path, "rb").read()
    end = b.index(b"ENDHDR\n") + 7
    head = dict(l.split(" ", 1) for l in b[:end].decode().split("\n") if " " in l)
    return (head["WIDTH"], head["HEIGHT"], head["DEPTH"]), b[end:]
def diff(a, b):
    (sa, pa), (sb, pb) = read(a), read(b)
    if sa != sb:
        sys.exit("sizes %s and %s" % (sa, sb))
    d = [abs(x - y) for x, y in zip(pa, pb)]
    return max(d, default=0), sum(d) / max(len(d), 1)
if sys.argv[1] == "lossy":
    w, n = diff(sys.argv[2], sys.argv[4])[1], diff(sys.argv[3], sys.argv[4])[1]
    if w > 1.5 * n + 2:
        sys.exit("mean difference %.1f, native %.1f" % (w, n))
else:
    m = diff(sys.argv[1], sys.argv[2])[0]
    if m > int(sys.argv[3]):
        sys.exit("samples differ by up to %d" % m)
PY
}
# Whether a PNG, TIFF or JPEG file carries the ICC profile PROFILE.
carries() {  # FILE PROFILE
  python3 - "$1" "$2" <<'PY'
import struct, sys, zlib
b, want = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
got = b""
if b[:8] == b"\x89PNG\r\n\x1a\n":
    at = 8
    while at + 8 <= len(b):
        n, kind = struct.unpack(">I4s", b[at:at + 8])
        if kind == b"iCCP":
            data = b[at + 8:at + 8 + n]
            got = zlib.decompress(data[data.index(b"\0") + 2:])
        at += 12 + n
elif b[:4] in (b"II*\0", b"MM\0*"):
    e = "<" if b[:2] == b"II" else ">"
    ifd = struct.unpack(e + "I", b[4:8])[0]
    for k in range(struct.unpack(e + "H", b[ifd:ifd + 2])[0]):
        tag, kind, count, value = struct.unpack(e + "HHII", b[ifd + 2 + 12 * k:ifd + 14 + 12 * k])
        if tag == 34675:
            got = b[value:value + count]
elif b[:2] == b"\xff\xd8":
    at = 2
    while at + 4 <= len(b) and b[at] == 0xFF and b[at + 1] not in (0xDA, 0xD9):
        n = struct.unpack(">H", b[at + 2:at + 4])[0]
        if b[at + 1] == 0xE2 and b[at + 4:at + 16] == b"ICC_PROFILE\0":
            got += b[at + 18:at + 2 + n]
        at += 2 + n
sys.exit(0 if got == want else 1)
PY
}

# One check of what Wine's codecs may lack, run where the codec has the
# feature and skipped, with the reason, where Wine lacks it.
emulator_words="$*"
under_wine() {
  case $emulator_words in *wine*) return 0 ;; esac
  return 1
}
skip() {
  printf 'SKIPPED: %s: %s\n' "$only" "$1"
  exit 77
}
if [ -n "$only" ]; then
  w=$work/windows n=$work/native
  case $only in
    webp)
      # A lossless WebP: the native tool's pixels, exactly.
      run_windows run base.webp InvertXKV -o webp.pam
      if under_wine && grep -q "WebP pictures are not supported" "$work/windows.err"; then
        skip "Wine has no WebP codec"
      fi
      run_native run base.webp InvertXKV -o webp.pam
      same_files || fail "xkvpic.exe run base.webp: $(cat "$work/windows.err")"
      ;;
    heif)
      # Through the HEIF codec of current Windows: ImageMagick's reading of
      # the file, within what two decoders' colour conversions differ by.
      run_windows run base.heic --no-alpha -o heif.pam
      if under_wine && grep -q "HEIF pictures are not supported" "$work/windows.err"; then
        skip "Wine has no HEIF codec"
      fi
      run_native run base-heic.png -o heif.pam
      why=$(pam "$w/heif.pam" "$n/heif.pam" 3 2>&1) ||
        fail "xkvpic.exe run base.heic: $why $(cat "$work/windows.err")"
      ;;
    jpeg-orientation)
      run_windows run orient6.jpg -o upright.pam
      run_native run orient6.jpg -o upright.pam
      if under_wine && ! pam "$w/upright.pam" "$n/upright.pam" 1 2>/dev/null &&
        [ "$(sed -n 2p "$w/upright.pam")" = "WIDTH 24" ]; then
        skip "Wine's JPEG metadata reader gives no orientation"
      fi
      why=$(pam "$w/upright.pam" "$n/upright.pam" 1 2>&1) || fail "orient6.jpg upright: $why"
      ;;
    jpeg-icc)
      # The profile read from the JPEG goes to the output, or the encoder
      # says that it takes none.
      run_windows run icc.jpg -o icc-out.png
      if ! carries "$w/icc-out.png" "$work/inputs/test.icc" &&
        ! grep -q "writes no colour profile" "$work/windows.err"; then
        under_wine && skip "Wine's JPEG decoder gives no colour contexts"
        fail "icc.jpg: its profile was not read: '$(cat "$work/windows.err")'"
      fi
      ;;
    jpeg-quality)
      run_windows run blocks.bmp -o q20.jpg --quality 20
      run_windows run blocks.bmp -o q95.jpg --quality 95
      if cmp -s "$w/q20.jpg" "$w/q95.jpg" && under_wine; then
        skip "Wine's JPEG encoder ignores the quality"
      fi
      [ "$(wc -c <"$w/q20.jpg")" -lt "$(wc -c <"$w/q95.jpg")" ] ||
        fail "--quality 20 gives a JPEG no smaller than --quality 95"
      ;;
    icc-output)
      for out in icc-out.png icc-out.tif icc-out.jpg; do
        run_windows run icc.png -o $out
        if grep -q "writes no colour profile" "$work/windows.err" && under_wine; then
          skip "Wine's encoders take no colour profile"
        fi
        carries "$w/$out" "$work/inputs/test.icc" || fail "$out does not carry the profile"
      done
      ;;
    *)
      echo "no case $only"
      exit 2
      ;;
  esac
  [ "$failures" = 0 ] || exit 1
  echo "ok: $only"
  exit 0
fi

# The commands, one a line, words separated by spaces; they run in order and
# later ones read what earlier ones wrote.
while read -r line; do
  [ -z "$line" ] && continue
  # shellcheck disable=SC2086
  set -- $line
  run_native "$@"
  run_windows "$@"
  what="xkvpic $line"
  if ! cmp -s "$work/native.status" "$work/windows.status"; then
    fail "$what: status $(cat "$work/windows.status"), native $(cat "$work/native.status")"
  elif ! cmp -s "$work/native.out" "$work/windows.out"; then
    fail "$what: standard output differs"
  elif ! cmp -s "$work/native.err" "$work/windows.err"; then
    fail "$what: standard error is '$(cat "$work/windows.err")', native '$(cat "$work/native.err")'"
  elif ! same_files; then
    fail "$what: the files differ"
  else
    printf 'ok: %s\n' "$what"
  fi
done <<'EOF'
list
run base.bmp InvertXKV ChangeContrastXKV(0.5) ScrollXKV(3,-2,true,false) CountColorXKV(&c000000) -o steps.bmp
run rgba.bmp ChangeBrightnessLinearXKV(1.2) PictureSepiaXKV(SepiaRed=40,MinX=2) -o mid.ppic
run mid.ppic InvertXKV(2,2,5,5) -o back.bmp
run rgba.bmp EmbeddedMaskXKV(false) --alpha -o masked.bmp
run rle8.bmp --depth 24 ReplaceColorXKV(&c000000,&cFFFFFF) -o rle.bmp
run base.bmp CountColorsXKV(nil,nil,nil,0) --histogram counts.csv
run base.bmp ReplaceColorXKV(&c000000,&c0A0A0A) -o - --format ppic
run cut.bmp InvertXKV -o never.bmp
run base.bmp InvrtXKV -o never.bmp
batch InvertXKV ChangeContrastXKV(0.8) -o out -- base.bmp blocks.bmp rle8.bmp cut.bmp
batch InvertXKV -o out -- base.bmp blocks.bmp
run base.png InvertXKV -o png.bmp
run rgba.png ChangeBrightnessLinearXKV(1.2) --alpha -o rgba-png.bmp
run png16-rgba.png -o png16.bmp
run orient6.png -o orient-png.bmp
run rgb.tif ScrollXKV(3,-2,true,false) -o strips.bmp
run tiled.tif InvertXKV -o tiled.bmp
run tiled-rgba.tif -o tiled-rgba.ppic
run orient6.tif -o orient-tif.bmp
run pages.tif[2] -o page2.bmp
run pages.tif[3] -o never.bmp
run base.gif InvertXKV -o gif.bmp
run trns.gif -o trns.bmp
run frames.gif[3] InvertXKV(1,1,3,3) -o frame3.bmp
run frames.gif[4] -o never.bmp
run icc.png -o icc.pam
run base.png --max-pixels 34 -o never.bmp
batch InvertXKV --format bmp -o wic -- base.png tiled.tif trns.gif orient6.png
EOF

# JPEG inputs: what two decoders give, each sample within 1.
w=$work/windows n=$work/native
for input in icc.jpg "orient6.jpg --no-autorotate"; do
  # shellcheck disable=SC2086
  run_windows run $input InvertXKV -o jpeg.pam
  # shellcheck disable=SC2086
  run_native run $input InvertXKV -o jpeg.pam
  why=$(pam "$w/jpeg.pam" "$n/jpeg.pam" 1 2>&1)
  if [ "$(cat "$work/windows.status")" != 0 ] || [ -n "$why" ]; then
    fail "xkvpic.exe run $input: $why$(cat "$work/windows.err")"
  else
    echo "ok: xkvpic.exe run $input, within 1 of the native tool"
  fi
done

# Outputs that the native tool reads back: PNG and TIFF with the pixels and
# alpha of the native tool's own, JPEG about as close to the picture.
for input in "blocks.bmp" "rgba.bmp --alpha"; do
  for out in png tif jpg; do
    [ "$out" = jpg ] && [ "$input" != blocks.bmp ] && continue
    # shellcheck disable=SC2086
    run_windows run $input InvertXKV -o "out.$out"
    # shellcheck disable=SC2086
    run_native run $input InvertXKV -o "out.$out"
    "$native" run "$w/out.$out" -o "$w/back.pam" 2>/dev/null
    "$native" run "$n/out.$out" -o "$n/back.pam" 2>/dev/null
    if [ "$out" = jpg ]; then
      "$native" run "$n/blocks.bmp" InvertXKV -o "$n/picture.pam"
      why=$(pam lossy "$w/back.pam" "$n/back.pam" "$n/picture.pam" 2>&1)
    else
      why=$(pam "$w/back.pam" "$n/back.pam" 0 2>&1)
    fi
    if [ "$(cat "$work/windows.status")" != 0 ] || [ -n "$why" ]; then
      fail "xkvpic.exe run $input -o out.$out: $why$(cat "$work/windows.err")"
    else
      echo "ok: xkvpic.exe run $input -o out.$out, read back"
    fi
  done
done

same_tiff() {  # A B: the same size and pixels
  [ "$(wc -c <"$1")" = "$(wc -c <"$2")" ] &&
    "$native" run "$1" -o "$1.pam" 2>/dev/null && "$native" run "$2" -o "$2.pam" 2>/dev/null &&
    cmp -s "$1.pam" "$2.pam"
}
# Pixel-wise chains go through in strips of rows: the bytes of the picture
# run whole (a host mask sends it whole), and a damaged file still says so
# in one line.
for input in base.png rgba.png rgb.tif tiled.tif icc.jpg; do
  for out in png tif jpg; do
    run_windows run "$input" "InvertXKV(2,3,10,9)" "ChangeContrastXKV(0.7)" -o "strips.$out"
    strips=$(cat "$work/windows.status")
    run_windows run "$input" "InvertXKV(2,3,10,9)" "ChangeContrastXKV(0.7)" --mask base.png \
      -o "whole.$out"
    # Wine's TIFF encoder leaves the byte that pads its pixels unset: TIFFs
    # are compared by what they hold.
    same=cmp
    [ "$out" = tif ] && same=same_tiff
    if [ "$strips" = 0 ] && [ "$(cat "$work/windows.status")" = 0 ] &&
      $same "$w/strips.$out" "$w/whole.$out"; then
      echo "ok: xkvpic.exe run $input -o strips.$out: the whole picture's bytes"
    else
      fail "xkvpic.exe run $input -o strips.$out: not the whole picture's bytes: \
'$(cat "$work/windows.err")'"
    fi
  done
done
run_windows run cut.png InvertXKV -o x.png
if [ "$(cat "$work/windows.status")" = 1 ] && [ "$(wc -l <"$work/windows.err")" = 1 ] &&
  grep -q "^xkvpic: cut.png: " "$work/windows.err" && [ ! -e "$w/x.png" ]; then
  echo "ok: xkvpic.exe run cut.png -o x.png: $(cat "$work/windows.err")"
else
  fail "xkvpic.exe run cut.png -o x.png: status $(cat "$work/windows.status"), \
'$(cat "$work/windows.err")'"
fi

# A format of a decoder that is none of the table's (Wine's DDS): the native
# tool's pixels of the PNG that the DDS stores exactly; then the table's
# files stay the table's, and such a format is only read.
run_windows run primaries.dds InvertXKV --no-alpha -o dds.pam
run_native run primaries.png InvertXKV -o dds.pam
why=$(pam "$w/dds.pam" "$n/dds.pam" 0 2>&1)
if [ "$(cat "$work/windows.status")" != 0 ] || [ -n "$why" ]; then
  fail "xkvpic.exe run primaries.dds: $why$(cat "$work/windows.err")"
else
  echo "ok: xkvpic.exe run primaries.dds, the native tool's pixels of primaries.png"
fi
for input in no-images.ico no-width.tga; do
  run_windows run "$input" -o x.bmp
  if [ "$(cat "$work/windows.status")" = 1 ] && [ "$(wc -l <"$work/windows.err")" = 1 ] &&
    grep -q "^xkvpic: $input: not a PNG, JPEG, BMP, .* file$" "$work/windows.err"; then
    echo "ok: xkvpic.exe run $input: not read by another decoder"
  else
    fail "xkvpic.exe run $input: status $(cat "$work/windows.status"), '$(cat "$work/windows.err")'"
  fi
done
run_windows run primaries.png -o x.dds
if [ "$(cat "$work/windows.status")" = 2 ] && [ ! -e "$w/x.dds" ] &&
  grep -qx "xkvpic: -o x.dds: [^ ]*DDS[^ ]* files are read, not written (use .png, .*)" \
    "$work/windows.err"; then
  echo "ok: xkvpic.exe run primaries.png -o x.dds: refused"
else
  fail "xkvpic.exe run primaries.png -o x.dds: status $(cat "$work/windows.status"), \
'$(cat "$work/windows.err")'"
fi

# The profiles of PNG and TIFF inputs are read: they go to the output, or
# the encoder says that it writes none (Wine's); a file without one has
# nothing to say.
profile_read() {  # INPUT: its profile reached the output, or the encoder said it takes none
  if [ "$1" = base.png ]; then
    [ ! -s "$work/windows.err" ] && ! carries "$w/profile.tif" "$work/inputs/test.icc"
  else
    carries "$w/profile.tif" "$work/inputs/test.icc" ||
      grep -q "^xkvpic: warning: the TIFF encoder of this Windows writes no colour profile" \
        "$work/windows.err"
  fi
}
for input in icc.png icc.tif base.png; do
  run_windows run "$input" -o profile.tif
  if profile_read "$input" && [ "$(cat "$work/windows.status")" = 0 ]; then
    echo "ok: xkvpic.exe run $input: its profile"
  else
    fail "xkvpic.exe run $input: its profile: '$(cat "$work/windows.err")'"
  fi
done

# Damaged files: one line that names the file, status 1; a cut DDS is a
# damaged DDS, by its decoder's name.
for input in cut.png garbage.tif cut.dds; do
  run_windows run "$input" -o x.bmp
  said="^xkvpic: $input: "
  [ "$input" = cut.dds ] && said="$said""damaged or truncated DDS ("
  if [ "$(cat "$work/windows.status")" = 1 ] && [ "$(wc -l <"$work/windows.err")" = 1 ] &&
    grep -q "$said" "$work/windows.err" && [ ! -e "$w/x.bmp" ]; then
    echo "ok: xkvpic.exe run $input: $(cat "$work/windows.err")"
  else
    fail "xkvpic.exe run $input: status $(cat "$work/windows.status"), '$(cat "$work/windows.err")'"
  fi
done

# What only the Windows build says: one line each, and never "damaged".
expect() {  # expected status, expected standard error, arguments...
  status=$1 err=$2
  shift 2
  run_windows "$@"
  got_status=$(cat "$work/windows.status")
  got_err=$(cat "$work/windows.err")
  if [ "$got_status" != "$status" ] || [ "$got_err" != "$err" ]; then
    fail "xkvpic.exe $*: status $got_status, '$got_err'; expected $status, '$err'"
  else
    printf 'ok: xkvpic.exe %s\n' "$*"
  fi
}
writes=".png, .jpeg, .jpg, .jpe, .jfif, .bmp, .tiff, .tif, .pnm, .ppm, .pam, .ppic"
expect 2 "xkvpic: -o x.webp: WebP files are not supported by this build of xkvpic (use $writes)" \
  run base.bmp InvertXKV -o x.webp
expect 2 "xkvpic: -o x.gif: GIF files are read, not written (use $writes)" run base.bmp -o x.gif
expect 2 "xkvpic: --quality does not apply to PNG files (they take no settings)" \
  run base.bmp -o x.png --quality 80
expect 2 "xkvpic: --compression does not apply to TIFF files (they take no settings)" \
  run base.bmp -o x.tif --compression 9
# Windows names the output with its own separator.
expect 1 "xkvpic batch: 1 file, 0 done, 1 failed
  base.bmp: .\\base.bmp is one of the inputs: not overwritten" batch InvertXKV -o . -- base.bmp
expect 2 "xkvpic: serve takes no arguments besides its options" serve stray
for f in x.webp x.gif x.png x.tif; do
  [ -e "$work/windows/$f" ] && fail "$f was left by a refused output"
done

# A step that the shell split is shown whole in double quotes, as cmd.exe
# takes it.
expect 2 "xkvpic: step 1 \"InvertXKV(1,\": missing ')': the shell split the step at its spaces; \
quote it whole, as \"InvertXKV(1, 2, 3, 4)\"" run base.bmp "InvertXKV(1," "2," "3," "4)" -o x.bmp
expect 0 "" serve --help
expect 0 "" help serve
expect 2 "xkvpic: --quality does not apply to BMP files (they take no settings)" \
  run base.bmp -o x.bmp --quality 80

# The help shows what this build has, its steps in double quotes; the rest
# is the native help's.
help_ok() {  # what, then the checks' verdict (0: good)
  if [ "$2" = 0 ]; then printf 'ok: %s\n' "$1"; else fail "$1: '$(cat "$work/windows.out")'"; fi
}
# WebP only where a codec for it is installed (Wine has none).
run_windows run base.webp -o x.pam
webp=
[ "$(cat "$work/windows.status")" = 0 ] || webp="webp WebP"
run_windows --help
help=$work/windows.out
verdict=0
[ "$(cat "$work/windows.status")" = 0 ] || verdict=1
for word in readme-methods --lossless "^  --compression" --colour-convert libxkvpic \
  "'ChangeContrastXKV" $webp; do
  grep -q -e "$word" "$help" && echo "xkvpic.exe --help mentions $word" && verdict=1
done
for line in '^  xkvpic gallery ' '^  --quality N          JPEG quality' '^  --strip ' \
  '^  --no-autorotate ' 'xkvpic reads PNG, JPEG, BMP, TIFF, GIF, PNM'; do
  grep -q -e "$line" "$help" || { echo "xkvpic.exe --help lacks $line" && verdict=1; }
done
grep -q '^  "ChangeContrastXKV(0.5)"  "InvertXKV(10, 10, 100, 100)"' "$help" || verdict=1
grep -q '^  --plugin PATH        the plugin library (default: xkvpic.dll beside this program)$' \
  "$help" || verdict=1
cp "$help" "$work/windows.help"
run_native --help
for part in '/^Values:/,/^$/p' '/^Exit status:/,$p'; do
  [ "$(sed -n "$part" "$work/windows.help")" = "$(sed -n "$part" "$work/native.out")" ] || verdict=1
done
help_ok "xkvpic.exe --help" $verdict

# A command's own help: its examples in double quotes.
for command in run batch list help; do
  run_windows "$command" --help
  verdict=0
  [ "$(cat "$work/windows.status")" = 0 ] || verdict=1
  grep -q "^Usage:" "$work/windows.out" || verdict=1
  grep -q "^  xkvpic $command " "$work/windows.out" || verdict=1
  sed -n '/^Examples:/,/^$/p' "$work/windows.out" | grep -q "'" && verdict=1
  grep -q -e "--compression" -e "--lossless" -e "webp" "$work/windows.out" && verdict=1
  help_ok "xkvpic.exe $command --help" $verdict
done
run_windows run --help
grep -q "^  xkvpic run photo.png \"ChangeContrastXKV(0.5)\" " "$work/windows.out"
help_ok "xkvpic.exe run --help: double quotes" $?

# A method's help is the native one, its examples quoted for cmd.exe.
for name in InvertXKV PictureSepiaXKV; do
  run_native help "$name"
  run_windows help "$name"
  sed -e "/^  xkvpic run/s/'/\"/g" "$work/native.out" >"$work/expected.out"
  cmp -s "$work/expected.out" "$work/windows.out" && [ "$(cat "$work/windows.status")" = 0 ]
  help_ok "xkvpic.exe help $name" $?
done

# A bare xkvpic.exe: the short usage of this build's commands.
run_windows
[ "$(cat "$work/windows.status")" = 2 ] && [ ! -s "$work/windows.out" ] &&
  grep -q "COMMAND is list, help, run, batch, gallery or serve," "$work/windows.err"
status=$?
cp "$work/windows.err" "$work/windows.out"
help_ok "xkvpic.exe (no command)" $status

# The version lines: the same tool version, the plugin found beside the exe.
run_native --version
run_windows --version
if [ "$(head -n 1 "$work/windows.out")" != "$(head -n 1 "$work/native.out")" ] ||
  ! sed -n 2p "$work/windows.out" | grep -q '^plugin [0-9.]* (.*\\xkvpic\.dll)$'; then
  fail "xkvpic.exe --version: '$(cat "$work/windows.out")'"
else
  echo "ok: xkvpic.exe --version"
fi

[ "$failures" = 0 ] || exit 1
