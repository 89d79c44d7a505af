#!/usr/bin/env bash
# Configures and builds Elvora in build/ (release build with debug information).
#   build.sh             the programs, every test and benchmark
#   build.sh --programs  only elvora, elvora-transcribe and elvora-desktop (what running needs;
#                        the test-only packages need not be installed)
set -euo pipefail
cd "$(dirname "$0")/.."
with_tests=ON
case "${1:-}" in
    --programs) with_tests=OFF ;;
    "") ;;
    *) echo "usage: build.sh [--programs]" >&2; exit 2 ;;
esac
cmake -S . -B build -G Ninja -DELVORA_WERROR=ON -DELVORA_BUILD_QUICK_TESTS=ON \
    -DELVORA_BUILD_TESTS=$with_tests -DELVORA_BUILD_BENCH=$with_tests >/dev/null
cmake --build build
