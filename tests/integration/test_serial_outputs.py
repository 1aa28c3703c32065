# Serial outputs in the daemon: each drives a pseudo-terminal this test opens
# (the daemon's mount namespace shares /dev/pts with the test), and the
# frames of a show arrive whole on the master side, in order. An open DMX
# dongle cannot clear RTS on a pty and is refused, leaving the others working.
import json
import os
import threading
import time

from nrptest.fseq import write_fseq_v1
from nrptest.harness import wait_for

FRAMES = 20
CHANNELS = 160


def value(frame, channel):
    """Channel `channel` (0-based) of frame number `frame` (1-based) of the show."""
    return (frame * 31 + channel * 7) % 256


def show_values(frame, first, count):
    return bytes(value(frame, c) for c in range(first, first + count))


class Pty:
    """A pseudo-terminal whose master side is read on a thread of its own."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.device = os.ttyname(self.slave)[len("/dev/"):]
        self.data = bytearray()
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while self.running:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                # No slave open yet, or the daemon closed it: try again shortly.
                time.sleep(0.01)
                continue
            with self.lock:
                self.data += chunk

    def received(self):
        with self.lock:
            return bytes(self.data)

    def close(self):
        self.running = False
        os.close(self.slave)
        os.close(self.master)
        self.thread.join(timeout=5)


def split_at(stream, header):
    """Frames that each begin with `header`; bytes before the first header are dropped."""
    frames = []
    at = stream.find(header)
    while at >= 0:
        nxt = stream.find(header, at + 1)
        frames.append(stream[at:nxt if nxt >= 0 else len(stream)])
        at = nxt
    return frames


def whole_frames(frames, length):
    """The frames without a last one shorter than `length`, which is still arriving."""
    return frames[:-1] if frames and len(frames[-1]) < length else frames


def dmx_pro_payloads(stream):
    """The payloads of whole "send DMX" messages, checking each one's framing."""
    payloads = []
    at = 0
    while at < len(stream):
        assert stream[at] == 0x7E and stream[at + 1] == 0x06, f"no message at byte {at}: {stream[at:at + 8].hex()}"
        length = stream[at + 2] | stream[at + 3] << 8
        end = at + 4 + length
        if end >= len(stream):
            break  # still arriving
        assert stream[end] == 0xE7, f"message at byte {at} does not end in E7"
        payloads.append(stream[at + 4:end])
        at = end + 1
    return payloads


def renard(values):
    return bytes(0x7C if v in (0x7D, 0x7E) else 0x80 if v == 0x7F else v for v in values)


def frames_in_order(frames, expected_of):
    """The show's frame numbers the frames carry (0 for dark), repeats counted once."""
    shown = []
    for frame in frames:
        number = next((f for f in range(0, FRAMES + 1) if frame == expected_of(f)), None)
        assert number is not None, f"a frame of no show frame: {frame[:16].hex()}..."
        if not shown or shown[-1] != number:
            shown.append(number)
    return shown


def test_daemon_drives_serial_controllers_on_ptys(lab):
    ptys = {name: Pty() for name in ("dmx", "pixelnet", "renard", "relay", "generic", "open")}
    try:
        install = lab.installation()
        outputs = [
            {"type": "DMX-Pro", "enabled": 1, "startChannel": 1, "channelCount": 4, "device": ptys["dmx"].device},
            {"type": "Pixelnet-Lynx", "enabled": 1, "startChannel": 5, "channelCount": 10,
             "device": ptys["pixelnet"].device},
            {"type": "USBRenard", "enabled": 1, "startChannel": 11, "channelCount": 120, "renardspeed": 115200,
             "device": ptys["renard"].device},
            {"type": "USBRelay", "subType": "Bit", "enabled": 1, "startChannel": 131, "channelCount": 8,
             "device": ptys["relay"].device},
            {"type": "GenericSerial", "enabled": 1, "startChannel": 141, "channelCount": 20, "header": "AB",
             "footer": "Z", "speed": 250000, "device": ptys["generic"].device},
            {"type": "DMX-Open", "enabled": 1, "startChannel": 1, "channelCount": 8, "device": ptys["open"].device},
        ]
        (install.media / "config" / "co-other.json").write_text(json.dumps({"channelOutputs": outputs}))
        frames = [show_values(f + 1, 0, CHANNELS) for f in range(FRAMES)]
        write_fseq_v1(install.media / "sequences" / "show.fseq", frames, step=50)

        d = lab.daemon(["-f", "--log-level", "debug:ChannelOut,Sequence"], install=install)
        d.wait_ready()
        messages = d.messages()
        open_path = "/dev/" + ptys["open"].device
        assert f"Error 25 resetting RTS on {open_path}: Inappropriate ioctl for device" in messages
        assert "5 Channel Outputs configured" in messages
        assert "Using custom baud rate of 250000" in messages

        d.send_command("StartSequence,show.fseq,0")
        d.wait_for_log("CloseSequenceFile() show.fseq", timeout=60)

        def pixel(f):
            return b"\xaa" + (show_values(f, 4, 10) if f else bytes(10)).replace(b"\xaa", b"\xab") + bytes(4086)

        def renard_frame(f):
            data = renard(show_values(f, 10, 120) if f else bytes(120))
            return b"\x7e\x80\x7d" + data[:100] + b"\x7d" + data[100:]

        def relay(f):
            values = show_values(f, 130, 8) if f else bytes(8)
            return bytes([sum(1 << i for i, v in enumerate(values) if v)])

        def generic(f):
            return b"AB" + (show_values(f, 140, 20) if f else bytes(20)) + b"Z"

        def dmx(f):
            return b"\x00" + (show_values(f, 0, 4) if f else bytes(4))

        # Each output's last frames may still be on their way, the big
        # Pixelnet frames the longest: every stream is read once it ends in
        # a whole dark frame, and a frame still arriving is left out.
        def frames_of(name):
            stream = ptys[name].received()
            if name == "dmx":
                return dmx_pro_payloads(stream)
            return whole_frames(split_at(stream, HEADERS[name]), len(EXPECTED[name](0)))

        EXPECTED = {"dmx": dmx, "pixelnet": pixel, "renard": renard_frame, "generic": generic}
        HEADERS = {"pixelnet": b"\xaa", "renard": b"\x7e", "generic": b"AB"}
        checks = {}
        for name, expected_of in EXPECTED.items():
            received = wait_for(lambda: (f := frames_of(name)) and f[-1] == expected_of(0) and f, 30,
                                what=f"the dark {name} frame after the show")
            checks[name] = (received, expected_of)
        streams = {name: p.received() for name, p in ptys.items()}
        for name, (received, expected_of) in checks.items():
            shown = frames_in_order(received, expected_of)
            # The show's frames in order, a frame or two dropped on a loaded machine.
            played = [f for f in shown if f]
            assert played == sorted(set(played)), (name, shown)
            assert len(played) >= FRAMES - 3, (name, shown)
        # Relay bytes carry one bit per channel: only their order is checked.
        assert relay(1) in streams["relay"] and relay(FRAMES) in streams["relay"]
        assert streams["open"] == b""

        # The DMX dongle keeps repeating the last frame while nothing plays.
        before = len(dmx_pro_payloads(ptys["dmx"].received()))
        wait_for(lambda: len(dmx_pro_payloads(ptys["dmx"].received())) >= before + 3, 10,
                 what="three repeats of the last DMX frame")
        assert d.stop() == 0
    finally:
        for p in ptys.values():
            p.close()
