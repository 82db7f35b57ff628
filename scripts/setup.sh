#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need,
# and the locked npm packages of the MCP SDK test. Idempotent: packages
# already present are not touched, and apt and npm are not even consulted
# when nothing is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config git
  # libraries of the server
  libboost1.81-dev libboost-url1.81-dev
  libfmt-dev libspdlog-dev
  libssl-dev libcurl4-openssl-dev
  libicu-dev libonig-dev
  libeigen3-dev libopenblas-dev libzip-dev
  # desktop
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb wrk curl python3
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
apt_updated=0
apt_install() {
  if [ "$apt_updated" -eq 0 ]; then
    $SUDO apt-get update -qq
    apt_updated=1
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
else
  echo "setup: installing ${missing[*]}"
  apt_install "${missing[@]}"
  echo "setup: done"
fi

# Node.js runs the MCP SDK interoperability test. A node that is already
# there (from any source, with its own npm) is kept; otherwise Debian's.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "setup: installing nodejs npm"
  apt_install nodejs npm
fi

# The SDK client, exactly as locked. Reinstalled only when node_modules is
# missing or was installed from another lock file.
SDK_DIR="$(cd "$(dirname "$0")/.." && pwd)/tests/mcp_sdk"
SDK_STAMP="$SDK_DIR/node_modules/.qvz-lock.sha256"
lock_sum="$(sha256sum "$SDK_DIR/package-lock.json" | cut -d' ' -f1)"
if [ ! -f "$SDK_STAMP" ] || [ "$(cat "$SDK_STAMP")" != "$lock_sum" ]; then
  echo "setup: installing the MCP SDK (npm ci)"
  (cd "$SDK_DIR" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  echo "$lock_sum" >"$SDK_STAMP"
else
  echo "setup: MCP SDK present"
fi
