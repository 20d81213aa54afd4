#!/usr/bin/env bash
# Sets up, builds and starts the launcher against local stand-ins of its delivery bucket and web
# service, on 127.0.0.1, with its data folder below ./demo-data:
#
#   bash scripts/demo.sh                 install what is missing, build, start the demo
#   bash scripts/demo.sh publish-1.1.0   (in a second terminal, while the demo runs) publish
#                                        version 1.1.0 as the latest, so the launcher offers an update
#   bash scripts/demo.sh publish-1.0.0   publish 1.0.0 as the latest again
#   bash scripts/demo.sh stop            stop the running demo, as closing its window does
#   bash scripts/demo.sh reset           (while no demo runs) publish 1.0.0 again and remove what the
#                                        launcher installed and stored; the generated files stay
#
# One demo runs at a time: a second start says so and leaves the running one as it is. The demo
# bucket and service stop when the launcher's window closes.
#
# For tests: VORLENIX_DEMO_DATA names another demo folder, VORLENIX_DEMO_BUILD a build folder to
# run as it is (no set-up, no build), VORLENIX_DEMO_BIG_FILE_MIB the size of the larger generated
# file in MiB (512).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/node-path.sh

prebuilt=${VORLENIX_DEMO_BUILD:+yes}
data=$(realpath -m "${VORLENIX_DEMO_DATA:-demo-data}")
build=$(realpath -m "${VORLENIX_DEMO_BUILD:-build/demo}")
# The node scripts below read them too.
export VORLENIX_DEMO_DATA=$data VORLENIX_DEMO_BUILD=$build
pid_file=$data/demo.pid
ready=$data/peers.env

# A running demo holds a lock on its pid file until it ends. Its children do not inherit the lock
# (9>&-), so one of them left behind cannot hold it.
lock_demo() {
  mkdir -p "$data"
  exec 9<>"$pid_file"
  flock -n 9
}

refuse_running() {
  local pid
  pid=$(cat "$pid_file" 2>/dev/null || true)
  cat >&2 <<EOF
demo: a demo is already running${pid:+ (pid $pid)} with its files in $data; it is left as it is.
demo: stop it first: close its window, press Ctrl-C in its terminal, or run: bash scripts/demo.sh stop
EOF
  exit 1
}

stop_demo() {
  if lock_demo; then
    echo "demo: no demo is running"
    return 0
  fi
  local pid
  pid=$(cat "$pid_file" 2>/dev/null || true)
  [ -n "$pid" ] || { echo "demo: the running demo has not written its pid yet; try again" >&2; return 1; }
  kill -TERM "$pid"
  for _ in $(seq 300); do
    if flock -n 9; then
      echo "demo: stopped the demo (pid $pid)"
      return 0
    fi
    sleep 0.1
  done
  echo "demo: the demo (pid $pid) did not stop within 30 seconds" >&2
  return 1
}

# Keeps the bucket's generated files, which take a while to make again.
reset_demo() {
  lock_demo || refuse_running
  rm -rf "$data/data" "$data/keyring" "$ready"
  node scripts/demo/reset.mjs 9>&-
  echo "demo: reset: the launcher's data folder and the demo keyring are removed"
}

case "${1:-}" in
  "") ;;
  publish-*) exec node scripts/demo/publish.mjs "${1#publish-}" ;;
  stop) stop_demo; exit ;;
  reset) reset_demo; exit ;;
  *)
    echo "usage: bash scripts/demo.sh [publish-VERSION | stop | reset]" >&2
    exit 2
    ;;
esac

# Before anything else, so that a second start neither builds under the running demo nor touches
# its files.
lock_demo || refuse_running
echo $$ >"$pid_file"

peers=
launcher=
stop_peers() {
  [ -n "$peers" ] || return 0
  kill -TERM "$peers" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$peers" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$peers" 2>/dev/null || true
}
end_demo() {
  stop_peers
  rm -f "$ready"
  : >"$pid_file"
}
trap end_demo EXIT
# Ctrl-C, "stop" or a hang-up close the launcher's window as a click would; before the launcher
# runs they end the start.
on_signal() {
  if [ -n "$launcher" ]; then
    kill -TERM "$launcher" 2>/dev/null || true
  else
    exit 130
  fi
}
trap on_signal INT TERM HUP

# The set-up comes before the advice about a display, which names a program that it installs.
if [ -z "$prebuilt" ]; then
  bash scripts/setup.sh 9>&-
  source scripts/node-path.sh
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat >&2 <<'EOF'
demo: there is no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so the launcher's window
cannot open. On a machine without a desktop, run the demo inside a virtual X server:

    xvfb-run -a bash scripts/demo.sh

(xvfb-run comes with the Debian package xvfb; bash scripts/setup.sh installs it.) docs/demo.md
tells how to see the window or take its pictures there.
EOF
  exit 1
fi

if [ -z "$prebuilt" ]; then
  cmake --preset demo >/dev/null 9>&-
  cmake --build --preset demo 9>&-
fi
bash scripts/demo/app/build.sh "$build/demo-app" 9>&-

# The launcher gets a session bus of the demo's own (for its keyring). Assistive technology is
# reached through the user's accessibility bus when there is one; else the demo's bus starts one.
if [ -z "${AT_SPI_BUS_ADDRESS:-}" ] && [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  AT_SPI_BUS_ADDRESS=$(timeout 3 dbus-send --session --print-reply=literal --dest=org.a11y.Bus \
    /org/a11y/bus org.a11y.Bus.GetAddress 2>/dev/null | tr -d ' ' || true)
fi
[ -z "${AT_SPI_BUS_ADDRESS:-}" ] || export AT_SPI_BUS_ADDRESS

mkdir -p "$data/data"
rm -f "$ready"

# The flag lets s3rver list past one page on OpenSSL 3.
node --openssl-legacy-provider scripts/demo/peers.mjs --ready-file "$ready" \
  --big-file-mib "${VORLENIX_DEMO_BIG_FILE_MIB:-512}" 9>&- &
peers=$!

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

demo: starting the launcher (the demo runs as pid $$); its data folder lies below $XDG_DATA_HOME
demo: to offer an update, run in a second terminal:  bash scripts/demo.sh publish-1.1.0
demo: to sign in, open the inspector (right-click > Inspect Element), and in its Console run:
        __VORLENIX_BRIDGE__.invoke("sign_in", {})
demo: to stop, close the window, press Ctrl-C here, or run:  bash scripts/demo.sh stop

EOF
"$build/src/vorlenix-launcher" 9>&- &
launcher=$!
# A signal ends the wait early (the trap asks the launcher to close); wait again until it has ended.
status=0
while kill -0 "$launcher" 2>/dev/null; do
  wait "$launcher" && status=0 || status=$?
done
echo "demo: the launcher ended; stopping the demo bucket and service"
exit "$status"
