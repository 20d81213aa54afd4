#!/usr/bin/env bash
# Runs the README's test command as a new user would: on a fresh Debian 12 root file system
# (debootstrap of bookworm with sudo and ca-certificates, as the official cloud images have, and
# the usual updates and security sources), with a clone of the current commit and nothing else.
# It is a check to run by hand, as root, on a Debian machine; not part of CI.
#
#   bash scripts/fresh-debian-check.sh [FOLDER]     (default: a new folder below /var/tmp)
#
# The run happens in a private mount, process and network namespace: the new root becomes / with
# pivot_root (so that the web view's sandbox can set up its own mounts), /tmp and /run are fresh,
# and the tests' fixed loopback ports meet nothing of this machine's. Of this machine it brings in
# only what the package clients need to reach their registries: the apt sources and proxy settings,
# the npm settings, the local certificate authorities and resolv.conf. apt and npm reach the
# registries through a proxy of this script (scripts/fresh-debian/relay.mjs, run by this machine's
# Node.js), set in the new root's apt and npm settings; nothing else leaves the namespace.
#
#   TEST_JOBS   passed on to scripts/test.sh (default there: the number of processors)
#
# At the end it prints the time taken, the disk used and the outcome; the folder stays for a look
# (its log is test.log), remove it with rm -rf.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

[ "$(id -u)" -eq 0 ] || { echo "fresh-debian-check: run as root" >&2; exit 1; }
command -v node >/dev/null || { echo "fresh-debian-check: needs Node.js on this machine for its proxy" >&2; exit 1; }
commit=$(git -C "$repo" rev-parse HEAD)
work=${1:-$(mktemp -d /var/tmp/vorlenix-fresh-debian.XXXXXX)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
target=$work/root
[ ! -e "$target" ] || { echo "fresh-debian-check: $target exists; name a new folder" >&2; exit 1; }
started=$(date +%s)

if ! command -v debootstrap >/dev/null; then
  apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends debootstrap
fi

# The Debian mirror that this machine uses, else the usual one.
mirror=$(grep -hoE 'https?://[^ ]+/debian/?( |$)' /etc/apt/sources.list /etc/apt/sources.list.d/*.sources \
  /etc/apt/sources.list.d/*.list 2>/dev/null | head -n1 | tr -d ' ' || true)
mirror=${mirror:-http://deb.debian.org/debian}
echo "fresh-debian-check: debootstrap bookworm from $mirror into $target"
debootstrap --include=sudo,ca-certificates bookworm "$target" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -n 20 "$work/debootstrap.log" >&2; exit 1; }

# Package and certificate settings: the apt sources (the updates and security sources with them)
# and the proxy settings that apt and npm get here, npm's own settings, local authorities.
rm -f "$target"/etc/apt/sources.list "$target"/etc/apt/sources.list.d/*
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$file" ] && cp "$file" "$target$file"
done
for file in $(grep -lis 'proxy' /etc/apt/apt.conf.d/* || true); do cp "$file" "$target$file"; done
for file in /etc/npmrc /usr/etc/npmrc; do
  [ -f "$file" ] && mkdir -p "$target$(dirname "$file")" && cp "$file" "$target$file"
done
if compgen -G '/usr/local/share/ca-certificates/*' >/dev/null; then
  cp -r /usr/local/share/ca-certificates/. "$target/usr/local/share/ca-certificates/"
  chroot "$target" update-ca-certificates >/dev/null
fi
cp -L /etc/resolv.conf "$target/etc/resolv.conf"
proxy_port=3128
cat >"$target/etc/apt/apt.conf.d/90fresh-debian-check-proxy" <<EOF
Acquire::http::Proxy "http://127.0.0.1:$proxy_port";
Acquire::https::Proxy "http://127.0.0.1:$proxy_port";
EOF
mkdir -p "$target/usr/etc"
for file in "$target/etc/npmrc" "$target/usr/etc/npmrc"; do
  printf 'proxy=http://127.0.0.1:%s\nhttps-proxy=http://127.0.0.1:%s\n' "$proxy_port" "$proxy_port" >>"$file"
done

git clone -q "$repo" "$target/root/vorlenix"
git -C "$target/root/vorlenix" checkout -q --detach "$commit"
echo "fresh-debian-check: commit $commit; setting up the root took $(($(date +%s) - started)) s"

relay_dir=$work/relay
mkdir -p "$relay_dir"
rm -f "$relay_dir/proxy.sock"
node "$repo/scripts/fresh-debian/relay.mjs" proxy "$relay_dir/proxy.sock" &
proxy=$!
trap 'kill "$proxy" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -S "$relay_dir/proxy.sock" ] && break; sleep 0.1; done
[ -S "$relay_dir/proxy.sock" ] || { echo "fresh-debian-check: the proxy did not start" >&2; exit 1; }

# In the new namespaces: loopback up, the bridge to the proxy (this machine's Node.js, working in
# the relay folder, which it keeps reaching after the old root is gone), the file systems, then
# pivot_root and the README's command in a clean environment without standard input, as CI runs it.
inner=$(cat <<'EOF'
set -euo pipefail
target=$1 relay_dir=$2 proxy_port=$3 jobs=$4
ip link set lo up
(cd "$relay_dir" && exec node "$5" bridge "$proxy_port" proxy.sock) &
# The bridge must run before the old root goes.
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$proxy_port") 2>/dev/null && break; sleep 0.1; done
mount --make-rprivate /
mount --bind "$target" "$target"
mount -t proc proc "$target/proc"
mount --rbind /sys "$target/sys"
mount --rbind /dev "$target/dev"
mount -t tmpfs -o mode=1777 tmpfs "$target/tmp"
mount -t tmpfs -o mode=0755 tmpfs "$target/run"
cd "$target"
mkdir -p .old-root
pivot_root . .old-root
cd /
umount -l /.old-root
rmdir /.old-root
exec env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash LANG=C.UTF-8 CI=true \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin ${jobs:+TEST_JOBS=$jobs} \
  bash -c 'cd /root/vorlenix && bash scripts/test.sh' </dev/null
EOF
)
echo "fresh-debian-check: running bash scripts/test.sh in the new root; its output goes to $work/test.log"
status=0
unshare --mount --pid --net --fork bash -c "$inner" fresh-debian-check "$target" "$relay_dir" "$proxy_port" \
  "${TEST_JOBS:-}" "$repo/scripts/fresh-debian/relay.mjs" >"$work/test.log" 2>&1 || status=$?

elapsed=$(($(date +%s) - started))
echo "fresh-debian-check: time $((elapsed / 60)) min $((elapsed % 60)) s (debootstrap, set-up and tests)"
echo "fresh-debian-check: disk used $(du -sxh "$target" | cut -f1) in $target"
if [ "$status" -eq 0 ]; then
  echo "fresh-debian-check: PASSED: bash scripts/test.sh ended with 0"
else
  echo "fresh-debian-check: FAILED: bash scripts/test.sh ended with $status; its last lines:"
  tail -n 40 "$work/test.log"
fi
exit "$status"
