# LED-panel receiver cards as they see the daemon: the raw Ethernet frames of
# a capture file read back, and each card's pictures decoded from them. No
# dissector knows these cards, so the bytes are read here.
import struct
from dataclasses import dataclass, field


def read_pcapng(path):
    """The bytes of every packet in a pcapng capture file, in capture order."""
    data = path.read_bytes()
    frames = []
    at = 0
    order = "<"
    while at + 12 <= len(data):
        block_type = struct.unpack_from(order + "I", data, at)[0]
        if block_type == 0x0A0D0D0A:
            magic = data[at + 8:at + 12]
            order = "<" if magic == b"\x4d\x3c\x2b\x1a" else ">"
        length = struct.unpack_from(order + "I", data, at + 4)[0]
        if length < 12 or at + length > len(data):
            break  # a block tshark was still writing
        if block_type == 6:  # enhanced packet
            captured = struct.unpack_from(order + "I", data, at + 20)[0]
            frames.append(data[at + 28:at + 28 + captured])
        elif block_type == 3:  # simple packet
            size = struct.unpack_from(order + "I", data, at + 8)[0]
            frames.append(data[at + 12:at + 12 + min(size, length - 16)])
        at += length
    return frames


# ---------------------------------------------------------------- panel walls

ORDER_POSITIONS = {"RGB": (0, 1, 2), "RBG": (0, 2, 1), "GRB": (1, 0, 2), "GBR": (1, 2, 0), "BRG": (2, 0, 1),
                   "BGR": (2, 1, 0)}


@dataclass
class Panel:
    """A panel as it really hangs on the wall (after any turning an output
    does to old layouts)."""
    output: int
    chain: int
    orientation: str
    x: int
    y: int
    order: str = "RGB"


def on_matrix(panel, width, height, c, r):
    """Matrix (column, row) of native pixel (c, r) of a width×height panel."""
    if panel.orientation == "U":
        return panel.x + width - 1 - c, panel.y + height - 1 - r
    if panel.orientation == "L":
        return panel.x + r, panel.y + width - 1 - c
    if panel.orientation == "R":
        return panel.x + height - 1 - r, panel.y + c
    return panel.x + c, panel.y + r


def gamma_table(gamma):
    if not 0.01 <= gamma <= 50:
        gamma = 1.0
    return bytes(min(255, max(0, int(255 * (v / 255) ** gamma + 0.5))) for v in range(256))


def native_pixel(channels, start, matrix_width, panel, width, height, c, r, gamma):
    """The three bytes native pixel (c, r) of `panel` gets from the matrix
    channels that begin at `start`, in the panel's colour order through the
    gamma table."""
    col, row = on_matrix(panel, width, height, c, r)
    first = start + 3 * (row * matrix_width + col)
    return bytes(gamma[channels[first + k]] for k in ORDER_POSITIONS[panel.order])


# ---------------------------------------------------------------- ColorLight

COLORLIGHT_CARD = bytes.fromhex("112233445566")
COLORLIGHT_HOST = bytes.fromhex("222233445566")


@dataclass
class ColorLightPicture:
    """One picture: its rows put together from their slices."""
    rows: dict = field(default_factory=dict)
    # (row, first pixel, pixels) of each row frame, in arrival order.
    slices: list = field(default_factory=list)
    frame_sizes: list = field(default_factory=list)


def colorlight_pictures(frames):
    """The ColorLight output's frames (source 22:22:33:44:55:66) cut into
    pictures at each 0x0101 frame. Each picture must start with the 112-byte
    0x0101 frame and the 77-byte 0x0AFF frame (FF FF FF at 14-16), followed by
    row frames whose slices line up. The last picture may be cut short by
    the end of the capture."""
    ours = [f for f in frames if f[6:12] == COLORLIGHT_HOST]
    pictures = []
    current = None
    for number, frame in enumerate(ours):
        assert frame[0:6] == COLORLIGHT_CARD, (number, frame[:14].hex())
        kind = frame[12:14]
        if kind == b"\x01\x01":
            assert len(frame) == 112 and not any(frame[14:]), (number, len(frame))
            current = ColorLightPicture(frame_sizes=[len(frame)])
            pictures.append(current)
            continue
        assert current is not None, f"frame {number} ({kind.hex()}) before any picture start"
        current.frame_sizes.append(len(frame))
        if kind == b"\x0a\xff":
            assert len(current.frame_sizes) == 2, f"0x0AFF frame {number} is not second"
            assert len(frame) == 77 and frame[14:17] == b"\xff\xff\xff" and not any(frame[17:]), \
                (number, frame.hex())
            continue
        assert frame[12] == 0x55 and len(current.frame_sizes) > 2, (number, frame[:21].hex())
        row = frame[13] << 8 | frame[14]
        offset, pixels = struct.unpack_from(">HH", frame, 15)
        assert frame[19:21] == b"\x08\x80", (number, frame[:21].hex())
        assert len(frame) == 21 + 3 * pixels, (number, len(frame), pixels)
        current.slices.append((row, offset, pixels))
        rowbytes = current.rows.setdefault(row, bytearray())
        assert len(rowbytes) == 3 * offset, f"row {row}: slice at {offset} after {len(rowbytes) // 3} pixels"
        rowbytes.extend(frame[21:])
    return pictures
