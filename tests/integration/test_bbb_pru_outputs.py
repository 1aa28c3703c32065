# The BeagleBone PRU outputs in the running daemon, on a simulated board (a
# scratch tree as the system root, its /dev/mem a sparse file the daemon
# maps): at start each output runs its build script from the installation
# root (a stub that records what it got and leaves a test-made program
# image), loads the image into its core, and then hands every frame of a
# show to a fake PRU program that this test runs on the same file; at
# shutdown the programs are asked to exit and the cores halted.
import json
import mmap
import os
import struct
import threading
import time

from nrptest import harness
from nrptest.fseq import write_fseq_v1

MEMORY_SIZE = 0x8F400000
DATA_RAM = 0x4A300000  # core 0's; core 1's follows 0x2000 later
CONTROL = (0x4A322000, 0x4A324000)
INST_RAM = (0x4A334000, 0x4A338000)
DDR = 0x8F000000
DDR_SIZE = 0x400000
CODE = 0x2EFF8080
FRAMES = 12
CHANNELS = 1024
# Header pins of the layouts and their kernel GPIO numbers (bank 1).
PINS = {"P8-11": 45, "P8-12": 44}


def value(frame, channel):
    return (frame * 29 + channel * 11 + 1) % 256


def program_image():
    """A 32-bit ELF image with one executable word at address 0."""
    header = bytearray(52)
    header[0:7] = b"\x7fELF\x01\x01\x01"
    struct.pack_into("<I", header, 0x1C, 52)
    struct.pack_into("<H", header, 0x2C, 1)
    segment = struct.pack("<IIIIIIII", 1, 84, 0, 0, 4, 4, 5, 0)
    return bytes(header) + segment + struct.pack("<I", CODE)


def make_board(tree):
    (tree / "proc" / "device-tree").mkdir(parents=True)
    (tree / "proc" / "device-tree" / "model").write_bytes(b"TI AM335x BeagleBone Black\0")
    maps = tree / "sys" / "class" / "uio" / "uio0" / "maps" / "map1"
    maps.mkdir(parents=True)
    (maps / "addr").write_text("0x8f000000\n")
    (maps / "size").write_text("0x400000\n")
    (tree / "sys" / "bus" / "i2c" / "devices" / "i2c-2").mkdir(parents=True)
    (tree / "sys" / "bus" / "i2c" / "devices" / "i2c-2" / "new_device").write_text("")
    for name, gpio in PINS.items():
        mux = tree / "sys" / "devices" / "platform" / "ocp" / f"ocp:{name.replace('-', '_')}_pinmux" / "state"
        mux.parent.mkdir(parents=True)
        mux.write_text("default\n")
        (tree / "sys" / "class" / "gpio" / f"gpio{gpio}").mkdir(parents=True)
        (tree / "sys" / "class" / "gpio" / f"gpio{gpio}" / "direction").write_text("in\n")
    (tree / "dev").mkdir()
    with open(tree / "dev" / "mem", "wb") as memory:
        memory.truncate(MEMORY_SIZE)


def write_stub(script, record, image_source, image):
    """A build script that records its arguments and headers and leaves the image."""
    script.parent.mkdir(parents=True, exist_ok=True)
    record.mkdir(parents=True)
    script.write_text(f"printf '%s\\n' \"$0\" \"$@\" > '{record}/argv'\n"
                      f"for f in /tmp/*.hp; do cp \"$f\" '{record}/'; done\n"
                      f"cp '{image_source}' '{image}' && chmod 644 '{image}'\n")


class FakePrograms:
    """Both cores' programs: each frame taken (command 1) is recorded with the
    bytes at its address and the command cleared; an exit request (255) is
    answered with 0xFFFF in the status word."""

    def __init__(self, memory_path, frame_bytes):
        self.fd = os.open(memory_path, os.O_RDWR)
        self.ram = mmap.mmap(self.fd, 0x4000, offset=DATA_RAM)
        self.ddr = mmap.mmap(self.fd, DDR_SIZE, offset=DDR)
        self.frame_bytes = frame_bytes
        self.frames = {0: [], 1: []}
        self.exited = set()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def word(self, core, index):
        return struct.unpack_from("<I", self.ram, core * 0x2000 + 4 * index)[0]

    def set_word(self, core, index, value):
        struct.pack_into("<I", self.ram, core * 0x2000 + 4 * index, value)

    def _run(self):
        while self.running:
            for core in (0, 1):
                command = self.word(core, 1)
                if command == 1:
                    address = self.word(core, 0) - DDR
                    if 0 <= address <= DDR_SIZE - self.frame_bytes[core]:
                        self.frames[core].append(bytes(self.ddr[address:address + self.frame_bytes[core]]))
                    self.set_word(core, 1, 0)
                elif command == 255:
                    self.set_word(core, 2, 0xFFFF)
                    self.exited.add(core)
            time.sleep(0.0005)

    def stop(self):
        self.running = False
        self.thread.join(timeout=10)
        self.ram.close()
        self.ddr.close()
        os.close(self.fd)


def memory_word(tree, address):
    with open(tree / "dev" / "mem", "rb") as memory:
        memory.seek(address)
        return struct.unpack("<I", memory.read(4))[0]


def string_frame(frame):
    """Two RGB strings of 2 pixels from channels 0 and 6, interleaved over 4 slots."""
    data = bytearray(24)
    for k in range(6):
        data[k * 4] = value(frame, k)
        data[k * 4 + 1] = value(frame, 6 + k)
    return bytes(data)


def serial_frame(frame):
    """DMX on slot 0 from channel 512: start code, then 512 channels, interleaved over 8 slots."""
    data = bytearray(8 * 513)
    for k in range(512):
        data[(1 + k) * 8] = value(frame, 512 + k)
    return bytes(data)


def test_pru_outputs_build_load_and_feed_their_programs_and_stop_them(lab):
    install = lab.installation()
    tree = install.dir / "board"
    make_board(tree)
    source = install.dir / "program.out"
    source.write_bytes(program_image())
    source.chmod(0o644)
    records = install.dir / "records"
    write_stub(install.root / "src" / "non-gpl" / "BBB48String" / "compileWS2811x.sh", records / "strings", source,
               "/tmp/TarvelWS281x.out")
    write_stub(install.root / "src" / "pru" / "compileSerial.sh", records / "serial", source, "/tmp/TarvelSerial.out")
    layouts = install.root / "capes" / "bbb" / "strings"
    layouts.mkdir(parents=True)
    (layouts / "T4.json").write_text(json.dumps({"outputs": [{"pin": "P8-11"}, {"pin": "P8-12"}]}))
    (install.media / "tmp" / "strings").mkdir(parents=True)
    (install.media / "tmp" / "strings" / "Ser.json").write_text(json.dumps({"serial": [{"pin": "P8-12"}]}))
    # The cape detection asks the I2C bus through this program: the machine's is never probed.
    bin_dir = install.dir / "bin"
    bin_dir.mkdir()
    (bin_dir / "i2cdetect").write_text("#!/bin/sh\nexit 0\n")
    (bin_dir / "i2cdetect").chmod(0o755)

    def string_port(number, start):
        return {"portNumber": number, "virtualStrings": [
            {"pixelCount": 2, "startChannel": start, "colorOrder": "RGB", "brightness": 100, "gamma": "1.0"}]}

    (install.media / "config" / "co-bbbStrings.json").write_text(json.dumps({"channelOutputs": [
        {"type": "BBB48String", "enabled": 1, "subType": "T4", "startChannel": 1, "channelCount": 12,
         "outputs": [string_port(0, 0), string_port(1, 6)]}]}))
    (install.media / "config" / "co-other.json").write_text(json.dumps({"channelOutputs": [
        {"type": "BBBSerial", "enabled": 1, "subType": "DMX", "device": "Ser", "startChannel": 513,
         "channelCount": 512, "outputs": [{"outputNumber": 0, "startChannel": 513, "channelCount": 512}]}]}))
    frames = [bytes(value(f + 1, c) for c in range(CHANNELS)) for f in range(FRAMES)]
    write_fseq_v1(install.media / "sequences" / "show.fseq", frames, step=50)

    programs = FakePrograms(tree / "dev" / "mem", {0: 8 * 513, 1: 24})
    try:
        env = {**os.environ, "NRP_SYSTEM_ROOT": str(tree), "PATH": f"{bin_dir}:{os.environ['PATH']}"}
        d = lab.daemon(["-f", "--log-level", "debug:ChannelOut,Sequence"], install=install, env=env)
        d.wait_ready()
        script = install.root / "src" / "non-gpl" / "BBB48String" / "compileWS2811x.sh"
        assert (records / "strings" / "argv").read_text().split("\n")[:-1] == [
            str(script), "-DRUNNING_ON_PRU1", "-DOUTPUTS=4", "-DNOOUT3", "-DNOOUT4", "-DFIRST_CHECK=CHECK_6",
            "-DDATA_LEN=6"]
        assert (records / "strings" / "PinConfiguration.hp").read_text() == (
            "#define o1_gpio  1\n#define o1_pin  13\n\n#define o2_gpio  1\n#define o2_pin  12\n\n")
        assert (records / "serial" / "argv").read_text().split("\n")[1:-1] == [
            "-DDMX", "-DRUNNING_ON_PRU0", "-DDATALEN=513", "-DNUMOUT=1"]
        messages = d.messages()
        assert f"BBB48StringOutput::compilePRUCode() args: {script} -DRUNNING_ON_PRU1 -DOUTPUTS=4 -DNOOUT3 " \
               "-DNOOUT4 -DFIRST_CHECK=CHECK_6 -DDATA_LEN=6" in messages
        for core in (0, 1):
            assert memory_word(tree, INST_RAM[core]) == CODE
            assert memory_word(tree, CONTROL[core]) == 2

        d.send_command("StartSequence,show.fseq,0")
        d.wait_for_log("CloseSequenceFile() show.fseq", timeout=60)
        shown = {string_frame(f) for f in range(1, FRAMES + 1)}
        harness.wait_for(lambda: any(frame in shown for frame in programs.frames[1]), 20, what="a show frame")
        serial_shown = {serial_frame(f) for f in range(1, FRAMES + 1)}
        harness.wait_for(lambda: any(frame in serial_shown for frame in programs.frames[0]), 20,
                         what="a serial show frame")
        d.stop()
        assert programs.exited == {0, 1}
        for core in (0, 1):
            assert memory_word(tree, CONTROL[core]) == 1, "the core is halted"
    finally:
        programs.stop()
