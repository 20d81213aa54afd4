#!/usr/bin/env bash
# The launcher's prefix download against the usual command-line clients, all against one local
# s3rver, median of RUNS runs each, printed as ratios and written to bench/results/download.md.
#   bench/download_bench.sh [RUNS=5]
# Installs aws-cli and rclone from Debian when missing. Needs about 3 GiB of free disk.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
work=$root/build/bench-download
bucket=vorlenix-applications-delivery
mkdir -p "$work" "$root/bench/results"

# Debian's clients, called by full path: another "aws" may come first on the PATH.
for pkg in awscli:/usr/bin/aws rclone:/usr/bin/rclone curl:/usr/bin/curl; do
  [ -x "${pkg#*:}" ] || apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${pkg%%:*}" >/dev/null
done

cmake -S "$root" -B "$root/build/bench-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLENIX_BUILD_BENCH=ON >/dev/null
cmake --build "$root/build/bench-release" --target download-bench >/dev/null
bench_bin=$root/build/bench-release/bench/download-bench

# The server: s3rver from the test peers, on a free port, stopped on exit.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
rm -rf "$work/s3data"; mkdir -p "$work/s3data"
node --openssl-legacy-provider "$root/tests/support/node_modules/s3rver/bin/s3rver.js" \
  -d "$work/s3data" -a 127.0.0.1 -p "$port" --configure-bucket "$bucket" >"$work/s3rver.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
endpoint=http://127.0.0.1:$port
for _ in $(seq 100); do curl -s -o /dev/null "$endpoint/$bucket" && break; sleep 0.1; done

# Fixtures: 64 x 16 MiB under one prefix, and one 1 GiB object under another.
make_object() { head -c "$2" /dev/urandom >"$work/blob"; curl -s -f -X PUT -T "$work/blob" "$endpoint/$bucket/$1" >/dev/null; }
for i in $(seq -w 1 64); do make_object "many/file-$i.bin" $((16 << 20)); done
make_object "one/big.bin" $((1 << 30))
rm -f "$work/blob"

export AWS_ENDPOINT_URL_S3=$endpoint AWS_EC2_METADATA_DISABLED=true AWS_CONFIG_FILE=/dev/null
export AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_REGION=ap-northeast-1
unset AWS_CA_BUNDLE  # rclone refuses a custom bundle with its own transport; the server is plain HTTP
export RCLONE_S3_PROVIDER=Other RCLONE_S3_ENDPOINT=$endpoint RCLONE_S3_FORCE_PATH_STYLE=true RCLONE_S3_ENV_AUTH=false
rclone_remote=":s3:"

# Seconds of one command, its output dropped into a fresh folder.
time_it() {
  local out=$work/out; rm -rf "$out"; mkdir -p "$out"
  local start end; start=$(date +%s.%N)
  "$@" >"$work/last.log" 2>&1 || { echo "bench: failed: $*" >&2; tail -3 "$work/last.log" >&2; exit 1; }
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

curl_parts() {  # PREFIX-LISTING-FILE PARTS: each part fetches its share of the keys
  local list=$1 parts=$2 i
  for ((i = 0; i < parts; i++)); do
    (awk -v p="$parts" -v i="$i" 'NR % p == i' "$list" | while read -r key; do
      curl -s -f -o "$work/out/$(basename "$key")" "$endpoint/$bucket/$key"; done) &
  done
  wait
}
curl -s "$endpoint/$bucket?list-type=2&prefix=many/" | grep -o '<Key>[^<]*</Key>' | sed 's/<[^>]*>//g' >"$work/many.keys"
echo "one/big.bin" >"$work/one.keys"

declare -A result
launcher_json=""
for case in many one; do
  for tool in launcher aws rclone curl4 curl1; do
    [ "$case" = many ] && [ "$tool" = curl1 ] && continue
    [ "$case" = one ] && [ "$tool" != launcher ] && [ "$tool" != curl1 ] && continue
    times=()
    for _ in $(seq "$runs"); do
      case $tool in
        launcher) t=$(time_it "$bench_bin" "$case/" "$work/out") ;;
        aws) t=$(time_it /usr/bin/aws s3 cp --recursive --no-sign-request --endpoint-url "$endpoint" "s3://$bucket/$case/" "$work/out") ;;
        rclone) t=$(time_it /usr/bin/rclone copy --transfers 4 "$rclone_remote$bucket/$case/" "$work/out") ;;
        curl4) t=$(time_it curl_parts "$work/$case.keys" 4) ;;
        curl1) t=$(time_it curl_parts "$work/$case.keys" 1) ;;
      esac
      times+=("$t")
    done
    result[$case.$tool]=$(printf '%s\n' "${times[@]}" | median)
  done
  rm -rf "$work/out"; mkdir -p "$work/out"
  launcher_json+="$case: $("$bench_bin" "$case/" "$work/out")"$'\n'
done

ratio() { echo "scale=2; $2 / $1" | bc -l; }  # speed of the launcher relative to the other: their time / ours
report=$root/bench/results/download.md
{
  echo "# Prefix download benchmark"
  echo
  echo "$(date -u +%Y-%m-%d), $(nproc) cores, s3rver on 127.0.0.1, median of $runs runs (seconds)."
  echo
  echo "| case | launcher | aws s3 cp | rclone copy | 4 x curl | 1 x curl |"
  echo "|---|---|---|---|---|---|"
  echo "| 64 x 16 MiB | ${result[many.launcher]} | ${result[many.aws]} | ${result[many.rclone]} | ${result[many.curl4]} | - |"
  echo "| 1 x 1 GiB | ${result[one.launcher]} | - | - | - | ${result[one.curl1]} |"
  echo
  echo "Speed ratios (other's time / launcher's time; above 1 means the launcher is faster):"
  echo
  echo "- 64 files vs 4 x curl: $(ratio "${result[many.launcher]}" "${result[many.curl4]}") (goal >= 1.0)"
  echo "- 64 files vs rclone: $(ratio "${result[many.launcher]}" "${result[many.rclone]}") (goal >= 1.5)"
  echo "- 64 files vs aws-cli: $(ratio "${result[many.launcher]}" "${result[many.aws]}")"
  echo "- 1 GiB vs 1 x curl: $(ratio "${result[one.launcher]}" "${result[one.curl1]}") (goal >= 0.9)"
  echo
  echo "Launcher runs (events per written chunk; RSS in KiB before the download and at its peak):"
  echo
  echo '```'
  printf '%s' "$launcher_json"
  echo '```'
} >"$report"
cat "$report"
