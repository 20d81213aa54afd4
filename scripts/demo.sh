#!/usr/bin/env bash
# Sets up, builds and starts the launcher against local stand-ins of its delivery bucket and web
# service, on 127.0.0.1, with its data folder below ./demo-data:
#
#   bash scripts/demo.sh                 install what is missing, build, start the demo
#   bash scripts/demo.sh publish-1.1.0   (in a second terminal, while the demo runs) publish
#                                        version 1.1.0 as the latest, so the launcher offers an update
#   bash scripts/demo.sh publish-1.0.0   publish 1.0.0 as the latest again
#
# The demo bucket and service stop when the launcher's window closes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

case "${1:-}" in
  "") ;;
  publish-*) exec node scripts/demo/publish.mjs "${1#publish-}" ;;
  *)
    echo "usage: bash scripts/demo.sh [publish-VERSION]" >&2
    exit 2
    ;;
esac

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat >&2 <<'EOF'
demo: there is no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so the launcher's window
cannot open. On a machine without a desktop, run the demo inside a virtual X server:

    xvfb-run -a bash scripts/demo.sh

(xvfb-run comes with the Debian package xvfb; bash scripts/setup.sh installs it.) Nothing is
visible there; bash scripts/demo/screenshots.sh takes pictures of every screen instead.
EOF
  exit 1
fi

bash scripts/setup.sh
cmake --preset demo >/dev/null
cmake --build --preset demo
bash scripts/demo/app/build.sh build/demo/demo-app

# The launcher gets a session bus of the demo's own (for its keyring); assistive technology is
# still reached through the user's accessibility bus, when there is one.
if [ -z "${AT_SPI_BUS_ADDRESS:-}" ] && [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  AT_SPI_BUS_ADDRESS=$(timeout 3 dbus-send --session --print-reply=literal --dest=org.a11y.Bus \
    /org/a11y/bus org.a11y.Bus.GetAddress 2>/dev/null | tr -d ' ' || true)
fi
if [ -n "${AT_SPI_BUS_ADDRESS:-}" ]; then
  export AT_SPI_BUS_ADDRESS
else
  export GTK_A11Y=none NO_AT_BRIDGE=1
fi

data="$root/demo-data"
mkdir -p "$data/data"
ready="$data/peers.env"
rm -f "$ready"

# The flag lets s3rver list past one page on OpenSSL 3.
node --openssl-legacy-provider scripts/demo/peers.mjs --ready-file "$ready" &
peers=$!

stop_peers() {
  kill -TERM "$peers" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$peers" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$peers" 2>/dev/null || true
}
trap stop_peers EXIT

# The first start makes and uploads the large demo files (a few seconds); later starts reuse them.
for _ in $(seq 1200); do
  [ -s "$ready" ] && break
  kill -0 "$peers" 2>/dev/null || { echo "demo: the demo bucket or service did not start" >&2; exit 1; }
  sleep 0.25
done
[ -s "$ready" ] || { echo "demo: the demo bucket and service were not ready within 5 minutes" >&2; exit 1; }

while IFS='=' read -r name value; do
  export "$name=$value"
done <"$ready"
export XDG_DATA_HOME="$data/data"

cat <<EOF

demo: starting the launcher; its data folder lies below $XDG_DATA_HOME
demo: to offer an update, run in a second terminal:  bash scripts/demo.sh publish-1.1.0
demo: to sign in, open the inspector (right-click > Inspect Element), and in its Console run:
        __VORLENIX_BRIDGE__.invoke("sign_in", {})

EOF
status=0
build/demo/src/vorlenix-launcher || status=$?
echo "demo: the launcher ended; stopping the demo bucket and service"
exit "$status"
