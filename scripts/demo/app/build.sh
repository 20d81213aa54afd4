#!/usr/bin/env bash
# Builds the demo application once per published version into OUT/<version>/demo-app, when its
# source is newer than what is there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: build.sh OUT-FOLDER}
for version in 1.0.0 1.1.0; do
  mkdir -p "$out/$version"
  program="$out/$version/demo-app"
  if [ ! -x "$program" ] || [ "$here/demo_app.c" -nt "$program" ]; then
    # shellcheck disable=SC2046 # pkg-config prints several flags
    cc -O2 -Wall -Wextra -DDEMO_VERSION="\"$version\"" -o "$program" "$here/demo_app.c" $(pkg-config --cflags --libs gtk4)
  fi
done
