#!/usr/bin/env bash
# Installs what building and running Elvora needs (not the test-only packages), builds the
# programs (not the tests) and runs the elvora command line. Arguments go to it; without any it
# shows what the commands are.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --run
bash scripts/build.sh --programs
exec build/elvora "$@"
