#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build, run and test the decoder. Safe to run again.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git
  libfmt-dev libboost-dev portaudio19-dev libcrypto++-dev libsodium-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libspdlog-dev
  libisal-dev libjerasure-dev libgf-complete-dev
  libsndfile1 libsndfile1-dev
  libfftw3-dev
  libflac-dev
  python3-websockets curl gdb strace
  clang libclang-rt-14-dev
  libasound2-dev jackd2 libjack-jackd2-dev libsamplerate0-dev
  chromium
)

# The web server's built-in files come from npm; a fresh Debian has neither Node.js nor npm.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The web server's built-in files take jQuery, the icon fonts, the single-page GUI's libraries
# and its bundler (esbuild) from npm, and the browser tests take playwright-core and axe-core,
# all at the versions pinned in src/web/package-lock.json. Install scripts stay off
# (src/web/.npmrc): the jQuery package wraps the browser file in a Node module with native
# dependencies that are never used, and esbuild finds its binary in its platform package
# without its install script.
repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if ! (cd "$repo_root/src/web" && npm ls --depth=0 >/dev/null 2>&1); then
  registry="$(cd "$repo_root/src/web" && npm config get registry 2>/dev/null || true)"
  echo "Fetching the web interface's npm packages from the npm registry ${registry} into src/web/node_modules (once)"
  # Without the registry, npm ci retries each download for minutes before it gives up. One ping without
  # retries tells within seconds whether the registry answers at all; any HTTP answer counts (a registry
  # or proxy may not serve the ping itself), only a failure to reach it stops the run here.
  ping_reply="$(cd "$repo_root/src/web" && timeout 40 npm ping --fetch-retries=0 --fetch-timeout=15000 2>&1)" || {
    if ! grep -q "code E[0-9][0-9][0-9]" <<<"$ping_reply"; then
      grep -m1 "code" <<<"$ping_reply" || true
      echo "The npm registry ${registry} cannot be reached: the first run needs it once, to fetch the web" \
        "interface's npm packages into src/web/node_modules; later runs do not." >&2
      exit 1
    fi
  }
  npm ci --prefix "$repo_root/src/web" --ignore-scripts --no-audit --no-fund
fi
