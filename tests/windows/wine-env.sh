# shellcheck shell=bash
# Sourced by the Windows test scripts: the build's Wine prefix and an X display for it.
#
#   bootleaf_wine_init BUILD_DIR
#   "$BOOTLEAF_WINE" PROGRAM ARGUMENTS...    run a program in the build's prefix
#
# The prefix is BUILD_DIR/wine-prefix (or $BOOTLEAF_WINEPREFIX), made on first use: that takes
# several seconds, so one serves a whole test run. A 32-bit build (BUILD_DIR/wine-arch says
# win32) gets a 32-bit prefix of its own and the 32-bit loader; a 64-bit build the 64-bit
# loader, named directly: once 32-bit Wine is installed, the `wine` wrapper starts the 32-bit
# loader, which cannot start a 64-bit prefix made before ("could not load kernel32.dll"). Wine draws the windows' frames itself and has
# its own fonts installed, so captions and screenshots look as on Windows. Without a DISPLAY, an Xvfb is started for the caller and
# stopped, with the prefix's programs, when the caller exits.

bootleaf_wine_user_dir() {
  echo "$WINEPREFIX/drive_c/users/$(id -un)"
}

bootleaf_wine_make_prefix() {
  local ready=$WINEPREFIX/.bootleaf-ready
  [ -f "$ready" ] && return 0
  echo "making the Wine prefix $WINEPREFIX" >&2
  rm -rf "$WINEPREFIX"
  mkdir -p "$(dirname "$WINEPREFIX")"
  "$BOOTLEAF_WINE" wineboot -i >/dev/null 2>&1 || true
  wineserver -w
  [ -d "$WINEPREFIX/drive_c/windows" ] || { echo "wineboot made no prefix" >&2; return 1; }
  # Debian's Wine finds its own fonts only inside the prefix; without them captions fall back
  # to other faces and the caption buttons lose their glyphs.
  mkdir -p "$WINEPREFIX/drive_c/windows/Fonts"
  cp -n /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
  # No window manager runs on the virtual display: Wine places the windows and draws their
  # frames itself, and does not wait (two seconds each time) for a manager to hide one.
  "$BOOTLEAF_WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f \
    >/dev/null 2>&1
  "$BOOTLEAF_WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f \
    >/dev/null 2>&1
  wineserver -w
  touch "$ready"
}

bootleaf_wine_stop() {
  if [ -n "${BOOTLEAF_XVFB_PID:-}" ]; then
    wineserver -k 2>/dev/null || true  # its programs hold the display that goes now
    kill "$BOOTLEAF_XVFB_PID" 2>/dev/null || true
    wait "$BOOTLEAF_XVFB_PID" 2>/dev/null || true
    BOOTLEAF_XVFB_PID=
  fi
}

# Debian's loaders; elsewhere the wrapper's choice.
bootleaf_wine_loader() {
  local loader=/usr/lib/wine/wine
  [ "$1" = win64 ] && loader=/usr/lib/wine/wine64
  if [ -x "$loader" ]; then
    echo "$loader"
  elif [ "$1" = win64 ] && command -v wine64 >/dev/null; then
    command -v wine64
  elif [ "$1" = win32 ] && [ -x /usr/lib/wine/wine64 ]; then
    return 1  # only the 64-bit loader: no 32-bit Wine
  else
    command -v wine
  fi
}

bootleaf_wine_init() {
  local build=$1
  command -v wine >/dev/null || { echo "wine is not installed (scripts/windows-test installs it)" >&2; exit 1; }
  export WINEARCH
  WINEARCH=$(cat "$build/wine-arch" 2>/dev/null || echo win64)
  BOOTLEAF_WINE=$(bootleaf_wine_loader "$WINEARCH") || {
    echo "skipped: 32-bit Wine is not installed (scripts/windows-test installs wine32:i386)" >&2
    exit 77
  }
  export BOOTLEAF_WINE WINELOADER=$BOOTLEAF_WINE
  export WINEPREFIX=${BOOTLEAF_WINEPREFIX:-$build/wine-prefix}
  export WINEDEBUG=${WINEDEBUG:--all}
  # No downloads of Mono or Gecko: nothing here needs them.
  export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
  (
    flock 9
    bootleaf_wine_make_prefix
  ) 9>"$WINEPREFIX.lock"
  if [ -z "${DISPLAY:-}" ]; then
    command -v Xvfb >/dev/null || { echo "Xvfb is not installed" >&2; exit 1; }
    local fifo
    fifo=$(mktemp -u)
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
    BOOTLEAF_XVFB_PID=$!
    local number
    read -r number <"$fifo"
    rm -f "$fifo"
    export DISPLAY=:$number
    trap bootleaf_wine_stop EXIT
  fi
}
