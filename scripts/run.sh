#!/usr/bin/env bash
# Installs what is missing, builds the daemon and runs it in the foreground.
# Arguments are passed to `vessard launch` (for example --profile NAME or --debug).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-}
cmake --build "$BUILD_DIR" -j "$(nproc)" --target vessard vessard-producer
exec "$BUILD_DIR/vessard" launch "$@"
