#!/bin/sh
# xkvpic.exe under Wine, with the real xkvpic.dll beside it, against the
# native xkvpic: each command of the table runs in a folder of its own for
# each tool, on the same files, and must give the same status, the same
# standard output and error and the same files, byte for byte. Then what the
# Windows build leaves out must say so in one line.
#
# wine_commands.sh XKVPIC_EXE NATIVE_XKVPIC FIXTURES EMULATOR...
# Exits 77 (skipped) when the native tool is not built.
set -u
exe=$1 native=$2 fixtures=$3
shift 3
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
EOF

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
reads="xkvpic reads BMP, PNM, PAM, ICO, TGA or binary picture string (.ppic)"
expect 1 "xkvpic: base.png: PNG pictures are not supported ($reads)" run base.png InvertXKV -o x.bmp
expect 1 "xkvpic: icc.jpg: JPEG pictures are not supported ($reads)" run icc.jpg -o x.bmp
expect 2 "xkvpic: -o x.png: PNG files are not supported by this build of xkvpic (use .bmp, .pnm, .ppm, .pam, .ppic)" \
  run base.bmp InvertXKV -o x.png
expect 2 "xkvpic: -o -: PNG files are not supported by this build of xkvpic (use --format bmp, pnm, pam or ppic)" \
  run base.bmp InvertXKV -o -
# Windows names the output with its own separator.
expect 1 "xkvpic batch: 1 file, 0 done, 1 failed
  base.bmp: .\\base.bmp is one of the inputs: not overwritten" batch InvertXKV -o . -- base.bmp
expect 1 "xkvpic: serve is not in this build of xkvpic (the Windows one)" serve
[ -e "$work/windows/x.png" ] && fail "a file was left by a refused output"

# A step that the shell split is shown whole in double quotes, as cmd.exe
# takes it.
expect 2 "xkvpic: step 1 \"InvertXKV(1,\": missing ')': the shell split the step at its spaces; \
quote it whole, as \"InvertXKV(1, 2, 3, 4)\"" run base.bmp "InvertXKV(1," "2," "3," "4)" -o x.bmp
expect 1 "xkvpic: serve is not in this build of xkvpic (the Windows one)" serve --help
expect 1 "xkvpic: serve is not in this build of xkvpic (the Windows one)" help serve
expect 2 "xkvpic: --quality does not apply to BMP files (they take no settings)" \
  run base.bmp -o x.bmp --quality 80

# The help shows what this build has, its steps in double quotes; the rest
# is the native help's.
help_ok() {  # what, then the checks' verdict (0: good)
  if [ "$2" = 0 ]; then printf 'ok: %s\n' "$1"; else fail "$1: '$(cat "$work/windows.out")'"; fi
}
run_windows --help
help=$work/windows.out
verdict=0
[ "$(cat "$work/windows.status")" = 0 ] || verdict=1
for word in serve readme-methods gallery --quality --lossless --compression --strip \
  --no-autorotate .png libxkvpic "'ChangeContrastXKV"; do
  grep -q -e "$word" "$help" && echo "xkvpic.exe --help mentions $word" && verdict=1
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

# A command's own help: its examples in double quotes, on BMP files.
for command in run batch list help; do
  run_windows "$command" --help
  verdict=0
  [ "$(cat "$work/windows.status")" = 0 ] || verdict=1
  grep -q "^Usage:" "$work/windows.out" || verdict=1
  grep -q "^  xkvpic $command " "$work/windows.out" || verdict=1
  sed -n '/^Examples:/,/^$/p' "$work/windows.out" | grep -q "'" && verdict=1
  grep -q -e "--quality" -e "\.png" "$work/windows.out" && verdict=1
  help_ok "xkvpic.exe $command --help" $verdict
done
run_windows run --help
grep -q "^  xkvpic run photo.bmp \"ChangeContrastXKV(0.5)\" " "$work/windows.out"
help_ok "xkvpic.exe run --help: double quotes" $?

# A method's help is the native one, its examples quoted for cmd.exe on BMP files.
for name in InvertXKV PictureSepiaXKV; do
  run_native help "$name"
  run_windows help "$name"
  sed -e "/^  xkvpic run/s/'/\"/g" -e 's/^\(  xkvpic run in\)\.png /\1.bmp /' \
    -e 's/ -o out\.png$/ -o out.bmp/' "$work/native.out" >"$work/expected.out"
  cmp -s "$work/expected.out" "$work/windows.out" && [ "$(cat "$work/windows.status")" = 0 ]
  help_ok "xkvpic.exe help $name" $?
done

# A bare xkvpic.exe: the short usage of this build's commands.
run_windows
[ "$(cat "$work/windows.status")" = 2 ] && [ ! -s "$work/windows.out" ] &&
  grep -q "COMMAND is list, help, run or batch," "$work/windows.err"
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
