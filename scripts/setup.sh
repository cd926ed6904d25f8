#!/usr/bin/env bash
# Installs what malvoss builds and tests with: Debian packages (skipped when already present) and
# the pinned npm peers under testing/. Safe to run again; a second run changes nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build ccache pkg-config git curl ca-certificates openssl
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev libnats-dev nats-server
  libpq-dev libsqlite3-dev libmariadb-dev
  libyaml-cpp-dev libfmt-dev libargon2-dev libcrypt-dev zlib1g-dev libzip-dev
  libstb-dev libjpeg-dev libicu-dev libre2-dev libhowardhinnant-date-dev
  libpugixml-dev libqrencode-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev
  postgresql-15 nodejs npm python3
  libclang-rt-14-dev  # libFuzzer's engine for the fuzz targets under fuzz/
  fonts-noto-cjk  # Chinese glyphs for the browser suite's screenshots of the workbench
)

missing=()
for p in "${packages[@]}"; do
  # Tools that came with the machine (not from a package) count as present.
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
    python3) command -v python3 >/dev/null 2>&1 && continue ;;
  esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq -o DPkg::Lock::Timeout=300 \
    --no-install-recommends "${missing[@]}" >/dev/null
fi

# The S3-compatible test server (moto) is a Python package; the machine image carries it.
if ! python3 -c 'import moto.server' >/dev/null 2>&1; then
  echo "setup: python3 module 'moto' (with its server extra) is missing; S3 tests will fail" >&2
fi

# Pinned npm peers for the tests; reinstalled only when the lock file changed.
if [ -f testing/package-lock.json ]; then
  stamp=testing/node_modules/.malvoss-lock
  if ! cmp -s testing/package-lock.json "$stamp" 2>/dev/null; then
    echo "setup: npm install in testing/"
    # Not `npm ci`: @opencode/cli lists per-platform optional packages that the registry does not
    # serve, so no lock file can hold them and `npm ci` refuses the lock. `npm install` installs
    # exactly what the lock pins and skips the missing optional ones.
    (cd testing && npm install --no-audit --no-fund --loglevel=error >/dev/null)
    mkdir -p testing/node_modules && cp testing/package-lock.json "$stamp"
  fi
fi
