#!/bin/bash
# Plays the bundled demo show: nrpd from an installation root on a demo media
# directory, sending E1.31 over a veth cable to a peer namespace, until Ctrl-C.
#
#   demo/run.sh ROOT MEDIA [nrpd options...]
#
# ROOT holds src/nrpd and www/, MEDIA the demo media (dev/demo.sh passes the
# build tree and its demo/media). Everything runs in two network namespaces of
# its own, NRP_DEMO_NS (the daemon, private /run, /tmp and /dev/shm) and
# NRP_DEMO_PEER_NS (the receiving side); both are removed on exit.
set -euo pipefail
[ $# -ge 2 ] || { echo "Usage: $0 ROOT MEDIA [nrpd options...]" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "The demo creates network namespaces: run it as root." >&2; exit 1; }
ROOT=$(cd "$1" && pwd)
REPO=$(cd "$(dirname "$0")/.." && pwd)
MEDIA=$(cd "$2" && pwd)
shift 2

NS=${NRP_DEMO_NS:-nrp-demo}
PEER_NS=${NRP_DEMO_PEER_NS:-nrp-demo-peer}
# The peer's address is the one the demo's config/co-universes.json sends to.
DAEMON_ADDRESS=10.99.0.1
PEER_ADDRESS=10.99.0.2
IFACE=eth0
API=http://127.0.0.1:32322
# A sanitizer build of nrpd takes several seconds to answer.
START_TIMEOUT_S=60
STOP_TIMEOUT_S=15

for needed in "$ROOT/src/nrpd" "$MEDIA/sequences/Demo.fseq" "$MEDIA/playlists/Demo.json"; do
    [ -e "$needed" ] || { echo "$needed is missing: build the nrpd and demo_show targets first." >&2; exit 1; }
done
command -v curl >/dev/null || { echo "curl is missing (Debian package: curl)." >&2; exit 1; }

for dir in config logs tmp scripts sequences music videos images playlists plugins effects upload; do
    mkdir -p "$MEDIA/$dir"
done
echo "$MEDIA" > "$ROOT/www/media_root.txt"

DAEMON_PID=
stop_demo() {
    trap - EXIT INT TERM
    if [ -n "$DAEMON_PID" ]; then
        kill -TERM "$DAEMON_PID" 2>/dev/null || true
        for _ in $(seq $((STOP_TIMEOUT_S * 10))); do
            kill -0 "$DAEMON_PID" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$DAEMON_PID" 2>/dev/null || true
        wait "$DAEMON_PID" 2>/dev/null || true
    fi
    ip netns del "$NS" 2>/dev/null || true
    ip netns del "$PEER_NS" 2>/dev/null || true
}
trap stop_demo EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Namespaces left by a demo that was killed are replaced.
for ns in "$NS" "$PEER_NS"; do
    ip netns del "$ns" 2>/dev/null || true
    ip netns add "$ns"
    ip -n "$ns" link set lo up
done
ip -n "$NS" link add "$IFACE" type veth peer name "$IFACE" netns "$PEER_NS"
ip -n "$NS" addr add "$DAEMON_ADDRESS/24" dev "$IFACE"
ip -n "$PEER_NS" addr add "$PEER_ADDRESS/24" dev "$IFACE"
# A veth hands datagrams sent with segmentation offload to the peer as one
# packet per run; one segment at a time it cuts them as a network card would,
# so a capture in the peer namespace shows every universe.
ip -n "$NS" link set "$IFACE" gso_max_segs 1
ip -n "$NS" link set "$IFACE" up
ip -n "$PEER_NS" link set "$IFACE" up

# The daemon gets private /run, /tmp and /dev/shm, so the tools that reach it
# through its command socket or the overlay shared memory (nrp, nrpmm) must
# enter its mount namespace as well as its network namespace: the hint below
# says how. An installation root or
# media directory that lies under /tmp is bound back into the private /tmp so
# the daemon still sees it. Its log goes to MEDIA/logs/nrpd.log; the copy it
# echoes in the foreground is dropped to keep the terminal for the instructions.
ip netns exec "$NS" unshare -m --propagation private sh -c '
    root="$1"; media="$2"; shift 2
    mount -t tmpfs none /run && mkdir -p /run/nrpd /run/host-tmp
    mount --bind /tmp /run/host-tmp && mount -t tmpfs none /tmp && mount -t tmpfs none /dev/shm
    for dir in "$root" "$media"; do
        case "$dir" in
            /tmp/*) top=${dir#/tmp/}; top=${top%%/*}
                    [ -d "/tmp/$top" ] || { mkdir -p "/tmp/$top" && mount --bind "/run/host-tmp/$top" "/tmp/$top"; } ;;
        esac
    done
    exec "$@"' sh "$ROOT" "$MEDIA" "$ROOT/src/nrpd" -f "$@" >/dev/null &
DAEMON_PID=$!

in_ns() { ip netns exec "$NS" "$@"; }
answered=
for _ in $(seq $((START_TIMEOUT_S * 10))); do
    kill -0 "$DAEMON_PID" 2>/dev/null || { echo "nrpd ended while starting; see $MEDIA/logs/nrpd.log" >&2; exit 1; }
    if in_ns curl -s -o /dev/null --max-time 1 "$API/"; then
        answered=1
        break
    fi
    sleep 0.1
done
[ -n "$answered" ] || { echo "nrpd did not answer on $API within ${START_TIMEOUT_S}s; see $MEDIA/logs/nrpd.log" >&2; exit 1; }

reply=$(in_ns curl -s --max-time 5 -X POST -H 'Content-Type: application/json' \
    -d '{"command":"Start Playlist","args":["Demo","1"]}' "$API/command") || true
echo "Start Playlist \"Demo\": ${reply:-no answer}"

cat <<INFO

nrpd plays the demo show: a colour wipe and a rainbow chase on 340 RGB pixels,
sent as E1.31 universes 1 and 2 (170 pixels each, 40 frames a second) from
$DAEMON_ADDRESS in the namespace "$NS" to $PEER_ADDRESS in "$PEER_NS", and
streamed to browsers by the HTTP virtual display on port 32328.

  Watch the packets:  ip netns exec $PEER_NS tshark -i $IFACE -f 'udp port 5568' \\
                          --enable-heuristic acn -o acn.dmx_enable:TRUE -Y acn.dmx.universe
  Player status:      ip netns exec $NS curl -s $API/player
  Daemon status:      ip netns exec $NS curl -s $API/nrpd/status
  In a browser:       ip netns exec $NS chromium --no-sandbox \\
                          "file://$REPO/docs/virtual-display-viewer.html?stream=http://127.0.0.1:32328/"
  Its log:            $MEDIA/logs/nrpd.log
  Commands inside:    nsenter -t $DAEMON_PID -m -n <command>
                      for example: nsenter -t $DAEMON_PID -m -n $ROOT/src/nrp -s

Press Ctrl-C to stop it.
INFO

status=0
wait "$DAEMON_PID" || status=$?
DAEMON_PID=
exit "$status"
