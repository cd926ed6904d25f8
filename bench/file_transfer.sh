#!/usr/bin/env bash
# File transfer benchmark: the API's file download and multipart upload (local storage driver)
# beside nginx serving the same file with `sendfile off` and taking a WebDAV PUT of the same bytes.
#
#   bench/file_transfer.sh
#
# Installs nginx when it is missing (the setup script does not), builds the release target and
# runs it once. Needs about 2 GiB of free space in the temp dir. Loopback traffic only.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v nginx >/dev/null; then
  apt-get install -y -o DPkg::Lock::Timeout=300 nginx
fi
command -v curl >/dev/null || { echo "file_transfer: curl is not installed" >&2; exit 1; }
cmake --preset release >/dev/null
cmake --build --preset release -j 8 --target file_transfer_bench
exec build/release/bench/file_transfer_bench "$@"
