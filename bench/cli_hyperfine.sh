#!/usr/bin/env bash
# Wall time of `malvoss project ls --json` against a running `malvoss server`, beside curl sending
# the same request, in one hyperfine run.
#
#   bench/cli_hyperfine.sh [runs] [projects]
#
# Builds malvoss in the release tree, starts PostgreSQL (as the postgres user), nats-server and
# `malvoss server` on loopback in a temp dir, logs in as the seeded administrator, creates
# `projects` projects (default 20, the page the command asks for) and writes the command-line
# configuration. Then hyperfine (no shell between it and the programs) runs:
#   malvoss   malvoss project ls --json
#   curl      curl -s -X POST of the same body and token to /v1/ListProjects
#   start-up  malvoss login (the same process start and configuration load, no request)
# and prints each mean, the ratio of malvoss to curl and the start-up share of the malvoss run,
# also without the 1 s pause the lifecycle makes before a client command's process ends.
# Installs hyperfine (Debian) when missing.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-100}
projects=${2:-20}

if ! command -v hyperfine >/dev/null; then
  apt-get install -y -o DPkg::Lock::Timeout=300 hyperfine >/dev/null
fi
pgbin=/usr/lib/postgresql/15/bin
for tool in hyperfine curl python3 nats-server runuser "$pgbin/initdb" "$pgbin/pg_ctl"; do
  command -v "$tool" >/dev/null || { echo "cli_hyperfine: $tool is not installed" >&2; exit 1; }
done

cmake --preset release >/dev/null
cmake --build --preset release --target malvoss -j 8 >/dev/null
bin=$PWD/build/release/bin/malvoss

# Under /tmp: the postgres user must reach it.
work=$(mktemp -d /tmp/cli_hyperfine.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ -d "$work/pg/data" ]]; then
    runuser -u postgres -- "$pgbin/pg_ctl" -D "$work/pg/data" -m immediate stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
json_get() { python3 -c 'import json,sys; d=json.load(sys.stdin); print(eval("d"+sys.argv[1]))' "$1"; }

# PostgreSQL.
mkdir -p "$work/pg"
chown postgres "$work/pg"
runuser -u postgres -- "$pgbin/initdb" -D "$work/pg/data" -A trust -U postgres -E UTF8 --locale=C.UTF-8 --no-sync \
  >"$work/initdb.log" 2>&1
pg_port=$(free_port)
cat >>"$work/pg/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $pg_port
unix_socket_directories = '$work/pg'
fsync = off
synchronous_commit = off
CONF
runuser -u postgres -- "$pgbin/pg_ctl" -D "$work/pg/data" -l "$work/pg/postgres.log" -w -t 60 start >/dev/null
runuser -u postgres -- "$pgbin/createdb" -h 127.0.0.1 -p "$pg_port" -U postgres malvoss

# NATS with JetStream.
nats_port=$(free_port)
mkdir -p "$work/nats"
nats-server -js -a 127.0.0.1 -p "$nats_port" -sd "$work/nats" >"$work/nats.log" 2>&1 &
pids+=($!)

# The server, with local object storage under the workspace root.
port=$(free_port)
cat >"$work/server.yaml" <<YAML
server:
  port: "$port"
  jwt: {secret: bench-jwt-secret}
env: bench
nats: {url: "nats://127.0.0.1:$nats_port"}
database: {url: "postgres://postgres@127.0.0.1:$pg_port/malvoss?sslmode=disable"}
storage: {driver: local, base_url: "http://127.0.0.1:$port", sign_secret: bench-sign-secret}
workspace_root: $work/ws
YAML
password='Bench-Passw0rd-1'
(cd "$work" && MALVOSS_ADMIN_PASSWORD=$password exec "$bin" server --config "$work/server.yaml") >"$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 600); do
  grep -q "Listening on :$port" "$work/server.log" && break
  kill -0 "${pids[-1]}" 2>/dev/null || { echo "cli_hyperfine: the server ended:" >&2; tail -20 "$work/server.log" >&2; exit 1; }
  sleep 0.1
done
grep -q "Listening on :$port" "$work/server.log" || { echo "cli_hyperfine: the server did not start" >&2; exit 1; }

base="http://127.0.0.1:$port/v1"
account=$(sed -n 's/.*default user created (email=\([^)]*\)).*/\1/p' "$work/server.log" | head -1)
login=$(curl -sS "$base/LoginByPassword" -H 'Content-Type: application/json' \
  -d "{\"account\":\"$account\",\"password\":\"$password\"}")
refresh=$(json_get '["data"]["refresh_token"]' <<<"$login")
uin=$(json_get '["data"]["organizations"][0]["uin"]' <<<"$login")
tokens=$(curl -sS "$base/ChooseUin" -H 'Content-Type: application/json' -d "{\"refresh_token\":\"$refresh\",\"uin\":$uin}")
token=$(json_get '["data"]["jwt_token"]' <<<"$tokens")
for i in $(seq "$projects"); do
  curl -sS -o /dev/null "$base/CreateProject" -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d "{\"name\":\"Bench project $i\",\"description\":\"one of the projects the benchmark lists\"}"
done

mkdir -p "$work/home/.malvoss"
printf 'server_addr: "127.0.0.1:%s"\nauth_token: "%s"\n' "$port" "$token" >"$work/home/.malvoss/config.yaml"
export HOME=$work/home

# The body the command sends.
body='{"limit":20}'
listed=$("$bin" project ls --json | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
same=$(curl -s -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d "$body" \
  "$base/ListProjects" | json_get '["data"]["items"].__len__()')
if [[ "$listed" != "$same" || "$listed" != "$projects" ]]; then
  echo "cli_hyperfine: malvoss listed $listed projects, curl $same, $projects made" >&2
  exit 1
fi

hyperfine -N --warmup 10 --runs "$runs" --export-json "$work/results.json" \
  -n malvoss "$bin project ls --json" \
  -n curl "curl -s -X POST -H 'Authorization: Bearer $token' -H 'Content-Type: application/json' -d '$body' $base/ListProjects" \
  -n start-up "$bin login" >"$work/hyperfine.txt"
python3 - "$work/results.json" <<'PY'
import json, sys
# In the order the commands were given.
r = dict(zip(("malvoss", "curl", "start-up"), json.load(open(sys.argv[1]))["results"]))
ms = lambda k: r[k]["mean"] * 1000
sd = lambda k: r[k]["stddev"] * 1000
for k in ("malvoss", "curl", "start-up"):
    print(f"{k:9} mean {ms(k):7.2f} ms  ± {sd(k):5.2f}  median {r[k]['median'] * 1000:7.2f} ms")
print(f"malvoss / curl: {ms('malvoss') / ms('curl'):.2f}x (aim: at most 2x)")
print(f"start-up share of malvoss: {ms('start-up') / ms('malvoss') * 100:.0f}%")
# The command waits out the lifecycle's 1 s pause before the process ends.
work = ms("malvoss") - 1000
print(f"without the 1 s exit pause: {work:.2f} ms, {work / ms('curl'):.2f}x curl, start-up share {ms('start-up') / work * 100:.0f}%")
PY
