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
  # dashboard browser tests: Debian's Chromium (no browser download) and a
  # CJK font so the Chinese texts render in the screenshots
  chromium fonts-noto-cjk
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

# npm packages of the tests, exactly as locked. Reinstalled only when
# node_modules is missing or was installed from another lock file.
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
npm_locked() {
  local dir="$1" what="$2"
  local stamp="$dir/node_modules/.qvz-lock.sha256"
  local sum
  sum="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$sum" ]; then
    echo "setup: installing $what (npm ci)"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    echo "$sum" >"$stamp"
  else
    echo "setup: $what present"
  fi
}
npm_locked "$ROOT/tests/mcp_sdk" "the MCP SDK"
npm_locked "$ROOT/tests/web" "the browser driver"
