#!/usr/bin/env bash
# Installs what is missing, builds the release preset and runs malvoss with the given arguments.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target malvoss
exec "$root/build/release/bin/malvoss" "$@"
