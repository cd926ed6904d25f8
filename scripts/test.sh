#!/usr/bin/env bash
# Installs what is missing, builds the dev preset (sanitizers on) and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
cd "$root"
cmake --preset dev >/dev/null
cmake --build --preset dev
cd build/dev
# A test that hangs fails after 15 minutes instead of holding the whole run.
exec ctest --output-on-failure --no-tests=error --timeout 900 -j "$(nproc)" "$@"
