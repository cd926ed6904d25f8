#!/usr/bin/env bash
# Installs the image tools image_downscale_bench runs beside ours (Debian `imagemagick` for
# `convert`, `libvips-tools` for `vipsthumbnail`), builds the bench in the release preset and
# runs it. Only this script installs them; the setup script never does.
#
#   bench/image_downscale_peers.sh [benchmark flags...]
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
command -v convert >/dev/null || missing+=(imagemagick)
command -v vipsthumbnail >/dev/null || missing+=(libvips-tools)
if ((${#missing[@]})); then
  sudo=""
  ((EUID == 0)) || sudo=sudo
  $sudo apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=300 "${missing[@]}"
fi

cmake --preset release >/dev/null
cmake --build --preset release -j 8 --target image_downscale_bench
exec build/release/bench/image_downscale_bench "$@"
