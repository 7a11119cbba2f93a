#!/usr/bin/env bash
# Installs every Debian 12 package needed to build, test and run vessard.
# Idempotent: packages already present are left alone. Runs as root or via sudo.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config clang
  libboost1.81-dev libboost-stacktrace1.81-dev
  libsqlite3-dev sqlite3 libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev
  libcli11-dev libspdlog-dev libfmt-dev libisal-dev uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  ffmpeg procps util-linux curl
  afl++
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
