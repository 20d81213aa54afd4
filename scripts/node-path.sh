# Sourced by the scripts that run Node.js: when scripts/setup.sh has installed the project's own
# Node.js (the machine's is missing or too old for the front end's build tools), it comes first on
# PATH. Safe to source more than once.
bundled_node_bin=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/node/node_modules/.bin
if [ -x "$bundled_node_bin/node" ] && [[ ":$PATH:" != *":$bundled_node_bin:"* ]]; then
  export PATH="$bundled_node_bin:$PATH"
fi
unset bundled_node_bin
