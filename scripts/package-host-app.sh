#!/usr/bin/env bash
# Builds the tray app and the daemon into one folder, the daemon beside the app where the app
# looks for it. Usage: scripts/package-host-app.sh [folder] (default build/package/vx-host-menu).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$root/build/package/vx-host-menu}"
build="${VX_BUILD_DIR:-$root/build/release}"
"$root/scripts/setup"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX_TESTS=OFF \
    -DVX_BENCH=OFF >/dev/null
cmake --build "$build" --target vx-host-menu vx-host-proto
mkdir -p "$out"
install -m 0755 "$build/apps/vx-host-menu/vx-host-menu" "$out/vx-host-menu"
install -m 0755 "$build/apps/vx-host-proto/vx-host-proto" "$out/vx-host-proto"
echo "$out/vx-host-menu"
