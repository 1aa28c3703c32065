# The daemon's Twinkly output, checked where a Twinkly set would see it: a
# simulated set in a peer namespace at the far end of a veth cable takes the
# HTTP control requests on port 80 and the real-time fragments on UDP 7777.
import base64
import json
import re
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from nrptest import harness
from nrptest.fseq import write_fseq_v1

DAEMON = "192.168.235.2"
PEER = "192.168.235.3"
TOKEN_BYTES = bytes([0x9A, 0x1F, 0x00, 0x77, 0xE0, 0x42, 0x5C, 0xD3])
TOKEN = base64.b64encode(TOKEN_BYTES).decode()
CHANNELS = 1801
FRAGMENTS = [(0, 900), (1, 900), (2, 1)]
FRAMES = 10


def value(data, channel):
    """0-based channel `channel` of frame data number `data` (0 is dark)."""
    return (data * 31 + channel * 7) % 256 if data else 0


def fragment_values(data, number):
    first = 900 * number
    return bytes(value(data, c) for c in range(first, first + dict(FRAGMENTS)[number]))


class TwinklySet:
    """A Twinkly set's control interface and real-time port. Every HTTP request
    is kept as a dict of method, path, headers and body; the login is answered
    as `login` says: "token" (TOKEN), "none" (no token), "fail" (HTTP 500) or
    "stall" (no answer until the client gives up)."""

    def __init__(self, lab, netns, login="token"):
        self.login = login
        self.requests = []
        self.lock = threading.Lock()
        owner = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", 0))
                body = self.rfile.read(length).decode()
                with owner.lock:
                    owner.requests.append({"method": self.command, "path": self.path,
                                           "headers": dict(self.headers.items()), "body": body})
                answer = {"code": 1000}
                if self.path == "/xled/v1/login":
                    if owner.login == "stall":
                        # Until the daemon hangs up.
                        self.rfile.read(1)
                        self.close_connection = True
                        return
                    if owner.login == "fail":
                        self.send_error(500)
                        return
                    answer = {"challenge-response": "c2V0", "code": 1000}
                    if owner.login == "token":
                        answer.update(authentication_token=TOKEN, authentication_token_expires_in=14400)
                data = json.dumps(answer).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        with harness.in_netns(netns.name):
            self.http = ThreadingHTTPServer((PEER, 80), Handler)
        self.http.daemon_threads = True
        self.thread = threading.Thread(target=self.http.serve_forever, daemon=True)
        self.thread.start()
        self.fragments = harness.Recording(lab.udp_receiver(netns, 7777), keep=lambda data, source: (data, source))

    def requests_so_far(self):
        with self.lock:
            return list(self.requests)

    def close(self):
        self.http.shutdown()
        self.http.server_close()
        return self.fragments.stop()


@pytest.fixture
def cable(lab):
    """The daemon's namespace and the set's."""
    return lab.cable()


def version_triplet(build):
    text = (build / "src" / "version.cpp").read_text()
    return re.search(r'getNRPVersionTriplet\(\)\s*\{\s*return\s*"([^"]*)"', text).group(1)


def play_show(lab, daemon_ns, twinkly):
    """nrpd with one Twinkly destination plays FRAMES frames, then ends its
    output; returns the daemon, stopped, and every fragment the set got."""
    install = lab.installation()
    (install.media / "config" / "co-universes.json").write_text(json.dumps({"channelOutputs": [{
        "type": "universes", "enabled": 1, "startChannel": 1, "channelCount": -1,
        "universes": [{"type": 8, "address": PEER, "startChannel": 1, "channelCount": CHANNELS,
                       "description": "tree"}]}]}))
    write_fseq_v1(install.media / "sequences" / "show.fseq",
                  [bytes(value(f + 1, c) for c in range(CHANNELS)) for f in range(FRAMES)], step=50)
    d = lab.daemon(["-f", "--log-level", "excess"], install=install, netns=daemon_ns)
    d.wait_ready()
    since = len(d.log_text().splitlines())
    d.send_command("StartSequence,show.fseq,0")
    d.wait_for_log("CloseSequenceFile() show.fseq", timeout=60, since=since)
    d.wait_for_log("RunChannelOutputThread() completed", timeout=30, since=since)
    assert d.stop() == 0
    return d, twinkly.close()


def check_fragments(received, token_bytes):
    """Every fragment is well-formed, carries `token_bytes` and the channels
    of one frame; each fragment number shows nearly all frames in order. The
    blanking at start-up goes out before any login, with zero token bytes."""
    shown = {number: [] for number, _ in FRAGMENTS}
    logged_in = False
    for data, (source, _) in received:
        assert source == DAEMON
        assert len(data) >= 12, data
        assert data[0] == 3 and data[9:11] == b"\0\0", data[:12].hex()
        logged_in = logged_in or data[1:9] == token_bytes
        if not logged_in:
            assert data[1:9] == bytes(8) and not any(data[12:]), data[:12].hex()
        assert data[1:9] == token_bytes or not logged_in, data[:12].hex()
        number = data[11]
        assert number in shown, number
        matches = [d for d in range(FRAMES + 1) if data[12:] == fragment_values(d, number)]
        assert matches, f"fragment {number} carries no frame's channels"
        if not shown[number] or shown[number][-1] != matches[0]:
            shown[number].append(matches[0])
    for number, numbers in shown.items():
        played = [n for n in numbers if n]
        # A loaded machine may drop a frame rather than stall the output.
        assert played == sorted(set(played)) and len(played) >= FRAMES - 2, (number, numbers)


def test_daemon_logs_in_sends_fragments_and_switches_off_without_logging_the_token(lab, build, cable):
    daemon_ns, peer = cable
    twinkly = TwinklySet(lab, peer)
    d, received = play_show(lab, daemon_ns, twinkly)

    check_fragments(received, TOKEN_BYTES)
    # Each time output starts: login, verify, real time; each time it ends: off.
    requests = twinkly.requests_so_far()
    assert requests and len(requests) % 4 == 0, [r["path"] + " " + r["body"] for r in requests]
    user_agent = "NRP/" + version_triplet(build)
    assert all(r["method"] == "POST" and r["headers"]["User-Agent"] == user_agent for r in requests)
    for start in range(0, len(requests), 4):
        login, verify, real_time, off = requests[start:start + 4]
        assert [r["path"] for r in (login, verify, real_time, off)] == \
            ["/xled/v1/login", "/xled/v1/verify", "/xled/v1/led/mode", "/xled/v1/led/mode"]
        challenge = json.loads(login["body"])
        assert list(challenge) == ["challenge"] and len(challenge["challenge"]) == 44
        assert len(base64.b64decode(challenge["challenge"], validate=True)) == 32
        assert "X-Auth-Token" not in login["headers"]
        assert verify["body"] == "" and verify["headers"]["X-Auth-Token"] == TOKEN
        assert json.loads(real_time["body"]) == {"mode": "rt"}
        assert json.loads(off["body"]) == {"mode": "off"}
        for r in (login, real_time, off):
            assert r["headers"]["Accept"] == "application/json"
            assert r["headers"]["Content-Type"] == "application/json"
        for r in (real_time, off):
            assert r["headers"]["X-Auth-Token"] == TOKEN

    messages = d.messages()
    assert "Twinkly: tree   1:1:1801:8  192.168.235.3" in messages
    assert any(m.startswith('POST http://192.168.235.3/xled/v1/login resp: {"authentication_token":"***"')
               for m in messages), "the login's answer is not logged"
    for text in (d.log_text(), d.stdout, d.stderr):
        assert TOKEN not in text and TOKEN.rstrip("=") not in text
        assert "X-Auth-Token" not in text


@pytest.mark.parametrize("login", ["none", "fail", "stall"])
def test_fragments_go_out_without_a_token_when_the_login_gives_none(lab, cable, login):
    daemon_ns, peer = cable
    twinkly = TwinklySet(lab, peer, login)
    d, received = play_show(lab, daemon_ns, twinkly)

    check_fragments(received, bytes(8))
    requests = twinkly.requests_so_far()
    assert requests[:3] and [r["path"] for r in requests[:3]] == \
        ["/xled/v1/login", "/xled/v1/verify", "/xled/v1/led/mode"]
    assert not any("X-Auth-Token" in r["headers"] for r in requests)
    assert json.loads(requests[-1]["body"]) == {"mode": "off"}
    assert "Twinkly: the login to 192.168.235.3 gave no usable authentication token" in d.messages()
