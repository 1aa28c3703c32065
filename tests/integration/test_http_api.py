# The daemon's HTTP API on port 32322, asked from inside the daemon's own
# network namespace: listing and describing its commands, running commands,
# command presets, bad requests, and the port closing when the daemon stops.
import http.client
import json
import socket

import pytest

from nrptest import harness

PORT = 32322

PRESETS = {"commands": [
    {"name": "Show", "command": "Volume Set", "args": ["50"]},
    {"name": "Off", "command": "All Lights Off", "args": []},
    {"name": "Show", "command": "Stop Now", "args": [], "presetSlot": 3},
]}


def connect(netns):
    with harness.in_netns(netns.name):
        return socket.create_connection(("127.0.0.1", PORT), timeout=10)


def request(daemon, method, path, body=None):
    """(status, content type, body text) of one request on a fresh connection."""
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
    conn.sock = connect(daemon.netns)
    try:
        conn.request(method, path, body=body)
        answer = conn.getresponse()
        return answer.status, answer.getheader("Content-Type"), answer.read().decode()
    finally:
        conn.close()


def command(daemon, name, *args):
    """Runs a command through POST /command; the answer as `request` gives it."""
    return request(daemon, "POST", "/command", json.dumps({"command": name, "args": list(args)}))


@pytest.fixture(scope="module")
def daemon(module_lab):
    install = module_lab.installation()
    (install.media / "config" / "commandPresets.json").write_text(json.dumps(PRESETS))
    d = module_lab.daemon(["-f"], install=install)
    d.wait_ready()
    return d


def test_lists_and_describes_the_registered_commands(daemon):
    status, kind, text = request(daemon, "GET", "/commands")
    assert (status, kind) == (200, "application/json")
    descriptions = json.loads(text)
    assert isinstance(descriptions, list)
    names = [d["name"] for d in descriptions]
    assert names == sorted(names, key=lambda n: n.encode())
    for description in descriptions:
        path = "/commands/" + description["name"].replace(" ", "%20")
        status, kind, text = request(daemon, "GET", path)
        assert (status, kind, json.loads(text)) == (200, "application/json", description)


def test_unknown_commands_and_paths(daemon):
    cases = [
        ("GET", "/commands/No%20Such", None, 404, "Not Found"),
        ("GET", "/command/No%20Such/1", None, 404, "Not Found"),
        ("POST", "/command/No%20Such", "[]", 404, "Not Found"),
        ("POST", "/command", '{"command": "No Such", "args": [1]}', 500, "No Command: No Such"),
        ("GET", "/command", None, 404, "Not Found"),
        ("GET", "/nowhere", None, 404, "Not Found"),
        ("POST", "/command", "{not json", 400, "Error parsing POST content"),
        ("POST", "/command", '{"command": ["x"]}', 500, 'Invalid command: "command" is not a text'),
        ("POST", "/command", '{"command": "x", "multisyncCommand": "yes"}', 500,
         'Invalid command: "multisyncCommand" is not true or false'),
    ]
    for method, path, body, status, text in cases:
        assert request(daemon, method, path, body) == (status, "text/plain", text), (method, path, body)


def test_presets_are_read_from_the_file_on_every_request(daemon):
    status, kind, text = request(daemon, "GET", "/commandPresets")
    assert (status, kind, json.loads(text)) == (200, "application/json", PRESETS)
    # Two blanks per level.
    assert text.startswith('{\n  "commands"')
    assert json.loads(request(daemon, "GET", "/commandPresets?names=true")[2]) == ["Show", "Off", "Show"]
    assert json.loads(request(daemon, "GET", "/commandPresets?names=yes")[2]) == PRESETS
    assert json.loads(request(daemon, "GET", "/commandPresets/Show")[2]) == PRESETS["commands"][0]
    assert request(daemon, "GET", "/commandPresets/Nope") == (404, "text/plain", "Not Found")

    path = daemon.install.media / "config" / "commandPresets.json"
    edited = {"commands": [{"name": "Later", "command": "Stop Now"}]}
    path.write_text(json.dumps(edited))
    try:
        assert json.loads(request(daemon, "GET", "/commandPresets?names=true")[2]) == ["Later"]
        path.write_text('{"other": 1}')
        assert request(daemon, "GET", "/commandPresets?names=true")[2] == "null"
        assert json.loads(request(daemon, "GET", "/commandPresets")[2]) == {"other": 1}
        assert request(daemon, "GET", "/commandPresets/Later")[0] == 404
        path.unlink()
        assert request(daemon, "GET", "/commandPresets") == (200, "application/json", "null")
    finally:
        path.write_text(json.dumps(PRESETS))


def exchange(daemon, raw):
    """Everything the daemon answers to raw bytes until it closes the connection."""
    answer = b""
    with connect(daemon.netns) as sock:
        sock.sendall(raw)
        while chunk := sock.recv(4096):
            answer += chunk
    return answer


def test_garbage_and_oversized_requests_are_refused_and_leave_the_daemon_serving(daemon):
    # A request line without a path and version cannot be answered: the
    # connection is just closed. Framing that cannot be trusted is a bad
    # request, and the connection closes after the answer.
    assert exchange(daemon, b"BLAH\r\n\r\n") == b""
    for length in (b"-5", b"ten"):
        answer = exchange(daemon, b"POST /command HTTP/1.1\r\nHost: x\r\nContent-Length: " + length + b"\r\n\r\n")
        assert answer.startswith(b"HTTP/1.1 400 Bad Request\r\n") and b"\r\nConnection: close\r\n" in answer, answer
    # A body declared too large is refused before any of it is sent.
    answer = exchange(daemon, b"POST /command HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 413 ") and answer.endswith(b"\r\n\r\nRequest Entity Too Large"), answer
    assert "Refusing the request body for /command: more than 16777216 bytes" in daemon.messages()
    assert request(daemon, "GET", "/commands")[0] == 200
    assert daemon.running()


def test_server_stops_with_the_daemon(lab):
    d = lab.daemon(["-f"])
    d.wait_ready()
    idle = connect(d.netns)
    assert d.stop() == 0
    # The idle connection was closed, and nothing listens any more.
    try:
        assert idle.recv(1) == b""
    except ConnectionResetError:
        pass
    idle.close()
    with pytest.raises(ConnectionRefusedError):
        connect(d.netns)
