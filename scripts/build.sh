#!/usr/bin/env bash
# Configures and builds Elvora in build/ (release build with debug information).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DELVORA_WERROR=ON >/dev/null
cmake --build build
