#!/usr/bin/env bash
# Fuzzes one target for longer than the test command does: scripts/fuzz.sh TARGET [SECONDS]
# (default 300). Builds fuzz_TARGET in the dev preset; new inputs collect in
# build/dev/fuzz/work/TARGET/corpus and stay for the next run, findings land in
# build/dev/fuzz/work/TARGET/findings (copy one into fuzz/regressions/TARGET/ once mended).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ $# -lt 1 ]; then
  echo "usage: scripts/fuzz.sh TARGET [SECONDS]; targets:" >&2
  ls "$root/fuzz" | sed -n 's/_fuzz\.cpp$//p' >&2
  exit 2
fi
target=$1 secs=${2:-300}
cd "$root"
cmake --preset dev >/dev/null
cmake --build --preset dev --target "fuzz_$target" -j 6
exec fuzz/run.sh fuzz "build/dev/fuzz/fuzz_$target" "fuzz/corpus/$target" "fuzz/regressions/$target" "$secs" \
  "build/dev/fuzz/work/$target"
