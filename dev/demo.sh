#!/bin/bash
# Sets the machine up, builds the daemon and the demo show and plays it: nrpd
# in a network namespace of its own sends the show as E1.31 over a veth cable
# to a peer namespace, so nothing it sends reaches the machine's own network.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "The demo creates network namespaces: run it as root." >&2; exit 1; }

dev/install-deps.sh

BUILD=${NRP_DEMO_BUILD:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNRP_BUILD_TESTS=OFF >/dev/null
# Every program and plug-in, so the tools the demo's hint names are there too.
cmake --build "$BUILD"

ROOT=$(cd "$BUILD" && pwd)
exec demo/run.sh "$ROOT" "$ROOT/demo/media" "$@"
