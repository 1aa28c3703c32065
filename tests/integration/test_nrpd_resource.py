# The daemon's own resource at /nrpd on port 32322, asked from inside the
# daemon's network namespace: the status document while idle and while a
# playlist plays, log levels, volume, the output switch seen on the wire at a
# peer at the far end of a veth cable, unknown routes, bad bodies and shutdown.
import json
import socket

import pytest

from nrptest import harness
from nrptest.fseq import write_fseq_v1
from test_http_api import command, connect, request

PEER = "192.168.235.3"
E131_PORT = 5568
DDP_PORT = 4048
CHANNELS = 50
UPTIME_KEYS = ("uptime", "uptimeTotalSeconds", "uptimeSeconds", "uptimeDays", "uptimeMinutes", "uptimeHours",
               "uptimeStr")


def get_json(daemon, path):
    status, kind, text = request(daemon, "GET", path)
    assert (status, kind) == (200, "application/json"), (path, status, text)
    return json.loads(text)


def post_json(daemon, path, body=""):
    status, kind, text = request(daemon, "POST", path, body)
    assert kind == "application/json", (path, status, text)
    return status, json.loads(text)


@pytest.fixture(scope="module")
def show(module_lab):
    """A daemon joined to a peer by eth0 - eth0, sending one E1.31 universe to
    the peer, with a playlist "show" of a long sequence whose frames all differ."""
    daemon_ns = module_lab.namespace()
    peer = module_lab.namespace()
    module_lab.link(daemon_ns, peer)
    install = module_lab.installation()
    universe = {"type": 1, "id": 10, "universeCount": 1, "startChannel": 1, "channelCount": CHANNELS,
                "address": PEER}
    output = {"type": "universes", "enabled": 1, "startChannel": 1, "channelCount": -1, "universes": [universe]}
    (install.media / "config" / "co-universes.json").write_text(json.dumps({"channelOutputs": [output]}))
    frames = [bytes((f + c) % 255 + 1 for c in range(CHANNELS)) for f in range(1200)]
    write_fseq_v1(install.media / "sequences" / "long.fseq", frames, step=50)
    playlist = {"name": "show", "mainPlaylist": [{"type": "sequence", "sequenceName": "long.fseq"}]}
    (install.media / "playlists" / "show.json").write_text(json.dumps(playlist))
    d = module_lab.daemon(["-f"], install=install, netns=daemon_ns)
    d.wait_ready()
    receiver = module_lab.udp_receiver(peer, E131_PORT)
    return d, receiver


def wait_for_status(daemon, wanted, timeout=10):
    return harness.wait_for(lambda: (s := get_json(daemon, "/nrpd/status"))["status"] == wanted and s,
                            timeout, what=f"status {wanted}")


def test_status_document_while_idle(show):
    d, _ = show
    status = get_json(d, "/nrpd/status")
    assert "Status" not in status and "respCode" not in status
    assert status["nrpd"] == "running"
    assert (status["mode"], status["mode_name"]) == (2, "player")
    assert (status["status"], status["status_name"]) == (0, "idle")
    assert status["bridging"] is False and status["multisync"] is False
    assert status["MQTT"] == {"configured": False, "connected": False}
    assert isinstance(status["volume"], int) and isinstance(status["uuid"], str)
    for key in ("time", "timeStr", "timeStrFull", "dateStr"):
        assert isinstance(status[key], str) and status[key], key
    for key in UPTIME_KEYS:
        assert key in status, key
    assert 0 <= status["uptimeTotalSeconds"] < 600
    assert set(status["next_playlist"]) == {"playlist", "start_time"}
    assert isinstance(status["scheduler"], dict)
    assert status["current_playlist"]["playlist"] == ""
    assert "warnings" not in status


def test_status_lists_the_current_warnings_in_order(lab):
    d = lab.daemon(["-f"])
    d.wait_ready()
    # Without input universes configured, data arriving for the bridge only warns.
    with harness.in_netns(d.netns.name):
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with sender:
        sender.sendto(b"E1.31?", ("127.0.0.1", E131_PORT))
        sender.sendto(bytes([0x41, 0, 0, 1, 0, 0, 0, 0, 0, 0]), ("127.0.0.1", DDP_PORT))
    wanted = ["Received DDP data from 127.0.0.1", "Received E1.31 data from 127.0.0.1"]
    harness.wait_for(lambda: get_json(d, "/nrpd/status").get("warnings") == wanted, 10,
                     what=f"the warnings {wanted}")


def test_status_and_reports_while_a_playlist_plays_and_outputs_switch(show):
    d, receiver = show
    assert command(d, "Start Playlist", "show", "true") == (200, "text/plain", "Playlist Starting")
    try:
        status = wait_for_status(d, 1)
        assert status["status_name"] == "playing"
        assert status["current_playlist"]["playlist"] == "show"
        assert status["current_playlist"]["type"] == "sequence"
        assert status["current_sequence"] == "long.fseq"
        assert get_json(d, "/nrpd/playlists")["playlists"] == ["show"]
        assert get_json(d, "/nrpd/playlist/filetime")["fileTime"] > 0
        assert receiver.recv(5) is not None, "no E1.31 while playing"

        assert post_json(d, "/nrpd/outputs", '{"command": "disable"}') == (
            200, {"Status": "OK", "respCode": 200, "Message": "channel output disabled"})
        # What was already on its way may still arrive.
        receiver.collect(0.3)
        assert receiver.collect(1.5) == []

        assert post_json(d, "/nrpd/outputs", '{"command": "enable"}') == (
            200, {"Status": "OK", "respCode": 200, "Message": "channel output enabled"})
        assert len(receiver.collect(1.5)) >= 5
    finally:
        post_json(d, "/nrpd/outputs", '{"command": "enable"}')
        command(d, "Stop Now")
    wait_for_status(d, 0)


def test_unknown_routes_for_every_method(show):
    d, _ = show
    for method, kind in (("GET", "application/json"), ("POST", "application/json"), ("PUT", "text/plain"),
                         ("DELETE", "text/plain")):
        status, content_type, text = request(d, method, "/nrpd/foo/bar", "" if method == "POST" else None)
        assert (status, content_type) == (404, kind), method
        assert json.loads(text) == {"Status": "ERROR", "respCode": 404,
                                    "Message": "endpoint nrpd/foo/bar does not exist"}, method
    # A route that fills nothing answers 200, with the error in the body.
    assert get_json(d, "/nrpd/sequence")["respCode"] == 400
    # Below /nrpd/testing the channel tester answers, not this resource.
    status, content_type, text = request(d, "GET", "/nrpd/testing/tests")
    assert (status, content_type) == (200, "application/json")
    assert json.loads(text)[0] == "RGB Chase"


def test_log_level_changes_show_in_the_log_report(show):
    d, _ = show
    assert post_json(d, "/nrpd/log/level/debug:HTTP;excess:Sync") == (
        200, {"Status": "OK", "respCode": 200, "Message": "Log Level Updated"})
    try:
        levels = get_json(d, "/nrpd/log")["log"]
        assert len(levels) == 16
        assert (levels["HTTP"], levels["Sync"], levels["General"]) == ("debug", "excess", "info")
        # The HTTP logger now writes every request.
        d.wait_for_log("API Req: /nrpd/log", timeout=5)
    finally:
        post_json(d, "/nrpd/log/level/info")
    assert set(get_json(d, "/nrpd/log")["log"].values()) == {"info"}


def test_volume_by_get_and_post(show):
    d, _ = show
    assert get_json(d, "/nrpd/volume?set=30") == {"Status": "OK", "respCode": 200, "Message": "", "volume": 30}
    assert request(d, "GET", "/nrpd/volume?simple=true") == (200, "text/plain", "30")
    assert post_json(d, "/nrpd/volume/55") == (
        200, {"Status": "OK", "respCode": 200, "Message": "Volume set", "volume": 55})
    assert get_json(d, "/nrpd/status")["volume"] == 55
    assert post_json(d, "/nrpd/volume/abc")[1]["volume"] == 0
    assert request(d, "GET", "/nrpd/volume?simple=true") == (200, "text/plain", "0")


def test_bad_post_body_and_statistics_reset(show):
    d, _ = show
    assert request(d, "POST", "/nrpd/outputs", "{nope") == (400, "text/plain", "Error parsing POST content")
    status, kind, text = request(d, "DELETE", "/nrpd/e131stats")
    assert (status, kind, json.loads(text)) == (
        200, "text/plain", {"Status": "OK", "respCode": 200, "Message": "Stats Cleared"})
    # Without input universes, and with nothing received, the table is empty
    # but there: the answer is OK.
    status, kind, text = request(d, "GET", "/nrpd/e131stats")
    assert (status, kind, json.loads(text)) == (
        200, "application/json", {"universes": [], "Status": "OK", "respCode": 200, "Message": ""})


def test_post_shutdown_ends_the_daemon_with_status_0(lab):
    d = lab.daemon(["-f"])
    d.wait_ready()
    assert post_json(d, "/nrpd/shutdown") == (
        200, {"Status": "OK", "respCode": 200, "Message": "Shutting down nrpd"})
    assert d.wait_exit() == 0
    with pytest.raises(ConnectionRefusedError):
        connect(d.netns)
