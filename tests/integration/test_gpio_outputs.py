# Pin and I2C chip outputs in the running daemon on a simulated BeagleBone
# (a scratch tree as the system root: header pins whose bank registers lie in
# a sparse /dev/mem, and an I2C adapter whose device file records every
# transaction): a show switches a GPIO pin, shifts a 74HC595 chain and sets an
# MCP23017's ports and a PCA9685's pulse widths, and the dark frame after it
# turns them off.
import json
import os
import struct

from nrptest import harness
from nrptest.fseq import write_fseq_v1

MEMORY_SIZE = 0x8F400000
BANK1 = 0x4804C000
BANK2 = 0x481AC000
CLEAR, SET = 0x190, 0x194
# P9-12 is GPIO 60 (bank 1 bit 28); P8-07, P8-08 and P8-09 are GPIO 66, 67
# and 69 (bank 2 bits 2, 3 and 5).
PINS = {"P9_12": 60, "P8_07": 66, "P8_08": 67, "P8_09": 69}
LATCH_BIT = 1 << 5
FRAMES = 10

# One simulated transaction: operation, read/write, command, size, address,
# length, speed, bits per word, then 4096 bytes of data.
RECORD = struct.Struct("<BBBBHHIB3x4096s")
SELECT, SMBUS = 1, 4


def make_board(tree):
    (tree / "proc" / "device-tree").mkdir(parents=True)
    (tree / "proc" / "device-tree" / "model").write_bytes(b"TI AM335x BeagleBone Black\0")
    for mux, gpio in PINS.items():
        state = tree / f"sys/devices/platform/ocp/ocp:{mux}_pinmux/state"
        state.parent.mkdir(parents=True)
        state.write_text("")
        (tree / f"sys/class/gpio/gpio{gpio}").mkdir(parents=True)
        (tree / f"sys/class/gpio/gpio{gpio}/direction").write_text("")
    (tree / "dev").mkdir()
    with open(tree / "dev" / "mem", "wb") as memory:
        memory.truncate(MEMORY_SIZE)
    # One bus for each chip: a record names the address selected last on its file.
    (tree / "dev" / "i2c-1").write_bytes(b"")
    (tree / "dev" / "i2c-2").write_bytes(b"")


def memory_word(tree, address):
    with open(tree / "dev" / "mem", "rb") as memory:
        memory.seek(address)
        return struct.unpack("<I", memory.read(4))[0]


def transactions(tree, bus):
    """(address, register, data) of every SMBus write on the bus, in order."""
    data = (tree / "dev" / bus).read_bytes()
    address, writes = 0, []
    for at in range(0, len(data) - RECORD.size + 1, RECORD.size):
        op, read, command, _, addr, length, _, _, payload = RECORD.unpack_from(data, at)
        if op == SELECT:
            address = addr
        elif op == SMBUS and not read:
            writes.append((address, command, payload[:length]))
    return writes


def pulse(port, width):
    return (0x40, 0x06 + 4 * port, bytes([0, 0, width & 0xFF, width >> 8]))


def widths(tree, port):
    """The PCA9685 port's pulse writes, in order."""
    return [w for w in transactions(tree, "i2c-2") if w[1] == 0x06 + 4 * port]


def test_a_show_drives_pins_shift_registers_and_i2c_chips(lab):
    install = lab.installation()
    tree = install.dir / "board"
    make_board(tree)
    servo = {"min": 1000, "max": 2000, "center": 1500, "zeroBehavior": 1}
    outputs = [
        {"type": "GPIO", "enabled": 1, "startChannel": 1, "channelCount": 1, "gpio": 60},
        {"type": "GPIO595", "enabled": 1, "startChannel": 2, "channelCount": 16, "clockPin": 66, "dataPin": 67,
         "latchPin": 69},
        {"type": "MCP23017", "enabled": 1, "startChannel": 18, "channelCount": 3, "deviceID": 32},
        {"type": "PCA9685", "enabled": 1, "startChannel": 21, "channelCount": 16, "deviceID": 64, "device": "i2c-2",
         "frequency": 50,
         "ports": [servo] * 16},
    ]
    (install.media / "config" / "co-other.json").write_text(json.dumps({"channelOutputs": outputs}))
    # Every frame the same: the pin on, MCP23017 outputs 0 and 2, servos centred.
    frame = bytes([255]) + bytes([1] * 16) + bytes([255, 0, 1]) + bytes([128] * 16)
    write_fseq_v1(install.media / "sequences" / "show.fseq", [frame] * FRAMES, step=50)

    d = lab.daemon(["-f", "--log-level", "debug:ChannelOut,Sequence"], install=install,
                   env={**os.environ, "NRP_SYSTEM_ROOT": str(tree)})
    d.wait_ready()
    assert "4 Channel Outputs configured" in d.messages()
    for mux, gpio in PINS.items():
        assert (tree / f"sys/devices/platform/ocp/ocp:{mux}_pinmux/state").read_text() == "gpio\n"
        assert (tree / f"sys/class/gpio/gpio{gpio}/direction").read_text() == "out\n"
    mcp_start = [(0x20, 0x0A, b"\x20"), (0x20, 0x00, b"\x00"), (0x20, 0x01, b"\x00")]
    assert transactions(tree, "i2c-1")[:3] == mcp_start
    # The GPIO pin starts off.
    assert memory_word(tree, BANK1 + CLEAR) == 1 << 28

    d.send_command("StartSequence,show.fseq,0")
    d.wait_for_log("CloseSequenceFile() show.fseq", timeout=60)
    # The dark frame after the show puts every servo back at its minimum.
    show_then_dark = [pulse(15, 1500), pulse(15, 1000)]
    harness.wait_for(lambda: widths(tree, 15)[-2:] == show_then_dark, 20, what="the dark frame")
    mcp = transactions(tree, "i2c-1")[3:]
    assert (0x20, 0x12, b"\x05") in mcp and (0x20, 0x13, b"\x00") in mcp
    assert mcp[-2:] == [(0x20, 0x12, b"\x00"), (0x20, 0x13, b"\x00")]
    # A servo is written only when its pulse changes: once centred for the
    # whole show, then back at the minimum (as it may have been before).
    for port in range(16):
        written = widths(tree, port)
        assert written[-2:] == [pulse(port, 1500), pulse(port, 1000)], port
        assert all(a != b for a, b in zip(written, written[1:])), port
    # The pin was switched on through the set register and off through the
    # clear register; the chain's latch rose last.
    assert memory_word(tree, BANK1 + SET) == 1 << 28
    assert memory_word(tree, BANK1 + CLEAR) == 1 << 28
    assert memory_word(tree, BANK2 + SET) == LATCH_BIT
    assert d.stop() == 0
