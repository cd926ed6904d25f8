#!/usr/bin/env bash
# Load test of the HTTP server against nginx serving the same bytes, same machine, same cores.
#
#   bench/http_wrk.sh [server cores] [rounds] [seconds per run] [connections]
#
# Builds the release tree (the release preset, build/release) and starts, all pinned to the same cores:
#   pool    bench/http_server_main on one runtime with one thread per core (the old layout)
#   shards  bench/http_server_main on one single-threaded runtime per core (the default layout)
#   nginx   one worker per core, answering GET /json with the same body
# Then drives each with wrk (pinned to as many other cores), in alternating rounds so that noise
# from other work on the machine spreads over all three, and prints the median requests/s and
# p99 latency of each with the ratios to nginx. Needs the Debian packages wrk and nginx.
# Loopback traffic only; every run is bounded in time.
set -euo pipefail
cd "$(dirname "$0")/.."

cores=${1:-4}
rounds=${2:-5}
seconds=${3:-5}
connections=${4:-64}
total=$(nproc)
if (( 2 * cores > total )); then
  echo "http_wrk: needs $((2 * cores)) cores (server and wrk apart), this machine has $total" >&2
  exit 1
fi
for tool in wrk nginx taskset curl python3; do
  command -v "$tool" >/dev/null || { echo "http_wrk: $tool is not installed" >&2; exit 1; }
done

server_cpus="0-$((cores - 1))"
client_cpus="${cores}-$((2 * cores - 1))"

cmake --preset release >/dev/null
cmake --build --preset release --target http_server_main -j 4 >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_port() {
  for _ in $(seq 200); do
    curl -fsS -o /dev/null "http://127.0.0.1:$1/json" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "http_wrk: nothing answers on port $1" >&2
  exit 1
}

declare -A port
port[pool]=$(free_port)
taskset -c "$server_cpus" build/release/bench/http_server_main "${port[pool]}" "$cores" pool >"$work/pool.log" 2>&1 &
pids+=($!)
port[shards]=$(free_port)
taskset -c "$server_cpus" build/release/bench/http_server_main "${port[shards]}" "$cores" shards >"$work/shards.log" 2>&1 &
pids+=($!)

port[nginx]=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $cores;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:${port[nginx]};
    location = /json {
      default_type application/json;
      return 200 '{"status":"ok"}\n';
    }
  }
}
EOF
taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" >"$work/nginx.log" 2>&1 &
pids+=($!)

servers=(pool shards nginx)
for s in "${servers[@]}"; do
  wait_port "${port[$s]}"
  taskset -c "$client_cpus" wrk -t"$cores" -c"$connections" -d2s "http://127.0.0.1:${port[$s]}/json" >/dev/null  # warm-up
done

# One line per run: "<server> <requests/s> <p99 ms>".
for ((r = 1; r <= rounds; r++)); do
  for s in "${servers[@]}"; do
    taskset -c "$client_cpus" wrk -t"$cores" -c"$connections" -d"${seconds}s" --latency "http://127.0.0.1:${port[$s]}/json" |
      awk -v s="$s" '
        /^Requests\/sec:/ { rps = $2 }
        $1 == "99%" { v = $2
          if (v ~ /us$/) { sub(/us$/, "", v); v = v / 1000 }
          else if (v ~ /ms$/) { sub(/ms$/, "", v) }
          else if (v ~ /s$/) { sub(/s$/, "", v); v = v * 1000 }
          p99 = v }
        END { print s, rps, p99 }'
  done
done >"$work/runs"

echo "--- answers ---"
for s in pool nginx; do
  echo "$s:"
  curl -sS -D - "http://127.0.0.1:${port[$s]}/json" | sed 's/^/  /'
done
echo "--- $cores server cores, $connections connections, $rounds rounds of ${seconds}s, medians ---"
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
declare -A rps p99
for s in "${servers[@]}"; do
  rps[$s]=$(awk -v s="$s" '$1 == s {print $2}' "$work/runs" | median)
  p99[$s]=$(awk -v s="$s" '$1 == s {print $3}' "$work/runs" | median)
done
printf "%-8s %12s %10s %22s\n" server requests/s "p99 ms" "nginx rps/ours, p99 ours/nginx"
for s in "${servers[@]}"; do
  awk -v s="$s" -v r="${rps[$s]}" -v p="${p99[$s]}" -v nr="${rps[nginx]}" -v np="${p99[nginx]}" \
    'BEGIN { printf "%-8s %12.0f %10.2f %14.2f %7.2f\n", s, r, p, nr / r, p / np }'
done
echo "--- every run ---"
cat "$work/runs"
