#!/bin/bash
# Sets the machine up, builds the daemon and runs it in the foreground on the
# bundled demo media directory. The daemon broadcasts, so it runs inside a
# network namespace of its own (with only loopback) and a private mount
# namespace; nothing it sends reaches the machine's own network.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "The demo creates a network namespace: run it as root." >&2; exit 1; }

dev/install-deps.sh

BUILD=${NRP_DEMO_BUILD:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNRP_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target nrpd

ROOT=$(cd "$BUILD" && pwd)
MEDIA="$ROOT/demo-media"
rm -rf "$MEDIA"
mkdir -p "$MEDIA"
cp -r demo/media/. "$MEDIA/"
for dir in config logs tmp scripts sequences music videos images playlists plugins effects upload; do
    mkdir -p "$MEDIA/$dir"
done
echo "$MEDIA" > "$ROOT/www/media_root.txt"

NS=nrp-demo
ip netns del "$NS" 2>/dev/null || true
ip netns add "$NS"
trap 'ip netns del "$NS" 2>/dev/null || true' EXIT
ip -n "$NS" link set lo up

cat <<INFO
nrpd runs in the network namespace "$NS" (only loopback inside).
  Its log:            $MEDIA/logs/nrpd.log
  Commands inside:    ip netns exec $NS <command>
Press Ctrl-C to stop it.
INFO

# The daemon gets private /run, /tmp and /dev/shm. A build tree that lies
# under /tmp is bound back into the private /tmp so the daemon still sees it.
ip netns exec "$NS" unshare -m --propagation private sh -c '
    root="$1"; shift
    mount -t tmpfs none /run && mkdir -p /run/nrpd /run/host-tmp
    mount --bind /tmp /run/host-tmp && mount -t tmpfs none /tmp && mount -t tmpfs none /dev/shm
    case "$root" in
        /tmp/*) top=${root#/tmp/}; top=${top%%/*}; mkdir -p "/tmp/$top" && mount --bind "/run/host-tmp/$top" "/tmp/$top" ;;
    esac
    exec "$@"' sh "$ROOT" "$ROOT/src/nrpd" -f "$@"
