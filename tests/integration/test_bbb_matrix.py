# The daemon's BeagleBone panel output on a simulated board (a scratch tree as
# the system root, its /dev/mem a sparse file the daemon maps): the PRU build
# script at the installation root is a stand-in that records what it gets and
# leaves a small ELF image; the test reads the frames the daemon hands the
# PRU through the control block in the core's data RAM, as the PRU would.
import json
import os
import struct

from nrptest import harness
from nrptest.fseq import write_fseq_v1

MEMORY_SIZE = 0x8F400000
DATA_RAM = 0x4A300000
CONTROL = (0x4A322000, 0x4A324000)
INST_RAM = (0x4A334000, 0x4A338000)
DDR = 0x8F000000
DDR_SIZE = 0x100000
CODE_WORD = 0x13572468

# (pin, bank, line) for r1, g1, b1, r2, g2, b2 of output 1, and the control lines.
DATA_PINS = [("P8-03", 1, 6), ("P8-04", 1, 7), ("P8-05", 1, 2), ("P8-06", 1, 3), ("P8-25", 1, 0), ("P8-26", 1, 29)]
CONTROL_PINS = {"latch": ("P8-15", 1, 15), "oe": ("P8-16", 1, 14), "clock": ("P8-22", 1, 5),
                "sel0": ("P8-23", 1, 4), "sel1": ("P8-24", 1, 1), "sel2": ("P8-07", 2, 2), "sel3": ("P8-08", 2, 3)}
# One 32x16 panel, 8 row addresses, depth 8: 16 x 32 x 8 x 8 bytes.
FRAME_WORDS = 16 * 32 * 8 * 8 // 4
ROW_WORDS = 4 * 32


def pinmux(pin):
    return f"sys/devices/platform/ocp/ocp:{pin.replace('-', '_')}_pinmux/state"


def elf_image():
    header = bytearray(52)
    header[0:7] = b"\x7fELF\x01\x01\x01"
    struct.pack_into("<I", header, 0x1C, 52)
    struct.pack_into("<H", header, 0x2C, 1)
    program = struct.pack("<8I", 1, 52 + 32, 0, 0, 4, 4, 5, 0)
    return bytes(header) + program + struct.pack("<I", CODE_WORD)


def make_board(tree):
    (tree / "proc" / "device-tree").mkdir(parents=True)
    (tree / "proc" / "device-tree" / "model").write_bytes(b"TI AM335x BeagleBone Black\0")
    (tree / "sys" / "class" / "gpio").mkdir(parents=True)
    (tree / "sys" / "class" / "gpio" / "export").write_text("")
    for pin, bank, line in DATA_PINS + list(CONTROL_PINS.values()):
        (tree / pinmux(pin)).parent.mkdir(parents=True)
        (tree / pinmux(pin)).write_text("")
        direction = tree / "sys" / "class" / "gpio" / f"gpio{bank * 32 + line}" / "direction"
        direction.parent.mkdir(parents=True)
        direction.write_text("")
    maps = tree / "sys" / "class" / "uio" / "uio0" / "maps" / "map1"
    maps.mkdir(parents=True)
    (maps / "addr").write_text(f"0x{DDR:x}\n")
    (maps / "size").write_text(f"0x{DDR_SIZE:x}\n")
    (tree / "tmp").mkdir()
    (tree / "dev").mkdir()
    with open(tree / "dev" / "mem", "wb") as memory:
        memory.truncate(MEMORY_SIZE)


def write_layout(install):
    controls = {name: {"type": "gpio", "pin": pin} for name, (pin, _, _) in CONTROL_PINS.items()}
    layout = {"longName": "Test cape", "timing": 2, "pru": 0, "controls": {"gpio": 1, **controls},
              "outputs": [{"pins": dict(zip(("r1", "g1", "b1", "r2", "g2", "b2"), (p[0] for p in DATA_PINS)))}]}
    (install.media / "tmp" / "panels").mkdir(parents=True)
    (install.media / "tmp" / "panels" / "Hexaquill.json").write_text(json.dumps(layout))


def write_build_script(install, tree, work):
    """The stand-in records its arguments and the header and leaves the test's image."""
    image = work / "image.elf"
    image.write_bytes(elf_image())
    image.chmod(0o644)
    script = install.root / "src" / "pru" / "compileMatrix.sh"
    script.parent.mkdir(parents=True)
    lines = [f"printf '%s\\n' \"$@\" > '{work / 'argv'}'",
             f"cp '{tree / 'tmp' / 'PanelPinConfiguration.hp'}' '{work / 'header'}'"]
    for name in ("TarvelMatrix.out", "TarvelMatrixPRUCpy.out"):
        lines.append(f"install -m 0644 '{image}' '{tree / 'tmp' / name}'")
    script.write_text("\n".join(lines) + "\n")


def memory_words(tree, address, count):
    with open(tree / "dev" / "mem", "rb") as memory:
        memory.seek(address)
        return struct.unpack(f"<{count}I", memory.read(4 * count))


def expected_frame(red):
    """Every pixel red at `red` with gamma 1: r1 and r2 of bank 1 set in each plane holding a bit of it."""
    order = (7, 3, 5, 1, 2, 6, 4, 0)
    frame = [0] * FRAME_WORDS
    lit = (1 << 6) | (1 << 3)
    for n, bit in enumerate(order):
        if red >> bit & 1:
            for row in range(8):
                for column in range(32):
                    frame[n * 8 * ROW_WORDS + row * ROW_WORDS + 4 * column + 1] = lit
    return tuple(frame)


def test_the_daemon_builds_loads_and_feeds_the_panel_program_and_stops_it(lab):
    install = lab.installation()
    tree = install.dir / "board"
    # Beside the board: the daemon has a /tmp of its own.
    work = install.dir / "build"
    work.mkdir()
    make_board(tree)
    write_layout(install)
    write_build_script(install, tree, work)
    (install.media / "config" / "channeloutputs.json").write_text(json.dumps({"channelOutputs": [{
        "type": "LEDPanelMatrix", "subType": "BBBMatrix", "enabled": 1, "startChannel": 1, "channelCount": 1536,
        "panelWidth": 32, "panelHeight": 16, "gamma": "1",
        "panels": [{"outputNumber": 0, "panelNumber": 0, "xOffset": 0, "yOffset": 0, "orientation": "N"}]}]}))
    red = 0xA5
    frame = bytes([red, 0, 0] * 512)
    write_fseq_v1(install.media / "sequences" / "red.fseq", [frame] * 400, step=25)

    d = lab.daemon(["-f"], install=install, env={**os.environ, "NRP_SYSTEM_ROOT": str(tree)})
    d.wait_ready()
    harness.wait_for(lambda: memory_words(tree, DATA_RAM + 4, 1) == (1,), 30, what="the panel program started")
    # The build got the options and the header; both cores run its image.
    argv = (work / "argv").read_text().split("\n")
    assert argv[:6] == ["-DRUNNING_ON_PRU0", "-DRUNNING_ON_PRU=0", "-DOUTPUTS=1", "-DROWS=8", "-DBITS=8",
                        "-DROW_LEN=32"], argv
    assert argv[-2:] == ["-DOUTPUTBYDEPTH", ""], argv
    assert "#define r11_pin  6\n" in (work / "header").read_text()
    for core in (0, 1):
        assert memory_words(tree, INST_RAM[core], 1) == (CODE_WORD,)
        assert memory_words(tree, CONTROL[core], 1) == (2,)
    address, command = memory_words(tree, DATA_RAM, 2)
    assert command == 1 and (address - DDR) % (FRAME_WORDS * 4 + 8192) == 0 and address < DDR + DDR_SIZE

    d.send_command("StartSequence,red.fseq,0")
    want = expected_frame(red)

    def shown():
        address, command = memory_words(tree, DATA_RAM, 2)
        return command == 1 and memory_words(tree, address, FRAME_WORDS) == want
    harness.wait_for(shown, 30, what="the red frame handed to the PRU")

    assert d.stop() == 0
    # Stopped: the PRU is told, both cores halt and the pins go back.
    assert memory_words(tree, DATA_RAM + 4, 1) == (0xFF,)
    for core in (0, 1):
        assert memory_words(tree, CONTROL[core], 1) == (1,)
    for pin, _, _ in DATA_PINS + list(CONTROL_PINS.values()):
        assert (tree / pinmux(pin)).read_text() == "default\n", pin
