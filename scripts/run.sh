#!/usr/bin/env bash
# Builds the decoder (optimised) and starts it in the foreground; Ctrl-C stops it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSONMARIX_TESTS=OFF >/dev/null
cmake --build "$root/build/release" --target sonmarix-decoder
exec "$root/build/release/sonmarix-decoder"
