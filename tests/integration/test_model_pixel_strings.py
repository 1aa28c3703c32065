# The model pixel-strings output in the running daemon: a played sequence
# shows on an overlay model, each port a row as a pixel controller would
# send it, read back over HTTP as a peer would.
import json

from nrptest import harness
from nrptest.fseq import write_fseq_v1
from test_http_api import request

WIDTH, ROWS = 50, 3
CHANNELS = 450
MODELS = {"models": [
    # Channels of its own, past the sequence's.
    {"Name": "Strings", "Type": "Channel", "StartChannel": 10001, "ChannelCount": WIDTH * ROWS * 3,
     "StringCount": ROWS, "StrandsPerString": 1, "Orientation": "horizontal", "StartCorner": "TL"},
]}
FULL = {"brightness": 100, "gamma": "1.0"}
PORTS = [
    {"portNumber": 0, "virtualStrings": [{"startChannel": 0, "pixelCount": 50, "colorOrder": "GRB", **FULL}]},
    # One pixel wider than the model: left out.
    {"portNumber": 1, "virtualStrings": [{"startChannel": 150, "pixelCount": 51, **FULL}]},
    {"portNumber": 2, "virtualStrings": [{"startChannel": 300, "pixelCount": 50, "reverse": 1, **FULL}]},
]


def value(channel):
    return (10, 20, 30)[channel] if channel < 3 else channel % 200 + 40


FRAME = bytes(value(c) for c in range(CHANNELS))


def expected_picture():
    row0 = []
    for pixel in range(WIDTH):
        r, g, b = FRAME[pixel * 3:pixel * 3 + 3]
        row0 += [g, r, b]
    row1 = []
    for pixel in reversed(range(WIDTH)):
        row1 += FRAME[300 + pixel * 3:300 + pixel * 3 + 3]
    return row0 + row1 + [0] * (WIDTH * 3)


def model_data(d):
    status, _, body = request(d, "GET", "/overlays/model/Strings/data")
    assert status == 200, body
    return json.loads(body)["data"]


def test_a_played_sequence_shows_on_the_model_as_the_ports_send_it(lab):
    install = lab.installation()
    (install.media / "config" / "model-overlays.json").write_text(json.dumps(MODELS))
    output = {"type": "ModelPixelStrings", "enabled": 1, "startChannel": 1, "channelCount": CHANNELS,
              "modelName": "Strings", "outputs": PORTS}
    (install.media / "config" / "co-other.json").write_text(json.dumps({"channelOutputs": [output]}))
    # Long enough to be read back while it plays.
    write_fseq_v1(install.media / "sequences" / "show.fseq", [FRAME] * 1200, step=50)

    d = lab.daemon(["-f"], install=install)
    d.wait_ready()
    d.wait_for_log("ERROR, string length of 51 is too long for model width of 50")
    d.wait_for_log("ModelPixelStrings:  Determined range needed 0 - 449")
    status, _, body = request(d, "GET", "/overlays/model/Strings")
    assert json.loads(body)["isActive"] == 1

    d.send_command("StartSequence,show.fseq,0")
    want = expected_picture()
    assert want[:3] == [20, 10, 30]
    harness.wait_for(lambda: model_data(d) == want, 30, interval=0.1, what="the sequence on the model")
    assert d.stop() == 0
