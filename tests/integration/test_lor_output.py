# The LOR outputs in the daemon, each on a pseudo-terminal whose master side
# the test reads: a held scene gives one intensity command per lit channel and
# the same pixel packet every frame, in whole messages, with heartbeats.
import json
import os
import pty
import select
import time

from nrptest.fseq import write_fseq_v1

CHANNELS = 32
FRAMES = 20
HEARTBEAT = bytes([0x00, 0xFF, 0x81, 0x56, 0x00])
# Channels 1-32: 0 on channel 1 (never sent), then the values below; the
# enhanced unit reads 2 pixels from channel 1.
SCENE = bytes([0, 255, 128] + [200] * (CHANNELS - 3))


def intensity(value):
    percent = int(value * 100.0 / 255 + 0.5)
    return 0xF0 if percent == 0 else 0x01 if percent == 100 else (114 - percent) * 2


class Port:
    """A pseudo-terminal; outputs get "pts/N" as their device."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        os.set_blocking(self.master, False)
        self.device = os.ttyname(self.slave)[len("/dev/"):]

    def read_until_quiet(self, quiet=0.5):
        data = b""
        while select.select([self.master], [], [], quiet)[0]:
            try:
                chunk = os.read(self.master, 65536)
            except BlockingIOError:
                continue
            if not chunk:
                break
            data += chunk
        return data

    def close(self):
        os.close(self.master)
        os.close(self.slave)


def split(stream, message_length):
    """Heartbeats and messages of the given fixed length, all starting with 00."""
    heartbeats, messages = 0, []
    at = 0
    while at < len(stream):
        if stream[at:at + 5] == HEARTBEAT:
            heartbeats += 1
            at += 5
            continue
        message = stream[at:at + message_length]
        assert len(message) == message_length and message[0] == 0, f"no whole message at {at}: {stream[at:].hex()}"
        messages.append(message)
        at += message_length
    return heartbeats, messages


def test_the_daemon_drives_both_lor_outputs_on_serial_ports(lab):
    lor, enhanced = Port(), Port()
    install = lab.installation()
    outputs = [
        {"type": "LOR", "enabled": 1, "startChannel": 1, "channelCount": CHANNELS, "device": lor.device,
         "firstControllerId": 5},
        {"type": "LOREnhanced", "enabled": 1, "startChannel": 1, "channelCount": CHANNELS, "device": enhanced.device,
         "units": [{"unitId": 3, "numOfPixels": 2, "lorStartPixel": 1, "nrpStartAddr": 1}]},
    ]
    (install.media / "config" / "channeloutputs.json").write_text(json.dumps({"channelOutputs": outputs}))
    write_fseq_v1(install.media / "sequences" / "show.fseq", [SCENE] * FRAMES, step=50)
    d = lab.daemon(["-f", "--log-level", "debug:Sequence"], install=install, netns=lab.namespace())
    d.wait_ready()
    started = time.monotonic()
    d.send_command("StartSequence,show.fseq,0")
    d.wait_for_log("CloseSequenceFile() show.fseq", timeout=60)
    elapsed = time.monotonic() - started
    assert d.stop() == 0

    heartbeats, commands = split(lor.read_until_quiet(), 6)
    assert 1 <= heartbeats <= elapsed / 0.3 + 1
    # The scene's commands come first; blanking at the end may turn channels off again.
    scene = [bytes([0x00, 5 + c // 16, 0x03, intensity(SCENE[c]), 0x80 + c % 16, 0x00]) for c in range(1, CHANNELS)]
    assert commands[:len(scene)] == scene
    assert all(m[3] == 0xF0 for m in commands[len(scene):])

    heartbeats, packets = split(enhanced.read_until_quiet(), 11)
    assert heartbeats >= 1
    lit = bytes([0x00, 0x03, 0x8E, 0x06, 0x01]) + SCENE[1:6] + b"\x00"
    dark = bytes([0x00, 0x03, 0x8E, 0x06]) + bytes([1] * 6) + b"\x00"
    assert lit in packets and set(packets) <= {lit, dark}, packets
    lor.close()
    enhanced.close()
