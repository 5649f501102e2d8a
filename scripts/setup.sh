#!/usr/bin/env bash
# Installs every Debian package and npm package the project needs. Idempotent and
# non-interactive; run as root (or with sudo available).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  clang clang-format libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libboost1.81-dev nlohmann-json3-dev libssl-dev openssl
  libcurl4-openssl-dev curl libnghttp2-dev nghttp2-client
  libargon2-dev libbrotli-dev libglib2.0-dev libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  libx11-dev xvfb xauth xdotool dbus-x11 imagemagick icnsutils fonts-dejavu-core python3 python3-selenium
  chromium
  nginx-light wrk
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# Node.js may come from elsewhere on the machine (with its own npm); take Debian's otherwise.
command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# The rapid-reset fix of nghttp2 arrives as a security update: always take the current one.
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends "${missing[@]}"
fi
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
  --no-install-recommends --only-upgrade libnghttp2-14 libnghttp2-dev >/dev/null

# apt may start nginx on install; the benchmarks run their own instance on loopback.
if command -v systemctl >/dev/null && systemctl is-active --quiet nginx 2>/dev/null; then
  "${sudo_cmd[@]}" systemctl stop nginx || true
fi

if [ -f package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
