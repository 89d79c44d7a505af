#!/usr/bin/env bash
# Installs what Elvora needs, builds it and runs it. Arguments go to the elvora program;
# without any it shows what the commands are.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
exec build/elvora "$@"
