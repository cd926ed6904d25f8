#!/usr/bin/env bash
# The model router against nginx proxying the same upstream, same machine.
#
#   bench/modelrouter_wrk.sh [rounds] [seconds per wrk run] [sequential requests per run]
#
# Upstream: nginx with 4 workers answering POST <root>/whole/v1/chat/completions with a fixed
# 600-byte chat.completion and <root>/stream/v1/chat/completions with a fixed 51-event stream.
# In front of it, each pinned to one core of its own:
#   nginx    one worker, proxy_pass with upstream keep-alive, no response buffering
#   router   bench/modelrouter_main, one I/O thread (upstream calls driven from it, no pool)
#   base     with BENCH_BASE_BIN (a folder holding another build's modelrouter_main, say the
#            previous one), that router too, on a core of its own, in the same rounds
# Figures, medians over alternating rounds:
#   - sequential keep-alive client (bench/seqclient_main): p50/p99 of direct, nginx, router
#     chat→chat and router messages→chat; the added latency is a proxy's figure minus direct's;
#     stream TTFB (first event) added; 1 MB request bodies
#   - wrk (POST via a Lua script): requests/s of each proxy on its one core and its CPU per
#     request (user and system time of its processes over the run); 200 streams at once
# Cores: BENCH_NGINX_CPU (0), BENCH_ROUTER_CPU (1), BENCH_BASE_ROUTER_CPU (2), BENCH_UPSTREAM_CPUS
# (4-7), BENCH_WRK_CPUS (8-11), BENCH_SEQ_CPU (12); nginx's upstream runs 4 workers whatever its
# cores.
# Needs the Debian packages nginx and wrk. Loopback traffic only; every run is bounded in time.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-3}
seconds=${2:-5}
seqn=${3:-2000}
for tool in wrk nginx taskset curl python3 cmake; do
  command -v "$tool" >/dev/null || { echo "modelrouter_wrk: $tool is not installed" >&2; exit 1; }
done
if (( $(nproc) < 12 )); then
  echo "modelrouter_wrk: needs 12 cores (proxies, upstream and clients apart)" >&2
  exit 1
fi
# Cores, each overridable (e.g. to stay within a share of a busy machine).
nginx_cpu=${BENCH_NGINX_CPU:-0}
router_cpu=${BENCH_ROUTER_CPU:-1}
base_router_cpu=${BENCH_BASE_ROUTER_CPU:-2}
upstream_cpus=${BENCH_UPSTREAM_CPUS:-4-7}
wrk_cpus=${BENCH_WRK_CPUS:-8-11}
seq_cpu=${BENCH_SEQ_CPU:-12}

# BENCH_BIN: a folder holding modelrouter_main and seqclient_main already built (say, a saved
# build to compare against); unset, they are built here.
bin=${BENCH_BIN:-}
if [[ -z $bin ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target modelrouter_main seqclient_main -j 4 >/dev/null
  bin=build/release/bench
fi

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run unprivileged: they read the stream file and keep bodies here
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The fixed answers and the request bodies.
python3 - "$work" <<'EOF'
import json, sys
w = sys.argv[1]
def compact(o): return json.dumps(o, separators=(",", ":"))
text = "x"
whole = lambda t: compact({"id": "chatcmpl-bench", "object": "chat.completion", "created": 1700000000,
  "model": "bench", "choices": [{"index": 0, "message": {"role": "assistant", "content": t},
  "finish_reason": "stop"}], "usage": {"prompt_tokens": 10, "completion_tokens": 20, "total_tokens": 30}})
body = whole("")
body = whole("a" * (600 - len(body)))
assert len(body) == 600, len(body)
open(f"{w}/whole.json", "w").write(body)
def chunk(delta, finish=None):
  return "data: " + compact({"id": "chatcmpl-bench", "object": "chat.completion.chunk", "created": 1700000000,
    "model": "bench", "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}) + "\n\n"
events = [chunk({"role": "assistant", "content": ""})]
events += [chunk({"content": f"word{i} "}) for i in range(48)]
events += [chunk({}, "stop"), "data: [DONE]\n\n"]
assert len(events) == 51
open(f"{w}/stream.sse", "w").write("".join(events))
msgs = [{"role": "user", "content": "Say something."}]
open(f"{w}/chat.json", "w").write(compact({"model": "bench:r1", "messages": msgs}))
open(f"{w}/chat_stream.json", "w").write(compact({"model": "bench-stream:r1", "messages": msgs, "stream": True}))
open(f"{w}/messages.json", "w").write(compact({"model": "bench:r1", "max_tokens": 256, "messages": msgs}))
open(f"{w}/messages_stream.json", "w").write(compact({"model": "bench-stream:r1", "max_tokens": 256, "messages": msgs, "stream": True}))
open(f"{w}/chat_1mb.json", "w").write(compact({"model": "bench:r1", "messages": [{"role": "user", "content": "b" * (1 << 20)}]}))
EOF

port_up=$(free_port)
port_nginx=$(free_port)
mkdir -p "$work/up" "$work/px"
nginx_common() {
  cat <<EOF
daemon off;
pid $1/nginx.pid;
error_log $1/error.log;
events { worker_connections 4096; }
EOF
}
temp_paths() {
  cat <<EOF
  client_body_temp_path $1/body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
EOF
}
{
  echo "worker_processes 4;"
  nginx_common "$work/up"
  echo "http {"
  echo "  access_log off; keepalive_requests 100000000; client_max_body_size 64m;"
  temp_paths "$work/up"
  echo "  server {"
  echo "    listen 127.0.0.1:$port_up;"
  echo "    location = /whole/v1/chat/completions { default_type application/json; return 200 '$(cat "$work/whole.json")'; }"
  # Too long for "return": a static file, reached through error_page since static files refuse POST.
  echo "    location = /stream/v1/chat/completions { error_page 405 =200 /stream.sse; return 405; }"
  echo "    location = /stream.sse { internal; root $work; default_type text/event-stream; }"
  echo "  }"
  echo "}"
} >"$work/up/nginx.conf"
{
  echo "worker_processes 1;"
  nginx_common "$work/px"
  echo "http {"
  echo "  access_log off; keepalive_requests 100000000; client_max_body_size 64m;"
  temp_paths "$work/px"
  cat <<EOF
  upstream up { server 127.0.0.1:$port_up; keepalive 256; }
  server {
    listen 127.0.0.1:$port_nginx;
    location / {
      proxy_pass http://up;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}
EOF
} >"$work/px/nginx.conf"
taskset -c "$upstream_cpus" nginx -p "$work/up" -c "$work/up/nginx.conf" >"$work/up.log" 2>&1 &
pids+=($!)
taskset -c "$nginx_cpu" nginx -p "$work/px" -c "$work/px/nginx.conf" >"$work/px.log" 2>&1 &
pids+=($!)
port_router=$(free_port)
taskset -c "$router_cpu" "$bin/modelrouter_main" "$port_router" "http://127.0.0.1:$port_up" 1 256 >"$work/router.log" 2>&1 &
router_pid=$!
pids+=($router_pid)
base_bin=${BENCH_BASE_BIN:-}
if [[ -n $base_bin ]]; then
  port_base=$(free_port)
  taskset -c "$base_router_cpu" "$base_bin/modelrouter_main" "$port_base" "http://127.0.0.1:$port_up" 1 256 \
    >"$work/base.log" 2>&1 &
  base_pid=$!
  pids+=($base_pid)
fi

for _ in $(seq 200); do
  grep -q '^listening' "$work/router.log" 2>/dev/null &&
    { [[ -z $base_bin ]] || grep -q '^listening' "$work/base.log" 2>/dev/null; } &&
    curl -fsS -o /dev/null -X POST "http://127.0.0.1:$port_nginx/whole/v1/chat/completions" 2>/dev/null && break
  sleep 0.05
done
key_of() { awk -v m="$2" '$1 == "key" && $2 == m {print $3}' "$work/$1.log"; }
key=$(key_of router bench:r1)
skey=$(key_of router bench-stream:r1)
[[ -n $key && -n $skey ]] || { echo "modelrouter_wrk: the router did not start" >&2; cat "$work/router.log" >&2; exit 1; }
if [[ -n $base_bin ]]; then
  bkey=$(key_of base bench:r1)
  bskey=$(key_of base bench-stream:r1)
  [[ -n $bkey && -n $bskey ]] || { echo "modelrouter_wrk: the base router did not start" >&2; cat "$work/base.log" >&2; exit 1; }
fi
nginx_pids() { echo "$(cat "$work/px/nginx.pid")" $(pgrep -P "$(cat "$work/px/nginx.pid")"); }

echo "--- answers ---"
curl -sS -X POST -H "Authorization: Bearer $key" --data-binary @"$work/chat.json" "http://127.0.0.1:$port_router/v1/chat/completions"
echo
curl -sS -N -X POST -H "x-api-key: $skey" --data-binary @"$work/messages_stream.json" "http://127.0.0.1:$port_router/v1/messages" | tail -n 4

# name port path body [header]
targets=(
  "direct $port_up /whole/v1/chat/completions chat.json"
  "nginx $port_nginx /whole/v1/chat/completions chat.json"
  "router_chat $port_router /v1/chat/completions chat.json Authorization:~Bearer~$key"
  "router_msgs $port_router /v1/messages messages.json x-api-key:~$key"
  "s_direct $port_up /stream/v1/chat/completions chat_stream.json"
  "s_nginx $port_nginx /stream/v1/chat/completions chat_stream.json"
  "s_router_chat $port_router /v1/chat/completions chat_stream.json Authorization:~Bearer~$skey"
  "s_router_msgs $port_router /v1/messages messages_stream.json x-api-key:~$skey"
  "mb_direct $port_up /whole/v1/chat/completions chat_1mb.json"
  "mb_nginx $port_nginx /whole/v1/chat/completions chat_1mb.json"
  "mb_router_chat $port_router /v1/chat/completions chat_1mb.json Authorization:~Bearer~$key"
)
if [[ -n $base_bin ]]; then
  targets+=(
    "base_chat $port_base /v1/chat/completions chat.json Authorization:~Bearer~$bkey"
    "base_msgs $port_base /v1/messages messages.json x-api-key:~$bkey"
    "s_base_chat $port_base /v1/chat/completions chat_stream.json Authorization:~Bearer~$bskey"
    "s_base_msgs $port_base /v1/messages messages_stream.json x-api-key:~$bskey"
    "mb_base_chat $port_base /v1/chat/completions chat_1mb.json Authorization:~Bearer~$bkey"
  )
fi

wrk_lua() {  # body file, header line
  local hdr=""
  if [[ -n ${2:-} ]]; then
    local value=${2#*:~}
    hdr="wrk.headers[\"${2%%:*}\"] = \"${value//\~/ }\""
  fi
  cat <<EOF
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
$hdr
local f = io.open("$work/$1", "rb"); wrk.body = f:read("*a"); f:close()
EOF
}
# name port path body connections [header]
loads=(
  "nginx $port_nginx /whole/v1/chat/completions chat.json 64"
  "router_chat $port_router /v1/chat/completions chat.json 64 Authorization:~Bearer~$key"
  "router_msgs $port_router /v1/messages messages.json 64 x-api-key:~$key"
  "s200_nginx $port_nginx /stream/v1/chat/completions chat_stream.json 200"
  "s200_router_chat $port_router /v1/chat/completions chat_stream.json 200 Authorization:~Bearer~$skey"
)
if [[ -n $base_bin ]]; then
  loads+=(
    "base_chat $port_base /v1/chat/completions chat.json 64 Authorization:~Bearer~$bkey"
    "base_msgs $port_base /v1/messages messages.json 64 x-api-key:~$bkey"
    "s200_base_chat $port_base /v1/chat/completions chat_stream.json 200 Authorization:~Bearer~$bskey"
  )
fi
for l in "${loads[@]}"; do
  read -r name port path body conns hdr <<<"$l"
  wrk_lua "$body" "${hdr:-}" >"$work/$name.lua"
done

# CPU ticks (user + system) of the given processes, all their threads.
ticks() {
  local t=0 pid
  for pid in "$@"; do
    t=$((t + $(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$t"
}
proxy_pids() {  # load name
  case $1 in
    *nginx*) nginx_pids ;;
    *base*) echo "$base_pid" ;;
    *) echo "$router_pid" ;;
  esac
}
hz=$(getconf CLK_TCK)
run_wrk() {  # name port path conns seconds
  local procs t0 t1
  procs=$(proxy_pids "$1")
  # shellcheck disable=SC2086
  t0=$(ticks $procs)
  taskset -c "$wrk_cpus" wrk -t4 -c"$4" -d"$5s" --latency -s "$work/$1.lua" "http://127.0.0.1:$2$3" >"$work/wrk.out"
  # shellcheck disable=SC2086
  t1=$(ticks $procs)
  awk -v s="$1" -v ticks="$((t1 - t0))" -v hz="$hz" '
      function ms(v) {
        if (v ~ /us$/) { sub(/us$/, "", v); return v / 1000 }
        if (v ~ /ms$/) { sub(/ms$/, "", v); return v + 0 }
        if (v ~ /s$/) { sub(/s$/, "", v); return v * 1000 }
        return v }
      /^Requests\/sec:/ { rps = $2 }
      / requests in / { n = $1 }
      /Non-2xx/ { bad = $NF }
      $1 == "99%" { p99 = ms($2) }
      END { printf "wrk %s %s %s %d %.1f\n", s, rps, p99, bad + 0, (n > 0 ? ticks * 1e6 / hz / n : 0) }' "$work/wrk.out"
}

for l in "${loads[@]}"; do  # warm-up
  read -r name port path body conns hdr <<<"$l"
  run_wrk "$name" "$port" "$path" "$conns" 1 >/dev/null
done

for ((r = 1; r <= rounds; r++)); do
  for t in "${targets[@]}"; do
    read -r name port path body hdr <<<"$t"
    n=$seqn
    [[ $name == mb_* ]] && n=$((seqn / 10))
    echo "seq $name $(taskset -c "$seq_cpu" "$bin/seqclient_main" "$port" "$path" "$work/$body" "$n" ${hdr:+"${hdr//\~/ }"})"
  done
  for l in "${loads[@]}"; do
    read -r name port path body conns hdr <<<"$l"
    run_wrk "$name" "$port" "$path" "$conns" "$seconds"
  done
done >"$work/runs"

median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
seqfig() { awk -v s="$1" -v f="$2" '$1 == "seq" && $2 == s { for (i = 3; i < NF; i += 2) if ($i == f) print $(i + 1) }' "$work/runs" | median; }
wrkfig() { awk -v s="$1" -v c="$2" '$1 == "wrk" && $2 == s { print $c }' "$work/runs" | median; }

echo "--- load: $(uptime) ---"
echo "--- sequential keep-alive, medians of $rounds rounds (µs) ---"
printf "%-16s %8s %8s %10s %10s\n" target p50 p99 ttfb_p50 ttfb_p99
for t in "${targets[@]}"; do
  read -r name _ <<<"$t"
  printf "%-16s %8s %8s %10s %10s\n" "$name" "$(seqfig "$name" p50_us)" "$(seqfig "$name" p99_us)" \
    "$(seqfig "$name" ttfb_p50_us)" "$(seqfig "$name" ttfb_p99_us)"
done
added() {  # proxy direct figure
  awk -v p="$(seqfig "$1" "$3")" -v d="$(seqfig "$2" "$3")" 'BEGIN { print p - d }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "inf"; else printf "%.2f\n", a / b }'; }
echo "--- added over direct (µs) and router/nginx ratios ---"
for r in router ${base_bin:+base}; do
  c=${r}_chat m=${r}_msgs
  [[ $r == router ]] || { c=base_chat m=base_msgs; }
  for f in p50_us p99_us; do
    an=$(added nginx direct $f); ac=$(added $c direct $f); am=$(added $m direct $f)
    echo "$r whole $f: nginx +$an, chat→chat +$ac ($(ratio "$ac" "$an")×), messages→chat +$am ($(ratio "$am" "$an")×)"
  done
  an=$(added s_nginx s_direct ttfb_p50_us); ac=$(added s_$c s_direct ttfb_p50_us); am=$(added s_$m s_direct ttfb_p50_us)
  echo "$r stream TTFB p50: nginx +$an, chat→chat +$ac ($(ratio "$ac" "$an")×), messages→chat +$am ($(ratio "$am" "$an")×)"
  for f in p50_us p99_us; do
    an=$(added s_nginx s_direct $f); ac=$(added s_$c s_direct $f); am=$(added s_$m s_direct $f)
    echo "$r stream whole $f: nginx +$an, chat→chat +$ac ($(ratio "$ac" "$an")×), messages→chat +$am ($(ratio "$am" "$an")×)"
  done
  for f in p50_us p99_us; do
    an=$(added mb_nginx mb_direct $f); ac=$(added mb_$c mb_direct $f)
    echo "$r 1 MB body $f: nginx +$an, chat→chat +$ac ($(ratio "$ac" "$an")×)"
  done
done
echo "--- wrk, one proxy core, medians (requests/s, p99 ms, non-2xx, CPU µs per request) ---"
for l in "${loads[@]}"; do
  read -r name _ <<<"$l"
  printf "%-18s %10s %8s %6s %8s\n" "$name" "$(wrkfig "$name" 3)" "$(wrkfig "$name" 4)" "$(wrkfig "$name" 5)" \
    "$(wrkfig "$name" 6)"
done
for r in router ${base_bin:+base}; do
  rc=${r}_chat rm=${r}_msgs rs=s200_${r}_chat
  [[ $r == router ]] || { rc=base_chat rm=base_msgs rs=s200_base_chat; }
  echo "$r chat/nginx req/s per core: $(ratio "$(wrkfig $rc 3)" "$(wrkfig nginx 3)"), CPU per request $(ratio "$(wrkfig $rc 6)" "$(wrkfig nginx 6)")×"
  echo "$r messages/nginx req/s per core: $(ratio "$(wrkfig $rm 3)" "$(wrkfig nginx 3)"), CPU per request $(ratio "$(wrkfig $rm 6)" "$(wrkfig nginx 6)")×"
  echo "$r 200 streams/nginx req/s: $(ratio "$(wrkfig $rs 3)" "$(wrkfig s200_nginx 3)")"
done
echo "--- every run ---"
cat "$work/runs"
