#!/usr/bin/env bash
# A whole installer under Wine, with its window on a virtual display found and driven by
# xdotool. The installer is packed by the build host's bootleaf-pack from the Windows stub and
# a setup program of ours; the run's TMP is a fresh folder whose name holds a space.
#
#   tests/windows/e2e.sh BUILD_DIR CASE PACK STUB SETUP_PROGRAM
#
#   normal   the window with the configured caption appears (screenshot saved), the setup
#            program runs from the temporary folder (wox_s32.exe, not the wox_s16.exe beside
#            it: the system runs 32-bit programs), the folder keeps none of the 28 names nor
#            wox.dat afterwards (woxsetup.bat stays), the exit code is 0
#   signed   the installer signed with a throw-away certificate after packing: the signature
#            verifies, --info and --carve read the payload in front of the certificate table,
#            one changed payload byte spoils the signature, and the signed installer runs as
#            in the normal case
#   lh5      the normal case with the payload packed by the LH5 method
#   sample   the demo's setup program (demo/windows/wox_s32.c) as SETUP_PROGRAM: its message box
#            appears (screenshot saved) and is dismissed, the installer then cleans up and ends
#   damaged  the archive is damaged: the ExpandErrorText box (caption "Setup") appears and is
#            dismissed, the files are deleted, no setup program runs, the exit code is 0
#   cancel   Cancel is clicked within the two seconds: nothing is carved or expanded,
#            woxsetup.bat and an old wox.dat go, the exit code is 0
#   close    the window is closed with its caption's close button within the two seconds:
#            nothing is carved or expanded, only an old wox.dat goes, the exit code is 0
#   replaced another installer of the same layout is put at the installer's name while it waits:
#            a Windows program's rename of the running installer is refused, and a rename and
#            copy past Wine's share modes (from Linux) change nothing: the installer's own
#            payload is carved and run
# Exit code 77 (skipped): the machine was too slow to click within the two seconds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/windows/wine-env.sh
. "$here/wine-env.sh"
build=$(cd "$1" && pwd)
case=$2
pack=$(realpath "$3")
stub=$(realpath "$4")
setup_program=$(realpath "$5")
bootleaf_wine_init "$build"
tools=(xdotool import)
[ "$case" = signed ] && tools+=(openssl osslsigncode)
for tool in "${tools[@]}"; do
  command -v $tool >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

fail() {
  echo "FAIL ($case): $*" >&2
  exit 1
}

work=$build/windows-e2e/$case
rm -rf "$work"
mkdir -p "$work/payload"
caption="Bootleaf E2E $case"

# TMP of the run: Wine takes the environment of programs started from Linux from its registry.
temp_windows="C:\\bootleaf e2e\\$case"
temp=$WINEPREFIX/drive_c/bootleaf\ e2e/$case
default_temp="C:\\users\\$(id -un)\\Temp"
restore_temp() {
  "$BOOTLEAF_WINE" reg add 'HKCU\Environment' /v TMP /t REG_SZ /d "$default_temp" /f >/dev/null 2>&1 || true
  rm -f "$WINEPREFIX/drive_c/bootleaf.exe" "$WINEPREFIX/drive_c/setup-ran.txt"
  bootleaf_wine_stop
}
trap restore_temp EXIT
rm -rf "$temp"
mkdir -p "$temp"
"$BOOTLEAF_WINE" reg add 'HKCU\Environment' /v TMP /t REG_SZ /d "$temp_windows" /f >/dev/null 2>&1
# Were the setup program's path parsed as a command line, "C:\bootleaf e2e\...\wox_s32.exe"
# would start C:\bootleaf.exe; a copy of the setup program there would say so.
cp "$setup_program" "$WINEPREFIX/drive_c/bootleaf.exe"

# The payload: the setup program, a text that stays, a text large enough to move the gauge,
# setup.inf (one of the names deleted at the end), and a data part.
cp "$setup_program" "$work/payload/wox_s32.exe"
cp "$setup_program" "$work/payload/wox_s16.exe"  # must not be the one started
printf 'Read me.\r\n' >"$work/payload/readme.txt"
printf '[setup]\r\nname=e2e\r\n' >"$work/payload/setup.inf"
for i in $(seq 1 4000); do echo "line $i of a text that the archive engine compresses"; done \
  >"$work/payload/big.txt"
printf 'data part' >"$work/payload/zdata.bin"
cat >"$work/texts.ini" <<EOF
CancelCaption=Cancel
IntroText=This installs the end-to-end test of Bootleaf. Setup starts in a moment.
NeedWin32Text=This setup needs a system that runs 32-bit programs.
SpareText=
ExpandErrorText=The setup files are damaged. Please download the installer again.
BusyText=Unpacking the setup files, please wait...
LaunchErrorText=The setup program could not be started. Error 
WindowCaption=$caption
EOF
installer=$work/setup.exe
method=LZH
[ "$case" = replaced ] && method=RLE  # texts of one length without runs: parts of one size
[ "$case" = lh5 ] && method=LH5
(cd "$work/payload" && "$pack" -o "$installer" --stub "$stub" --texts "$work/texts.ini" -m $method \
  --files big.txt readme.txt setup.inf wox_s16.exe wox_s32.exe --data zdata.bin)
# The packer takes another method for an entry that this one does not shrink; big.txt it does.
info=$("$pack" --info "$installer")
grep -qE " $method +[-0-9]+ +[0-9:]+ +[0-9A-F]+ +[0-9A-F]+ +big\.txt\$" <<<"$info" ||
  fail "big.txt is not packed with $method: $(grep big.txt <<<"$info")"

if [ "$case" = replaced ]; then
  # Theirs: the same layout, another readme.txt of the same length.
  cp -r "$work/payload" "$work/their-payload"
  printf 'Not ours\r\n' >"$work/their-payload/readme.txt"
  (cd "$work/their-payload" && "$pack" -o "$work/theirs.exe" --stub "$stub" \
    --texts "$work/texts.ini" -m $method \
    --files big.txt readme.txt setup.inf wox_s16.exe wox_s32.exe --data zdata.bin)
  [ "$(stat -c %s "$work/theirs.exe")" = "$(stat -c %s "$installer")" ] ||
    fail "their installer has another layout"
fi

if [ "$case" = signed ]; then
  # A throw-away code-signing certificate, made for this run only.
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Bootleaf E2E test signer" \
    -addext extendedKeyUsage=codeSigning -keyout "$work/key.pem" -out "$work/cert.pem" \
    2>/dev/null || fail "openssl made no certificate"
  mkdir "$work/unsigned-carved" "$work/carved"
  "$pack" --carve "$installer" "$work/unsigned-carved"
  mv "$installer" "$work/unsigned.exe"
  osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -n "Bootleaf E2E" -h sha256 \
    -in "$work/unsigned.exe" -out "$installer" >"$work/sign.log" 2>&1 ||
    fail "osslsigncode sign: $(cat "$work/sign.log")"
  verify() { osslsigncode verify -CAfile "$work/cert.pem" -in "$1" >"$work/verify.log" 2>&1; }
  verify "$installer" || fail "the signature does not verify: $(cat "$work/verify.log")"
  [ "$(stat -c %s "$installer")" -gt "$(stat -c %s "$work/unsigned.exe")" ] ||
    fail "the signed installer is no longer than the unsigned one"
  "$pack" --info "$installer" >"$work/info.txt" || fail "--info failed on the signed installer"
  grep -q '^Signature:      a certificate table of' "$work/info.txt" ||
    fail "--info does not see the signature: $(cat "$work/info.txt")"
  grep -q 'the data part ends at the trailer' "$work/info.txt" ||
    fail "--info reads another layout: $(cat "$work/info.txt")"
  grep -q '^Signature:      none' <("$pack" --info "$work/unsigned.exe") ||
    fail "--info sees a signature on the unsigned installer"
  "$pack" --carve "$installer" "$work/carved"
  for part in wox.dat zdata1.dsk; do
    cmp -s "$work/carved/$part" "$work/unsigned-carved/$part" || fail "--carve: $part differs"
  done
  # The payload lies inside what the signature covers: one byte of the archive changed.
  start=$(sed -n 's/^Payload start: *//p' "$work/info.txt")
  cp "$installer" "$work/tampered.exe"
  at=$((start + $(stat -c %s "$work/carved/wox.dat") / 2))
  byte=$(od -An -tu1 -j "$at" -N1 "$work/tampered.exe" | tr -d ' ')
  printf "\\$(printf %03o $(((byte + 1) % 256)))" |
    dd of="$work/tampered.exe" bs=1 seek="$at" conv=notrunc 2>/dev/null
  cmp -s "$installer" "$work/tampered.exe" && fail "the byte was not changed"
  ! verify "$work/tampered.exe" || fail "the signature still verifies with a changed payload byte"
  echo "signed: $(stat -c %s "$work/unsigned.exe") bytes unsigned, $(stat -c %s "$installer") signed"
fi

if [ "$case" = damaged ]; then
  # Carve the archive, spoil 64 bytes in the middle of big.txt's compressed data, pack again.
  # --force: the packer tests the archive and would refuse it.
  mkdir "$work/carved"
  "$pack" --carve "$installer" "$work/carved"
  size=$(stat -c %s "$work/carved/wox.dat")
  printf 'U%.0s' $(seq 1 64) | dd of="$work/carved/wox.dat" bs=1 seek=$((size / 3)) conv=notrunc 2>/dev/null
  "$pack" -o "$installer" --stub "$stub" --texts "$work/texts.ini" \
    --archive "$work/carved/wox.dat" --data "$work/payload/zdata.bin" --force
fi

# What lies in the temporary folder before the run.
printf 'echo left by an earlier run\r\n' >"$temp/woxsetup.bat"
printf 'old archive' >"$temp/wox.dat"  # carving replaces it, the window's end deletes it
if [ "$case" = cancel ] || [ "$case" = close ]; then
  printf 'old data' >"$temp/zdata1.dsk"
fi

names=(zdata1.dsk wox_u16.ex_ wox_u32.ex_ woxlst.dat wox0.bmp wox1.bmp wox2.bmp wox3.bmp
  wox4.bmp wox5.bmp wox6.bmp wox7.bmp wox8.bmp wox9.bmp wox10.bmp wox11.bmp wox12.bmp
  regsvri.ex_ wox.mid wox.wav wox.avi wox.txt wox.reg setup.inf wox_s16.exe wox_s32.exe
  wox_uxx.ex_ wox_x32.ex_)

now_ms() { date +%s%3N; }

# Waits up to $2 seconds for a visible window named exactly $1 and prints its id.
find_window() {
  local until=$(($(now_ms) + $2 * 1000)) id
  while [ "$(now_ms)" -lt "$until" ]; do
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1) || true
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.05
  done
  return 1
}

# Clicks at (x, y) in the window $1.
click_in() {
  xdotool mousemove --window "$1" "$2" "$3" click 1
}

(cd "$work" && exec "$BOOTLEAF_WINE" "$installer") &
runner=$!
finish() {
  local until=$(($(now_ms) + 120000))
  while kill -0 "$runner" 2>/dev/null; do
    if [ "$(now_ms)" -gt "$until" ]; then
      wineserver -k || true
      fail "the installer did not end within two minutes"
    fi
    sleep 0.1
  done
  status=0
  wait "$runner" || status=$?
  [ "$status" -eq 0 ] || fail "exit code $status, not 0"
}

window=$(find_window "$caption" 60) || fail "no window named '$caption' appeared"
shown_at=$(now_ms)

case $case in
  normal | signed | lh5)
    import -window "$window" "$work/window.png"
    cp "$work/window.png" "$build/windows-e2e/$case-window.png"
    finish
    report=$temp/setup-ran.txt
    [ -f "$report" ] || fail "the setup program did not run"
    grep -qF "program=$temp_windows\\wox_s32.exe" "$report" || fail "another program ran: $(cat "$report")"
    for expanded in big.txt readme.txt setup.inf wox_s32.exe zdata1.dsk wox.dat; do
      grep -qx "file=$expanded"$'\r' "$report" || fail "$expanded was not there for the setup program"
    done
    cmp -s "$temp/big.txt" "$work/payload/big.txt" || fail "big.txt expanded wrongly"
    cmp -s "$temp/readme.txt" "$work/payload/readme.txt" || fail "readme.txt expanded wrongly"
    [ -f "$temp/woxsetup.bat" ] || fail "woxsetup.bat was deleted"
    [ ! -e "$WINEPREFIX/drive_c/setup-ran.txt" ] || fail "C:\\bootleaf.exe ran: the path was parsed"
    ;;
  replaced)
    # As another program would: the installer's Windows name, renamed by a Windows program.
    "$BOOTLEAF_WINE" cmd /c move "Z:${installer//\//\\}" "Z:${work//\//\\}\\moved.exe" \
      >"$work/move.log" 2>&1 || true
    moved_after=$(($(now_ms) - shown_at))
    if [ -e "$work/moved.exe" ]; then
      if [ "$moved_after" -gt 1500 ]; then
        echo "skipped: the rename came ${moved_after} ms after the window appeared" >&2
        exit 77
      fi
      fail "the running installer was renamed ${moved_after} ms after its window appeared"
    fi
    # Past the share modes: the file the installer holds open is what it reads.
    mv "$installer" "$work/moved.exe"
    cp "$work/theirs.exe" "$installer"
    finish
    [ -f "$temp/setup-ran.txt" ] || fail "the setup program did not run"
    cmp -s "$temp/readme.txt" "$work/payload/readme.txt" ||
      fail "their payload was carved: readme.txt holds '$(cat "$temp/readme.txt")'"
    echo "ok ($case): the rename ${moved_after} ms after the window appeared was refused"
    exit 0
    ;;
  sample)
    box=$(find_window "Sample setup program" 60) || fail "the sample's message box did not appear"
    sleep 0.3  # drawn
    import -window "$box" "$work/sample.png"
    cp "$work/sample.png" "$build/windows-e2e/sample-box.png"
    # The installer waits for the sample until its box is dismissed.
    kill -0 "$runner" 2>/dev/null || fail "the installer did not wait for the setup program"
    [ -f "$temp/readme.txt" ] || fail "the files were not beside the setup program"
    eval "$(xdotool getwindowgeometry --shell "$box")"
    click_in "$box" $((WIDTH / 2)) $((HEIGHT - 20))
    finish
    ;;
  damaged)
    box=$(find_window Setup 60) || fail "no message box 'Setup' appeared"
    sleep 0.3  # drawn
    import -window "$box" "$work/box.png"
    cp "$work/box.png" "$build/windows-e2e/damaged-box.png"
    # OK is the box's only button, in the middle of its bottom row.
    eval "$(xdotool getwindowgeometry --shell "$box")"
    click_in "$box" $((WIDTH / 2)) $((HEIGHT - 20))
    finish
    [ ! -e "$temp/setup-ran.txt" ] || fail "a setup program ran"
    ;;
  cancel | close)
    # The client area is the window less its frame (equal on the sides and at the bottom) and
    # caption; Button2 is at 123, 63 and 85 x 23 in it. The close button ends the caption.
    eval "$(xdotool getwindowgeometry --shell "$window")"
    border=$(((WIDTH - 313) / 2))
    top=$((HEIGHT - 91 - border))
    if [ "$case" = cancel ]; then
      click_in "$window" $((border + 123 + 42)) $((top + 63 + 11))
    else
      click_in "$window" $((WIDTH - border - 10)) $((border + (top - border) / 2))
    fi
    clicked_after=$(($(now_ms) - shown_at))
    finish
    if [ -e "$temp/readme.txt" ] && [ "$clicked_after" -gt 1500 ]; then
      echo "skipped: the click came ${clicked_after} ms after the window appeared" >&2
      exit 77
    fi
    [ ! -e "$temp/readme.txt" ] || fail "the archive was expanded"
    [ "$(cat "$temp/zdata1.dsk")" = "old data" ] || fail "zdata1.dsk was carved or deleted"
    if [ "$case" = cancel ]; then
      [ ! -e "$temp/woxsetup.bat" ] || fail "woxsetup.bat was not deleted"
    else
      [ -e "$temp/woxsetup.bat" ] || fail "woxsetup.bat was deleted: that is Cancel's"
    fi
    [ ! -e "$temp/wox.dat" ] || fail "wox.dat was not deleted"
    [ ! -e "$temp/setup-ran.txt" ] || fail "a setup program ran"
    echo "ok ($case): clicked ${clicked_after} ms after the window appeared"
    exit 0
    ;;
  *)
    fail "unknown case"
    ;;
esac

for name in "${names[@]}" wox.dat; do
  [ ! -e "$temp/$name" ] || fail "$name is still in the temporary folder"
done
echo "ok ($case)"
