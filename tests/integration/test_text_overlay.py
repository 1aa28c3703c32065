# Text on an overlay model as a controller draws it: through the model's text
# route and the "Overlay Model Text" command, still text lands in the model's
# data in its colour, and moving text switches the model on, crosses it and
# switches it off again.
import json

from nrptest import harness
from test_http_api import command, request

WIDTH, HEIGHT = 48, 16
MODELS = {"models": [
    {"Name": "Sign", "Type": "Channel", "StartChannel": 1, "ChannelCount": WIDTH * HEIGHT * 3,
     "StringCount": HEIGHT, "StrandsPerString": 1, "Orientation": "horizontal", "StartCorner": "TL"},
]}
OK = (200, "text/plain", '{ "Status": "OK", "Message": ""}')


def pixels(d):
    values = json.loads(request(d, "GET", "/overlays/model/Sign/data")[2])["data"]
    return [tuple(values[i:i + 3]) for i in range(0, len(values), 3)]


def status(d):
    return json.loads(request(d, "GET", "/overlays/model/Sign")[2])


def lit_columns(d):
    return {i % WIDTH for i, p in enumerate(pixels(d)) if p != (0, 0, 0)}


def test_text_route_and_command_draw_on_the_model(lab):
    install = lab.installation()
    (install.media / "config" / "model-overlays.json").write_text(json.dumps(MODELS))
    d = lab.daemon(["-f", "--log-level", "debug:ChannelOut"], install=install)
    d.wait_ready()

    body = {"Message": "HI", "Color": "#00FF00", "Font": "", "FontSize": 12, "AntiAlias": False,
            "Position": "Center", "PixelsPerSecond": 10, "AutoEnable": False}
    assert request(d, "PUT", "/overlays/model/Sign/text", json.dumps(body)) == OK
    drawn = pixels(d)
    assert set(drawn) == {(0, 0, 0), (0, 255, 0)}
    columns = lit_columns(d)
    assert min(columns) > 10 and max(columns) < WIDTH - 10, columns
    assert status(d)["isActive"] == 0 and not status(d)["effectRunning"]

    # Moving, switched on by the command: it enters from the right, leaves on
    # the left and the model is switched off again.
    result = command(d, "Overlay Model Text", "Sign", "#0000FF", "", "12", "false", "Right to Left", "100",
                     "true", "HI")
    assert result == (200, "text/plain", "Model Effect Started")
    assert status(d)["isActive"] == 1 and status(d)["effectName"] == "Text"
    seen = []

    def entered():
        columns = lit_columns(d)
        if columns:
            seen.append(min(columns))
        return len(seen) > 1 and seen[-1] < seen[0]
    harness.wait_for(entered, 10, what="the text moving left")
    assert set(pixels(d)) <= {(0, 0, 0), (0, 0, 255)}
    harness.wait_for(lambda: status(d)["isActive"] == 0, 10, what="the model switched off")
    assert not status(d)["effectRunning"]
    assert set(pixels(d)) == {(0, 0, 0)}
    assert d.stop() == 0


def test_sizes_outside_the_published_range_are_refused_at_once(lab):
    install = lab.installation()
    (install.media / "config" / "model-overlays.json").write_text(json.dumps(MODELS))
    d = lab.daemon(["-f"], install=install)
    d.wait_ready()
    # Font size 10000 held the daemon for 20 s and took gigabytes.
    answer = command(d, "Overlay Model Effect", "Sign", "Enabled", "Text", "#FF0000", "", "10000", "false", "Center",
                     "10", "0", "HI")
    assert answer == (500, "text/plain", "Text: FontSize '10000' is not a whole number from 4 to 100")
    assert status(d)["isActive"] == 0 and set(pixels(d)) == {(0, 0, 0)}
    assert d.stop() == 0
