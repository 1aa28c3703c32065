"""Reads the raw Ethernet frames a Linsn RV9 receiver card takes, as a
capture holds them: the two discovery broadcasts, then per picture a
frame-start packet and numbered data packets carrying the card image."""

from dataclasses import dataclass, field

FRAME_LENGTH = 1486
ETHER_TYPE = b"\xaa\x55"
CARD = bytes.fromhex("0000000000fe")
BROADCAST = b"\xff" * 6
DATA_START = 46
DATA_SIZE = 1440
# code: (width, height, data offset, d27)
FORMATS = {0xD2: (512, 256, 96, 0x0F), 0xC2: (1024, 512, 1632, 0x1F)}


@dataclass
class Frame:
    time: float
    data: bytes

    @property
    def destination(self):
        return self.data[0:6]

    @property
    def source(self):
        return self.data[6:12]

    @property
    def number(self):
        return int.from_bytes(self.data[14:16], "little")

    @property
    def is_start(self):
        """A frame-start packet (the discovery broadcasts are ones too)."""
        return self.number == 0 and self.data[22] == 0x96 and self.data[26] == 0x85

    @property
    def host(self):
        """The host address a frame-start packet carries in its header."""
        return self.data[39:45]

    @property
    def format_code(self):
        return self.data[45]


@dataclass
class Picture:
    start: Frame
    packets: list = field(default_factory=list)

    @property
    def image(self):
        return b"".join(p.data[DATA_START:] for p in self.packets)

    def pixel(self, column, row):
        """The RGB bytes at a card column and row, None past what was sent."""
        width, _, offset, _ = FORMATS[self.start.format_code]
        at = offset + 3 * (width * row + column)
        image = self.image
        return tuple(image[at:at + 3]) if at + 3 <= len(image) else None


def frames(capture):
    """Every captured frame of the card's type, in capture order. tshark
    knows no dissector for it, so the payload comes as plain data."""
    rows = capture.fields("frame.time_epoch", "eth.dst", "eth.src", "eth.type", "data.data",
                          display_filter="eth.type == 0xaa55")
    result = []
    for time, dst, src, _, payload in rows:
        raw = (bytes.fromhex(dst.replace(":", "")) + bytes.fromhex(src.replace(":", "")) + ETHER_TYPE +
               bytes.fromhex(payload.replace(":", "")))
        result.append(Frame(float(time), raw))
    return result


def pictures(frames):
    """The frames after each unicast frame-start packet, grouped by picture."""
    result = []
    for frame in frames:
        if frame.destination == CARD and frame.is_start:
            result.append(Picture(frame))
        elif result and frame.number != 0:
            result[-1].packets.append(frame)
    return result
