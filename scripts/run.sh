#!/usr/bin/env bash
# Installs what is missing, builds the release preset and runs malvoss with the given arguments.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
cd "$root"
# Let ccache share results between clones of the repository (CI builds a fresh clone).
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
cmake --preset release >/dev/null
cmake --build --preset release --target malvoss
exec "$root/build/release/bin/malvoss" "$@"
