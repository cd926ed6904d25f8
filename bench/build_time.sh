#!/usr/bin/env bash
# Clean release builds of the `malvoss` target of two source trees, side by side on this machine:
# the rounds alternate between the trees, so that a busy neighbour slows both alike. ccache is off;
# each build starts from an empty build folder (<tree>/build/timing, removed afterwards). Prints
# each build's wall time with the mean load average during it, then the means and their ratio.
#
#   bench/build_time.sh BASE_TREE [NEW_TREE (default: this tree)] [ROUNDS (default 2)] [JOBS (default 8)]
#
# A tree is a checkout with its web apps built (scripts/setup.sh), for example a worktree of main:
#   git worktree add --detach /tmp/base main && cp -r web/*/dist ... (or run setup.sh there)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
base="$(cd "${1:?usage: build_time.sh BASE_TREE [NEW_TREE] [ROUNDS] [JOBS]}" && pwd)"
new="$(cd "${2:-$here}" && pwd)"
rounds="${3:-2}"
jobs="${4:-8}"

# Samples the 1-minute load average every 2 s into $1 until killed.
sample_load() {
  while :; do
    cut -d' ' -f1 /proc/loadavg >>"$1"
    sleep 2
  done
}

declare -A total=()
printf '%-6s %-5s %9s %9s %10s\n' round tree "wall (s)" "cpu (s)" "mean load"
for ((r = 1; r <= rounds; r++)); do
  for name in base new; do
    tree="$base"
    [ "$name" = new ] && tree="$new"
    dir="$tree/build/timing"
    rm -rf "$dir"
    cmake --preset release -S "$tree" -B "$dir" >/dev/null
    loads="$(mktemp)"
    sample_load "$loads" &
    sampler=$!
    start=$(date +%s.%N)
    times="$(mktemp)"
    CCACHE_DISABLE=1 /usr/bin/time -f '%U %S' -o "$times" cmake --build "$dir" -j "$jobs" --target malvoss >"$dir.log" 2>&1 ||
      { echo "build of $tree failed, see $dir.log" >&2; kill "$sampler"; exit 1; }
    end=$(date +%s.%N)
    kill "$sampler"
    wait "$sampler" 2>/dev/null || true
    wall=$(echo "$end - $start" | bc)
    cpu=$(awk '{print $1 + $2}' "$times")
    load=$(awk '{s += $1; n++} END {printf "%.1f", n ? s / n : 0}' "$loads")
    rm -f "$loads" "$times"
    rm -rf "$dir"
    printf '%-6s %-5s %9.1f %9.1f %10s\n' "$r" "$name" "$wall" "$cpu" "$load"
    total[$name]=$(echo "${total[$name]:-0} + $wall" | bc)
  done
done
b=$(echo "${total[base]} / $rounds" | bc -l)
n=$(echo "${total[new]} / $rounds" | bc -l)
printf 'mean wall: base %.1f s, new %.1f s, new/base %.2f\n' "$b" "$n" "$(echo "$n / $b" | bc -l)"
