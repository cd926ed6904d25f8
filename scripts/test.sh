#!/usr/bin/env bash
# Installs what is missing, builds the dev preset (sanitizers on) and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
cd "$root"
# Let ccache share results between clones of the repository (CI builds a fresh clone).
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
cmake --preset dev >/dev/null
cmake --build --preset dev
cd build/dev
exec ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
