# The daemon's ColorLight panel outputs, checked where the receiver cards see
# them: each output drives a card on its own veth cable ("eth1", "eth2", ...
# in the daemon's namespace), tshark records what reaches the card's end, and
# our decoder puts each picture back together. The sequence paints every
# matrix pixel with its coordinates and the frame number, so each card pixel
# shows which matrix pixel, and which frame, it came from.
import json

import pytest

from nrptest import harness
from nrptest.fseq import write_fseq_v1
from nrptest.panelcards import Panel, colorlight_pictures, gamma_table, native_pixel, read_pcapng
from test_http_api import request

CARD_FILTER = "ether src 22:22:33:44:55:66"
SLOW_WARNING = "Repeated frames taking more than 20ms to send to ColorLight"
FRAMES = 12
STRAIGHT = gamma_table(1.0)


class Wall:
    """One output's configuration and the card rows it should produce."""

    def __init__(self, start, panel_width, panel_height, panels, hung, legacy=False, gamma=1.0, extra=None):
        self.start = start  # 0-based
        self.width, self.height = panel_width, panel_height
        self.hung = hung
        self.legacy = legacy
        self.gamma = gamma_table(gamma)
        self.outputs = max(p.output for p in hung) + 1
        self.chain = max(p.chain for p in hung) + 1
        self.matrix_width = max(p.x + (panel_height if p.orientation in "LR" else panel_width) for p in hung)
        self.matrix_height = max(p.y + (panel_width if p.orientation in "LR" else panel_height) for p in hung)
        self.config = {"type": "LEDPanelMatrix", "subType": "ColorLight5a75", "enabled": 1,
                       "startChannel": start + 1, "channelCount": self.channels,
                       "panelWidth": panel_width, "panelHeight": panel_height, "panels": panels, **(extra or {})}
        if not legacy:
            self.config["cfgVersion"] = 2
        if gamma != 1.0:
            self.config["gamma"] = str(gamma)

    @property
    def channels(self):
        return self.matrix_width * self.matrix_height * 3

    def paint(self, frame, number):
        """Matrix pixel (x, y) of frame `number`: x's low bits, y with x's high
        bits, and a value for the frame that survives a gamma curve."""
        for y in range(self.matrix_height):
            for x in range(self.matrix_width):
                at = self.start + 3 * (y * self.matrix_width + x)
                frame[at:at + 3] = bytes([x & 0xFF, y | (x >> 8) << 6, 40 + 16 * number])

    def composite(self, channels):
        """The channels the panels read; sub-matrices are added by subclasses."""
        return channels

    def rows(self, channels):
        """The card's rows for one frame of channel data."""
        channels = self.composite(channels)
        rows = {}
        for row in range(self.outputs * self.height):
            output, r = divmod(row, self.height)
            data = bytearray(self.width * self.chain * 3)
            for slot in range(self.chain):
                chain = slot if self.legacy else self.chain - 1 - slot
                panel = next((p for p in self.hung if (p.output, p.chain) == (output, chain)), None)
                if panel is None:
                    continue  # nothing is ever written to an empty slot
                for c in range(self.width):
                    at = 3 * (slot * self.width + c)
                    data[at:at + 3] = native_pixel(channels, self.start, self.matrix_width, panel, self.width,
                                                   self.height, c, r, self.gamma)
            rows[row] = bytes(data)
        return rows


def panel_entries(panels):
    """Configuration entries for (output, chain, orientation, x, y[, colour order])."""
    entries = []
    for output, chain, orientation, x, y, *order in panels:
        entry = {"outputNumber": output, "panelNumber": chain, "orientation": orientation, "xOffset": x,
                 "yOffset": y}
        if order:
            entry["colorOrder"] = order[0]
        entries.append(entry)
    return entries


def card_cable(lab, count):
    """The daemon's namespace with eth1..eth<count>, each cabled to card<n>
    in the cards' namespace; IPv6 off at both ends, so only the daemon's
    frames cross."""
    daemon_ns, cards = lab.namespace(), lab.namespace()
    for ns in (daemon_ns, cards):
        ns.run(["sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"])
    for n in range(1, count + 1):
        daemon_ns.ip("link", "add", f"eth{n}", "type", "veth", "peer", "name", f"card{n}", "netns", cards.name)
        daemon_ns.ip("link", "set", f"eth{n}", "up")
        cards.ip("link", "set", f"card{n}", "up")
    return daemon_ns, cards


def write_outputs(install, configs):
    (install.media / "config" / "channeloutputs.json").write_text(json.dumps({"channelOutputs": configs}))


def complete(pictures, rows):
    """The pictures that hold every row (the last may be cut by the capture's end)."""
    return [p for p in pictures if len(p.rows) == rows]


def frames_shown(pictures, wall, sequence):
    """The frame number each picture shows (-1 for the blanking), checking
    that every picture shows exactly one frame of the sequence."""
    expected = [(-1, wall.rows(bytes(len(sequence[0]))))] + [(n, wall.rows(f)) for n, f in enumerate(sequence)]
    shown = []
    for number, picture in enumerate(pictures):
        rows = {row: bytes(data) for row, data in picture.rows.items()}
        match = [n for n, want in expected if want == rows]
        if not match:
            # Name the first card pixel the nearest frame does not explain.
            near, want = min(expected, key=lambda e: sum(rows.get(r) != data for r, data in e[1].items()))
            row = next(r for r in sorted(want) if rows.get(r) != want[r])
            got = rows.get(row, b"")
            pixel = next(i for i in range(0, len(want[row]), 3) if got[i:i + 3] != want[row][i:i + 3])
            pytest.fail(f"picture {number} shows no frame: row {row} pixel {pixel // 3} is "
                        f"{got[pixel:pixel + 3].hex()}, frame {near} has {want[row][pixel:pixel + 3].hex()}")
        shown.append(match[0])
    return shown


def played_in_order(shown):
    played = [n for i, n in enumerate(shown) if n >= 0 and (i == 0 or shown[i - 1] != n)]
    # A loaded machine may drop a frame rather than stall the output.
    assert played == sorted(set(played)) and len(played) >= FRAMES - 2, shown


class SubMatrixWall(Wall):
    """A wall with one 4×2 sub-matrix at (10, 20) whose data is at SUB_DATA
    and that shows only while its enable channel (right after the matrix) is set."""
    SUB_DATA = 50000

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw, extra={"subMatrices": [
            {"enabled": 0, "startChannel": self.SUB_DATA + 1, "width": 4, "height": 2, "xOffset": 10,
             "yOffset": 20}]})

    @property
    def enable_channel(self):
        return self.start + self.channels

    def paint(self, frame, number):
        super().paint(frame, number)
        for j in range(8):
            frame[self.SUB_DATA + 3 * j:self.SUB_DATA + 3 * j + 3] = bytes([0xE0 + j, 0xF0, 40 + 16 * number])
        frame[self.enable_channel] = number % 2

    def composite(self, channels):
        if not channels[self.enable_channel]:
            return channels
        channels = bytearray(channels)
        for j in range(2):
            at = self.start + 3 * ((20 + j) * self.matrix_width + 10)
            channels[at:at + 12] = channels[self.SUB_DATA + 12 * j:self.SUB_DATA + 12 * j + 12]
        return bytes(channels)


def test_each_card_shows_every_frame_as_its_panels_hang(lab, tmp_path):
    # eth1: two 64x32 panels on one output, through a gamma curve.
    pair = Wall(0, 64, 32, panel_entries([(0, 0, "N", 0, 0), (0, 1, "N", 64, 0)]),
                [Panel(0, 0, "N", 0, 0), Panel(0, 1, "N", 64, 0)], gamma=2.2)
    # eth2: six 128-wide panels in one chain: rows longer than one frame.
    six = Wall(13000, 128, 8, panel_entries([(0, c, "N", 128 * c, 0) for c in range(6)]),
               [Panel(0, c, "N", 128 * c, 0) for c in range(6)])
    # eth3: an old layout (no "cfgVersion": chains counted from the card, each
    # panel turned half round) with turned panels on two outputs, colour
    # orders of their own, and a sub-matrix.
    side = SubMatrixWall(32000, 32, 16,
                         panel_entries([(0, 0, "N", 0, 0), (0, 1, "L", 32, 0, "GRB"), (0, 2, "U", 48, 0),
                                        (1, 0, "R", 0, 16, "BGR")]),
                         [Panel(0, 0, "U", 0, 0, "RBG"), Panel(0, 1, "R", 32, 0, "GRB"),
                          Panel(0, 2, "N", 48, 0, "RBG"), Panel(1, 0, "L", 0, 16, "BGR")], legacy=True)
    side.config.update(colorOrder="RBG", description="Side wall", interface="eth3")
    six.config["interface"] = "eth2"
    walls = [pair, six, side]

    daemon_ns, cards = card_cable(lab, 3)
    install = lab.installation()
    write_outputs(install, [w.config for w in walls])
    sequence = []
    for number in range(FRAMES):
        frame = bytearray(SubMatrixWall.SUB_DATA + 24)
        for wall in walls:
            wall.paint(frame, number)
        sequence.append(bytes(frame))
    write_fseq_v1(install.media / "sequences" / "walls.fseq", sequence, step=50)

    captures = [lab.capture(cards, tmp_path, f"card{n}", CARD_FILTER) for n in (1, 2, 3)]
    d = lab.daemon(["-f", "--log-level", "debug"], install=install, netns=daemon_ns)
    d.wait_ready()
    since = len(d.log_text().splitlines())
    d.send_command("StartSequence,walls.fseq,0")
    d.wait_for_log("CloseSequenceFile() walls.fseq", timeout=60, since=since)
    d.wait_for_log("RunChannelOutputThread() completed", timeout=30, since=since)

    # Each output adds an overlay model of its wall; names do not clash.
    status, _, text = request(d, "GET", "/models")
    assert status == 200, text
    models = {m["Name"]: m for m in json.loads(text)}
    for name, wall in (("LED Panels", pair), ("LED Panels-1", six), ("Side wall", side)):
        assert models[name]["StartChannel"] == wall.start + 1, models[name]
        assert models[name]["ChannelCount"] == wall.channels, models[name]
    assert d.stop() == 0
    for capture in captures:
        capture.stop()

    pictures = [colorlight_pictures(read_pcapng(c.file)) for c in captures]
    # 34 frames a picture: the two fixed ones and 32 rows of 128 pixels.
    whole = complete(pictures[0], 32)
    assert whole and all(p.frame_sizes == [112, 77] + [405] * 32 for p in whole)
    played_in_order(frames_shown(whole, pair, sequence))
    # 768-pixel rows: slices of 497 and 271 pixels.
    whole = complete(pictures[1], 8)
    assert whole and all(p.slices == [s for r in range(8) for s in ((r, 0, 497), (r, 497, 271))] for p in whole)
    played_in_order(frames_shown(whole, six, sequence))
    whole = complete(pictures[2], 32)
    assert whole and all(p.frame_sizes == [112, 77] + [21 + 3 * 96] * 32 for p in whole)
    played_in_order(frames_shown(whole, side, sequence))


@pytest.fixture
def tester(lab, tmp_path):
    """A daemon whose ColorLight output on eth1 drives two 32x16 panels, and
    whose second output names an interface that does not exist."""
    daemon_ns, cards = card_cable(lab, 1)
    install = lab.installation()
    wall = Wall(0, 32, 16, panel_entries([(0, 0, "N", 0, 0), (0, 1, "N", 32, 0)]),
                [Panel(0, 0, "N", 0, 0), Panel(0, 1, "N", 32, 0)])
    missing = Wall(10000, 32, 16, panel_entries([(0, 0, "N", 0, 0)]), [Panel(0, 0, "N", 0, 0)],
                   extra={"interface": "eth9"})
    write_outputs(install, [wall.config, missing.config])
    capture = lab.capture(cards, tmp_path, "card1", CARD_FILTER)
    d = lab.daemon(["-f", "--log-level", "debug:ChannelOut"], install=install, netns=daemon_ns)
    d.wait_ready()
    yield daemon_ns, capture, d
    assert d.stop() == 0


def native_art(picture, slot, width, height):
    """A card slot's panel as letters ('.' black, R G B, Y C M, W; '?' other)."""
    art = []
    for r in range(height):
        line = ""
        for c in range(width):
            at = 3 * (slot * width + c)
            rgb = picture.rows[r][at:at + 3]
            if any(v not in (0, 255) for v in rgb):
                line += "?"
            else:
                line += ".BGCRMYW"[(rgb[0] > 0) << 2 | (rgb[1] > 0) << 1 | (rgb[2] > 0)]
        art.append(line)
    return art


# Cycle 0 of the test pattern on the first panel of output 1, numbered 1
# (output) at column 17 and 1 (place along the chain) at column 24.
FIRST_PANEL_CYCLE_0 = [
    "WWBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB",
    "G.YY.............W......W......R",
    "G...YY...........W......W......R",
    "G.....YY.........W......W......R",
    "G.......YY.......W......W......R",
    "G.........YY.....W......W......R",
    "G...........YYWWWW.............R",
    "G.............WWWW.............R",
    "G.............WWWW.............R",
    "G...........CCWWWW.............R",
    "G.........CC...................R",
    "G.......CC.....................R",
    "G.....CC.......................R",
    "G...CC.........................R",
    "G.CC...........................R",
    "CCBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB",
]


def test_channel_tester_draws_each_panels_pattern_and_a_down_interface_drops_pictures(tester):
    daemon_ns, capture, d = tester
    # The output on the missing interface fails; the other one runs on.
    assert "Error getting index of eth9 interface: No such device" in d.messages()

    test = {"enabled": 1, "mode": "Outputs", "outputs": "ColorLight Panels", "type": 1, "cycleMS": 300}
    status, _, text = request(d, "POST", "/nrpd/testing", json.dumps(test))
    assert status == 200, text

    def patterns():
        whole = complete(colorlight_pictures(read_pcapng(capture.file)), 16)
        # The top row's colour steps blue, green, red with the cycle.
        return {native_art(p, 1, 32, 16)[0][10] for p in whole} >= {"B", "G", "R"} and whole
    whole = harness.wait_for(patterns, 30, interval=0.2, what="three cycles of the test pattern")
    first = [native_art(p, 1, 32, 16) for p in whole]
    assert FIRST_PANEL_CYCLE_0 in first
    # The second panel (card slot 0) is numbered 2 along the chain.
    second = next(native_art(p, 0, 32, 16) for p in whole if native_art(p, 0, 32, 16)[0][10] == "B")
    assert [line[24:27] for line in second[1:6]] == ["WWW", "..W", "WWW", "W..", "WWW"], second

    # With eth1 down each picture is retried for 22 ms, then dropped with a
    # warning; after more than three in a row the status shows it.
    since = len(d.log_text().splitlines())
    daemon_ns.ip("link", "set", "eth1", "down")
    line = d.wait_for_log("sendmmsg() failed for ColorLight output", timeout=20, since=since)
    assert "output count: 0/18" in line and "Network is down" in line, line
    elapsed = int(line.split("time: ")[1].split("ms")[0])
    assert elapsed >= 22, line
    d.wait_for_log(SLOW_WARNING, timeout=20, since=since)
    status, _, text = request(d, "GET", "/nrpd/status")
    assert SLOW_WARNING in json.loads(text).get("warnings", [])
    assert d.running()
