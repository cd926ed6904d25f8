#!/usr/bin/env bash
# Load test of the server API's engine against nginx returning the same bytes, same cores.
#
#   bench/api_wrk.sh [server cores] [seconds per run] [connections] [rounds]
#
# Builds bench/api_server_main in the release tree and starts it and nginx (one worker per core),
# each pinned to the same cores, then drives each with wrk from as many other cores, one run per
# route (our server has one shard per core it may use, so each shard keeps one of them, as
# `malvoss server` does with the whole machine):
#   healthz      GET /healthz (outside the chain)
#   report       POST /v1/ClientVersionReport, anonymous
#   report-auth  POST /v1/ClientVersionReport with "Authorization: Bearer bench-user"
# nginx answers each with the bytes our server sends (with a request id of the same length).
# The report routes also run on "bare", the same binary serving them on a plain router without
# the chain (the HTTP server's own rate for the exchange: the floor under the chain's cost).
# Each round runs every route on ours, bare and then nginx, so drift in the machine's load falls
# on all alike. Prints requests/s and p99 of every round with the ratios to nginx, then the
# median of the rounds' ratios. Installs wrk and nginx (Debian)
# when missing. Loopback only; every run is bounded in time.
set -euo pipefail
cd "$(dirname "$0")/.."

cores=${1:-4}
seconds=${2:-5}
connections=${3:-64}
rounds=${4:-3}
total=$(nproc)
if (( 2 * cores > total )); then
  echo "api_wrk: needs $((2 * cores)) cores (server and wrk apart), this machine has $total" >&2
  exit 1
fi
missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || missing+=(nginx)
if (( ${#missing[@]} )); then
  apt-get install -y -o DPkg::Lock::Timeout=300 "${missing[@]}" >/dev/null
fi
for tool in wrk nginx taskset curl python3; do
  command -v "$tool" >/dev/null || { echo "api_wrk: $tool is not installed" >&2; exit 1; }
done

server_cpus="0-$((cores - 1))"
client_cpus="${cores}-$((2 * cores - 1))"

cmake --preset release >/dev/null
cmake --build --preset release --target api_server_main -j 8 >/dev/null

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
    curl -fsS -o /dev/null "http://127.0.0.1:$1/healthz" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "api_wrk: nothing answers on port $1" >&2
  exit 1
}

ours=$(free_port)
taskset -c "$server_cpus" build/release/bench/api_server_main "$ours" "$cores" >/dev/null 2>"$work/ours.log" &
pids+=($!)
ours_pid=$!
wait_port "$ours"

body='{"app":"desktop","version":"1.5.0"}'
report=$(curl -sS -H 'X-Request-ID: 0123456789abcdef0123456789abcdef' -H 'Content-Type: application/json' -d "$body" \
  "http://127.0.0.1:$ours/v1/ClientVersionReport")

bare=$(free_port)
taskset -c "$server_cpus" build/release/bench/api_server_main "$bare" "$cores" bare "$report" >/dev/null 2>"$work/bare.log" &
pids+=($!)
bare_pid=$!
wait_port "$bare"

nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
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
    listen 127.0.0.1:$nginx_port;
    location = /healthz {
      default_type "application/json; charset=utf-8";
      return 200 '{"status":"ok"}';
    }
    location = /v1/ClientVersionReport {
      default_type "application/json; charset=utf-8";
      return 200 '$report';
    }
  }
}
CONF
taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" >"$work/nginx.log" 2>&1 &
pids+=($!)
nginx_pid=$!
wait_port "$nginx_port"

cat >"$work/report.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
LUA
cat >"$work/report-auth.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer bench-user"
LUA

# CPU time (clock ticks) of a server process and its children (nginx's workers).
cpu_ticks() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
tick_us=$((1000000 / $(getconf CLK_TCK)))
# The machine's steal time in clock ticks, all CPUs: on a shared host it decides the tail.
steal_ticks() { awk '/^cpu /{print $9}' /proc/stat; }

run() {  # <label> <port> <path> <server pid> [script]
  local args=(-t"$cores" -c"$connections" -d"${seconds}s" --latency)
  [ -n "${5:-}" ] && args+=(-s "$5")
  local before out stolen
  before=$(cpu_ticks "$4")
  stolen=$(steal_ticks)
  out=$(taskset -c "$client_cpus" wrk "${args[@]}" "http://127.0.0.1:$2$3")
  stolen=$(($(steal_ticks) - stolen))
  echo "$out" |
    awk -v s="$1" -v ticks=$(($(cpu_ticks "$4") - before)) -v tick_us="$tick_us" \
      -v steal="$(awk -v t="$stolen" -v all="$((seconds * total * 1000000 / tick_us))" 'BEGIN { print 100 * t / all }')" '
      $2 == "requests" && $3 == "in" { n = $1 }
      /^Requests\/sec:/ { rps = $2 }
      $1 == "99%" { v = $2
        if (v ~ /us$/) { sub(/us$/, "", v); v = v / 1000 }
        else if (v ~ /ms$/) { sub(/ms$/, "", v) }
        else if (v ~ /s$/) { sub(/s$/, "", v); v = v * 1000 }
        p99 = v }
      END { print s, rps, p99, (n > 0 ? ticks * tick_us / n : 0), steal }'
}

for port in "$ours" "$nginx_port"; do  # warm-up
  taskset -c "$client_cpus" wrk -t"$cores" -c"$connections" -d1s "http://127.0.0.1:$port/healthz" >/dev/null
done
for round in $(seq "$rounds"); do
  for route in healthz report report-auth; do
    case $route in
      healthz) path=/healthz script= ;;
      report) path=/v1/ClientVersionReport script="$work/report.lua" ;;
      report-auth) path=/v1/ClientVersionReport script="$work/report-auth.lua" ;;
    esac
    echo "$round $(run "$route" "$ours" "$path" "$ours_pid" "$script")"
    [ "$route" = healthz ] || echo "$round $(run "bare-$route" "$bare" "$path" "$bare_pid" "$script")"
    echo "$round $(run "nginx-$route" "$nginx_port" "$path" "$nginx_pid" "$script")"
  done
done >"$work/runs"

echo "--- $cores server cores, $connections connections, $rounds rounds of ${seconds}s per route ---"
# "us/req": the server's CPU time (every thread, nginx's workers too) per request served;
# "cpu ng/ours" is nginx's over ours. "bare/nginx" and "p99 bare/ng": the same server without
# the chain. "steal": the machine's CPU time taken by the host during our run and nginx's, in
# percent; p99 follows it, so a round's p99 ratio means little unless both are near zero.
printf "%-12s %5s %12s %9s %14s %14s %13s %11s %11s %12s %11s %12s %11s %13s\n" route round "ours rps" "ours p99" "nginx rps" \
  "ours/nginx" "p99 ours/ng" "ours us/req" "ng us/req" "cpu ng/ours" "steal o/ng" "bare rps" "bare/nginx" "p99 bare/ng"
for route in healthz report report-auth; do
  awk -v r="$route" '
    function median(a, n,   i, j, t) {
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    $2 == r { rps[$1] = $3; p[$1] = $4; c[$1] = $5; st[$1] = $6 }
    $2 == "nginx-" r { nr[$1] = $3; np[$1] = $4; nc[$1] = $5; nst[$1] = $6 }
    $2 == "bare-" r { br[$1] = $3; bp[$1] = $4 }
    END {
      n = 0
      for (k = 1; k in rps; k++) {
        cr = c[k] > 0 ? nc[k] / c[k] : 0
        printf "%-12s %5d %12.0f %8.2fms %14.0f %14.2f %13.2f %11.2f %11.2f %12.2f %5.1f/%-5.1f", r, k, rps[k], p[k], nr[k],
          rps[k] / nr[k], p[k] / np[k], c[k], nc[k], cr, st[k], nst[k]
        if (k in br) printf " %12.0f %11.2f %13.2f", br[k], br[k] / nr[k], bp[k] / np[k]
        printf "\n"
        ratio[++n] = rps[k] / nr[k]
        pratio[n] = p[k] / np[k]
        cratio[n] = cr
        if (k in br) { bratio[n] = br[k] / nr[k]; bpratio[n] = bp[k] / np[k] }
      }
      printf "%-12s %5s %12s %9s %14s %14.2f %13.2f %11s %11s %12.2f %11s", r, "med", "", "", "", median(ratio, n), median(pratio, n),
        "", "", median(cratio, n), ""
      if (1 in bratio) printf " %12s %11.2f %13.2f", "", median(bratio, n), median(bpratio, n)
      printf "\n"
    }' "$work/runs"
done
