# The frame-buffer matrix output in the running daemon: the model it makes
# for a device (deviceless here, it still keeps its picture), a named model
# under the older type name "VirtualMatrix", rows upside down, and models
# that are not there; each read back over HTTP as a peer would.
import json
from urllib.parse import quote

from nrptest import harness
from nrptest.fseq import write_fseq_v1
from test_http_api import request

AUTO = 64 * 32 * 3
NAMED = 100 * 50 * 3
SMALL = 8 * 4 * 3
CHANNELS = AUTO + NAMED + SMALL
MODELS = {"models": [
    # Channels of its own, past the sequence's.
    {"Name": "Wall", "Type": "Channel", "StartChannel": 100001, "ChannelCount": NAMED, "StringCount": 50,
     "StrandsPerString": 1, "Orientation": "horizontal", "StartCorner": "TL"},
]}
OUTPUTS = [
    {"type": "FBMatrix", "enabled": 1, "startChannel": 1, "channelCount": 3, "device": "fb0", "width": 64,
     "height": 32, "scaling": 4, "invert": 1},
    {"type": "VirtualMatrix", "enabled": 1, "startChannel": AUTO + 1, "channelCount": 3, "modelName": "Wall"},
    {"type": "FBMatrix", "enabled": 1, "startChannel": AUTO + NAMED + 1, "channelCount": SMALL,
     "device": "/dev/fb1", "width": 8, "height": 4, "scaling": "4"},
    {"type": "FBMatrix", "enabled": 1, "startChannel": 1, "channelCount": 3, "modelName": "x"},
]

FRAME = bytes((c * 7 + c // 300) % 251 for c in range(CHANNELS))


def get_json(d, path):
    status, _, body = request(d, "GET", path)
    assert status == 200, (path, body)
    return json.loads(body)


def model_data(d, name):
    return get_json(d, f"/overlays/model/{quote(name)}/data")["data"]


def test_models_show_the_played_frame(lab):
    install = lab.installation()
    (install.media / "config" / "model-overlays.json").write_text(json.dumps(MODELS))
    (install.media / "config" / "channeloutputs.json").write_text(json.dumps({"channelOutputs": OUTPUTS}))
    write_fseq_v1(install.media / "sequences" / "show.fseq", [FRAME] * 1200)
    d = lab.daemon(["-f"], install=install)
    d.wait_ready()
    d.wait_for_log("FBMatrix:  Determined range needed 0 - 6143")
    d.wait_for_log(f"FBMatrix:  Determined range needed {AUTO} - {AUTO + NAMED - 1}")
    d.wait_for_log(f"FBMatrix:  Determined range needed {AUTO + NAMED} - {CHANNELS - 1}")
    d.wait_for_log("Invalid Pixel Overlay Model: 'x'")

    made = get_json(d, "/overlays/model/" + quote("FB - fb0"))
    assert (made["Type"], made["Device"], made["PixelSize"], made["autoCreated"]) == ("FB", "fb0", 4, True)
    assert (made["width"], made["height"]) == (64, 32)
    # A text is no scaling: one screen pixel a pixel.
    small = get_json(d, "/overlays/model/" + quote("FB - fb1"))
    assert (small["Device"], small["PixelSize"], small["width"], small["height"]) == ("fb1", 1, 8, 4)

    d.send_command("StartSequence,show.fseq,0")
    # Upside down: the first channel row is the bottom picture row.
    rows = [list(FRAME[r * 192:(r + 1) * 192]) for r in range(32)]
    want = [value for row in reversed(rows) for value in row]
    harness.wait_for(lambda: model_data(d, "FB - fb0") == want, 30, interval=0.1, what="the frame on FB - fb0")
    harness.wait_for(lambda: model_data(d, "Wall") == list(FRAME[AUTO:AUTO + NAMED]), 30, interval=0.1,
                     what="the frame on the named model")
    assert model_data(d, "FB - fb1") == list(FRAME[AUTO + NAMED:])
    assert d.stop() == 0
