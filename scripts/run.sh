#!/usr/bin/env bash
# Installs what is missing, builds the release preset and runs malvoss with the given arguments.
# Without MALVOSS_OPENCODE_BIN, the OpenCode pinned in testing/package.json is installed once into
# ~/.local/share/malvoss/opencode, where the node agent looks for it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
cd "$root"

if [ -z "${MALVOSS_OPENCODE_BIN:-}" ]; then
  version="$(node -p 'require(process.argv[1]).dependencies["@opencode/cli"]' "$root/testing/package.json")"
  dest="$HOME/.local/share/malvoss/opencode"
  installed="$dest/node_modules/@opencode/cli/package.json"
  if [ ! -f "$installed" ] || [ "$(node -p 'require(process.argv[1]).version' "$installed")" != "$version" ]; then
    echo "run.sh: installing OpenCode $version into $dest" >&2
    mkdir -p "$dest"
    [ -f "$dest/package.json" ] || echo '{"private": true}' > "$dest/package.json"
    npm install --prefix "$dest" --save-exact --no-audit --no-fund "@opencode/cli@$version" >&2
  fi
fi

cmake --preset release >/dev/null
cmake --build --preset release --target malvoss
exec "$root/build/release/bin/malvoss" "$@"
