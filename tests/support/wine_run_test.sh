#!/bin/sh
# scripts/wine-run starts Wine without address randomization: a stand-in for `wine` reports the personality
# it was started with, in a prefix of its own.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin" "$scratch/prefix/dosdevices" "$scratch/prefix/drive_c/users"
printf '#!/bin/sh\ncat /proc/self/personality\n' >"$scratch/bin/wine"
printf '#!/bin/sh\nexit 2\n' >"$scratch/bin/wineserver"  # one is running
chmod +x "$scratch/bin/wine" "$scratch/bin/wineserver"
personality=$(PATH=$scratch/bin:$PATH WINEPREFIX=$scratch/prefix "$root/scripts/wine-run" "$scratch/bin/wine")
# ADDR_NO_RANDOMIZE
if [ $((0x$personality & 0x0040000)) -eq 0 ]; then
  echo "wine-run started Wine with personality $personality: address randomization on" >&2
  exit 1
fi
