#!/usr/bin/env bash
# Runs one fuzz target: run.sh replay BIN SEEDS REGRESSIONS replays every kept input once;
# run.sh fuzz BIN SEEDS REGRESSIONS SECONDS WORKDIR fuzzes for SECONDS, new inputs into
# WORKDIR/corpus and findings into WORKDIR/findings. "ci-fuzz" is "fuzz" when CI=true and a skip
# (exit 77) otherwise; its time is MALVOSS_FUZZ_SECONDS (default 20).
set -euo pipefail
mode=$1 bin=$2 seeds=$3 regressions=$4
# A folder git keeps no file in is missing from a fresh clone; libFuzzer refuses missing folders.
kept=()
for d in "$seeds" "$regressions"; do [ -d "$d" ] && kept+=("$d"); done
case "$mode" in
  replay)
    exec "$bin" -runs=0 "${kept[@]}"
    ;;
  ci-fuzz)
    [ "${CI:-}" = true ] || { echo "fuzzing runs under CI=true only"; exit 77; }
    secs=${MALVOSS_FUZZ_SECONDS:-20} work=$5
    ;;
  fuzz)
    secs=$5 work=$6
    ;;
  *) echo "usage: run.sh replay|fuzz|ci-fuzz BIN SEEDS REGRESSIONS [SECONDS] WORKDIR" >&2; exit 2 ;;
esac
mkdir -p "$work/corpus" "$work/findings"
# libFuzzer's own failure code is 77, the code CTest reads as a skip: findings must fail instead.
exec "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
  -error_exitcode=1 -timeout_exitcode=1 \
  -artifact_prefix="$work/findings/" "$work/corpus" "${kept[@]}"
