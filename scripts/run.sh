#!/usr/bin/env bash
# Builds the program and starts it; arguments go to the program (an optional backup file).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh -DORV_BUILD_TESTS=OFF >&2
exec build/bin/orvandelle-pelvarisco "$@"
