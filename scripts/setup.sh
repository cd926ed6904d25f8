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
  postgresql-15 nodejs npm python3 chromium
  nginx-light  # a real HTTP/1.1 peer for the async client's tests
  zip unzip  # the strict zip peers of the skill package tests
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

# The web apps under web/ (the console, the workbench). The C++ build embeds their dist/ folders and
# never runs Node, so they are built here: `npm ci` when the lock changed, the app's build script
# when any of its sources changed. An app without a package.json yet is skipped.
for app in web/console web/workbench; do
  [ -f "$app/package.json" ] || continue
  if [ -f "$app/package-lock.json" ]; then
    stamp="$app/node_modules/.malvoss-lock"
    if ! cmp -s "$app/package-lock.json" "$stamp" 2>/dev/null; then
      echo "setup: npm ci in $app"
      (cd "$app" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error >/dev/null)
      cp "$app/package-lock.json" "$stamp"
    fi
  fi
  sources=$(cd "$app" && find . \( -path ./node_modules -o -path ./dist \) -prune -o -type f -print | LC_ALL=C sort |
    xargs -d '\n' sha256sum | sha256sum | cut -d' ' -f1)
  stamp="$app/node_modules/.malvoss-build"
  if [ ! -f "$app/dist/index.html" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$sources" ]; then
    echo "setup: building $app"
    # Old hashed chunks would stay embedded; start from an empty dist (its .gitkeep stays).
    find "$app/dist" -mindepth 1 ! -name .gitkeep -exec rm -rf {} + 2>/dev/null || true
    (cd "$app" && npm run --silent build >/dev/null)
    echo "$sources" >"$stamp"
  fi
done

# The Swagger UI's files that the API server embeds (web/swagger/dist): the pinned
# swagger-ui-dist package, of which only the files the UI page loads are copied.
if [ -f web/swagger/package-lock.json ]; then
  stamp=web/swagger/node_modules/.malvoss-lock
  if ! cmp -s web/swagger/package-lock.json "$stamp" 2>/dev/null || [ ! -f web/swagger/dist/swagger-ui-bundle.js ]; then
    echo "setup: npm ci in web/swagger"
    (cd web/swagger && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
    mkdir -p web/swagger/dist
    for f in swagger-ui.css swagger-ui-bundle.js swagger-ui-standalone-preset.js favicon-32x32.png LICENSE; do
      cp "web/swagger/node_modules/swagger-ui-dist/$f" web/swagger/dist/
    done
    cp web/swagger/package-lock.json "$stamp"
  fi
fi

# The browser suite's harness under web/e2e (Playwright against the system's chromium).
if [ -f web/e2e/package-lock.json ]; then
  stamp=web/e2e/node_modules/.malvoss-lock
  if ! cmp -s web/e2e/package-lock.json "$stamp" 2>/dev/null; then
    echo "setup: npm ci in web/e2e"
    (cd web/e2e && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp web/e2e/package-lock.json "$stamp"
  fi
fi
