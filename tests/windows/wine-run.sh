#!/usr/bin/env bash
# Runs a Windows test program under Wine, in the build's prefix, from the build directory
# (on Wine's drive Z:, so the Linux paths compiled into the tests open as they are).
#   tests/windows/wine-run.sh BUILD_DIR PROGRAM [ARGUMENTS...]
#   BOOTLEAF_WINE_DPI=144   run it with the screen at that many pixels per inch (default 96)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/windows/wine-env.sh
. "$here/wine-env.sh"
build=$(cd "$1" && pwd)
program=$(realpath "$2")
shift 2
bootleaf_wine_init "$build"
cd "$build"
dpi_key='HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts'
set_dpi() {
  "$BOOTLEAF_WINE" reg add "$dpi_key" /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null 2>&1
  wineserver -k 2>/dev/null || true  # read when the prefix starts
  wineserver -w 2>/dev/null || true
}
if [ -n "${BOOTLEAF_WINE_DPI:-}" ]; then
  set_dpi "$BOOTLEAF_WINE_DPI"
  trap 'set_dpi 96; bootleaf_wine_stop' EXIT
fi
status=0
"$BOOTLEAF_WINE" "$program" "$@" || status=$?
[ "$status" -eq 0 ] || echo "wine-run: $(basename "$program") ended with exit code $status" >&2
exit "$status"
