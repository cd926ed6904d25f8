#!/usr/bin/env bash
# Installs what is missing, builds the dev preset (sanitizers on) and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
cd "$root"
cmake --preset dev >/dev/null
cmake --build --preset dev
cd build/dev
exec ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
