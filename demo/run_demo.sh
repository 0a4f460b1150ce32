#!/usr/bin/env bash
# Builds the stub and the packer, packs the demo's setup program and files into one
# self-extracting installer, runs it with TMP pointing at a fresh directory, and shows what
# happened. Usage: demo/run_demo.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target bootleaf bootleaf-pack >/dev/null
build=$(cd "$build" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
demo=$root/demo
installer=$work/bootleaf-demo-setup
mkdir "$work/tmp" "$work/installed"

echo "== bootleaf-pack: setup program, 3 files (LZH) and a data part behind the $(stat -c %s "$build/bootleaf")-byte stub"
# The files from the payload directory (-C): names are stored as given, and the installer
# unpacks into one directory. readme.txt and hello.txt stay in the temporary directory, and the
# packer says so.
"$build/bootleaf-pack" -o "$installer" --texts "$demo/texts.ini" -m LZH -C "$demo/payload" \
  --files wox_s32.exe setup.inf readme.txt hello.txt --data "$demo/payload/zdata.bin"
"$build/bootleaf-pack" --check "$installer" | sed 's/^/   /'
"$build/bootleaf-pack" --info "$installer" | sed 's/^/   /'

echo "== running the installer (TMP=$work/tmp)"
status=0
TMP=$work/tmp BOOTLEAF_DEMO_TARGET=$work/installed "$installer" || status=$?
echo "   exit code: $status"

echo "== what the setup program recorded"
sed 's/^/   /' "$work/installed/install.log"
echo "== installed files"
ls -l "$work/installed" | tail -n +2 | sed 's/^/   /'
echo "== the temporary directory afterwards: the 28 known names and wox.dat are gone, other names stay"
left=$(ls -A "$work/tmp" | tr '\n' ' ')
echo "   ${left:-(empty)}"
