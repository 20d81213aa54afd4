#!/usr/bin/env bash
# Makes the README's screenshots from the real launcher window under Xvfb, walking through the
# whole demo and checking each step on the way (see scripts/demo/walkthrough.mjs). Needs no
# display of its own. Writes docs/screenshots/*.png.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake --preset demo-automation >/dev/null
cmake --build --preset demo-automation
bash scripts/demo/app/build.sh build/demo-automation/demo-app
node --openssl-legacy-provider scripts/demo/walkthrough.mjs --out docs/screenshots "$@"
