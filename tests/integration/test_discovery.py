# Discovery over HTTP seen from outside: a daemon probes the web pages of its
# configured subnets and output destinations on a peer namespace, lists what
# it identifies and the destinations that answer, and keeps answering
# discovery requests while it waits for slow and silent addresses.
import json
import socket
import threading
import time

import pytest

from nrptest import harness
from test_multisync_systems import Peer, ping, systems

DAEMON, PEER = "192.168.235.2", "192.168.235.3"
WLED, OUTPUT_PAGE, SUBNET_PAGE, MISSING, OLD_STYLE, STALLED = (f"192.168.235.{n}" for n in range(10, 16))
# Routed to the peer, which has none of them: every probe goes unanswered.
SILENT_SUBNET = "10.98.0.0/24"


def reply(status, body, content_type="text/html"):
    return (f"HTTP/1.1 {status}\r\nContent-Type: {content_type}\r\nContent-Length: {len(body)}\r\n"
            f"Connection: close\r\n\r\n{body}").encode()


PAGES = {
    (WLED, "/"): reply("200 OK", "<html><head><title>WLED UI</title></head></html>"),
    (WLED, "/json/info"): reply("200 OK", json.dumps({"ver": "0.14.0", "arch": "esp32"}), "application/json"),
    (OUTPUT_PAGE, "/"): reply("200 OK", "<html><body>a plain page</body></html>"),
    (SUBNET_PAGE, "/"): reply("200 OK", "<html><body>a plain page</body></html>"),
    (MISSING, "/"): reply("404 Not Found", "no such page"),
    # No status line at all, as the oldest web servers answer.
    (OLD_STYLE, "/"): b"<html><body>an old page</body></html>",
}


class WebServers:
    """Port 80 on each address in the peer namespace: the pages above, and a
    stalled server that takes the connection and never answers."""

    def __init__(self, netns, addresses):
        self.stalled_open = threading.Event()
        self.stalled_closed = threading.Event()
        self.requests = []
        self.listeners = []
        with harness.in_netns(netns.name):
            for address in addresses:
                listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                listener.bind((address, 80))
                listener.listen(16)
                self.listeners.append(listener)
        for listener in self.listeners:
            threading.Thread(target=self._accept, args=(listener,), daemon=True).start()

    def _accept(self, listener):
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(connection, listener.getsockname()[0]),
                             daemon=True).start()

    def _serve(self, connection, address):
        with connection:
            head = b""
            while b"\r\n\r\n" not in head:
                part = connection.recv(4096)
                if not part:
                    return
                head += part
            path = head.split(b" ")[1].decode()
            self.requests.append((address, path))
            if address == STALLED:
                self.stalled_since = time.monotonic()
                self.stalled_open.set()
                while connection.recv(4096):
                    pass
                self.stalled_for = time.monotonic() - self.stalled_since
                self.stalled_closed.set()
                return
            connection.sendall(PAGES.get((address, path), reply("404 Not Found", "")))

    def close(self):
        for listener in self.listeners:
            listener.shutdown(socket.SHUT_RDWR)
            listener.close()


def test_discovery_lists_identified_systems_and_answering_destinations(lab):
    daemon_ns, peer_ns = lab.cable(f"{DAEMON}/24", f"{PEER}/24")
    for address in (WLED, OUTPUT_PAGE, SUBNET_PAGE, MISSING, OLD_STYLE, STALLED):
        peer_ns.add_address("eth0", f"{address}/24")
    daemon_ns.ip("route", "add", SILENT_SUBNET, "via", PEER)
    servers = WebServers(peer_ns, [WLED, OUTPUT_PAGE, SUBNET_PAGE, MISSING, OLD_STYLE, STALLED])
    asker = Peer(peer_ns, PEER)
    try:
        install = lab.installation({
            "HostName": "prober",
            "MultiSyncHTTPSubnets": f"192.168.235.[12,15],{MISSING},{OLD_STYLE},{SILENT_SUBNET}",
        })
        # Destinations of an output that is not enabled: nothing is sent to them.
        (install.media / "config" / "co-universes.json").write_text(json.dumps({"channelOutputs": [
            {"type": "universes", "enabled": 0, "startChannel": 1, "channelCount": 1024, "universes": [
                {"active": 1, "id": 1, "startChannel": 1, "channelCount": 512, "type": 1, "address": WLED},
                {"active": 1, "id": 2, "startChannel": 513, "channelCount": 512, "type": 1,
                 "address": OUTPUT_PAGE}]}]}))
        daemon = lab.daemon(["-f", "--log-level", "debug:Sync"], install=install, netns=daemon_ns)

        # While the stalled probe waits, a discovery request is answered.
        assert servers.stalled_open.wait(120), "the stalled address is probed"
        asker.send(ping("asker", 1), DAEMON)
        answer = asker.recv(10)
        assert answer is not None, "a discovery request is answered while the probes run"
        assert answer[19:19 + 7] == b"prober\0"
        assert not servers.stalled_closed.is_set(), "the answer came before the probes ended"

        daemon.wait_ready(timeout=120)
        assert servers.stalled_closed.wait(60), "the stalled probe ends"
        # Within the probe's own 5 s limit, not the 30 s of the short request
        # forms: timed from the request, so the daemon's start-up on a loaded
        # machine does not count.
        assert servers.stalled_for < 25, "the probes end within their time limits"
    finally:
        asker.close()
        servers.close()

    listed = {s["address"]: s for s in systems(daemon) if s["local"] == 0}
    assert set(listed) == {WLED, OUTPUT_PAGE, OLD_STYLE}
    wled = listed[WLED]
    assert (wled["typeId"], wled["type"], wled["model"], wled["version"]) == (251, "WLED", "esp32", "0.14.0")
    assert (wled["majorVersion"], wled["minorVersion"], wled["nrpMode"]) == (0, 14, 1)
    for address in (OUTPUT_PAGE, OLD_STYLE):
        entry = listed[address]
        assert (entry["hostname"], entry["model"], entry["version"], entry["uuid"], entry["channelRanges"],
                entry["multiSyncCapable"]) == (address, "Unknown", "Unknown", "", "0-0", 0)
    assert {(a, p) for a, p in servers.requests if p == "/"} == {
        (WLED, "/"), (OUTPUT_PAGE, "/"), (SUBNET_PAGE, "/"), (MISSING, "/"), (OLD_STYLE, "/"), (STALLED, "/")}
    log = daemon.log_text()
    assert f"Error response from {MISSING}.  ResponseCode: 404" in log
