# GPIO inputs in the running daemon: a header pin of a simulated BeagleBone
# (a scratch tree as the system root, its /dev/mem a sparse file the daemon
# maps) going high and low runs the commands of its gpio.json entry.
import http.client
import json
import os
import socket
import struct

from nrptest import harness

PORT = 32322
# P9-12 is GPIO 60: bit 28 of bank 1, whose input register is at this address.
DATA_IN = 0x4804C000 + 0x138
BIT = 1 << 28
MEMORY_SIZE = 0x8F400000
PINMUX = "sys/devices/platform/ocp/ocp:P9_12_pinmux/state"


def get(daemon, path):
    with harness.in_netns(daemon.netns.name):
        sock = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
    conn.sock = sock
    try:
        conn.request("GET", path)
        answer = conn.getresponse()
        return answer.read().decode()
    finally:
        conn.close()


def volume(daemon):
    return int(get(daemon, "/nrpd/volume?simple=true"))


def make_board(tree):
    (tree / "proc" / "device-tree").mkdir(parents=True)
    (tree / "proc" / "device-tree" / "model").write_bytes(b"TI AM335x BeagleBone Black\0")
    # The kernel has exported the pin and has its multiplexer.
    (tree / "sys" / "class" / "gpio" / "gpio60").mkdir(parents=True)
    (tree / "sys" / "class" / "gpio" / "gpio60" / "direction").write_text("")
    (tree / PINMUX).parent.mkdir(parents=True)
    (tree / PINMUX).write_text("")
    (tree / "dev").mkdir()
    with open(tree / "dev" / "mem", "wb") as memory:
        memory.truncate(MEMORY_SIZE)


def set_input_word(tree, word):
    with open(tree / "dev" / "mem", "r+b") as memory:
        memory.seek(DATA_IN)
        memory.write(struct.pack("<I", word))


def test_a_header_pin_runs_its_rising_then_its_falling_command_once_each(lab):
    install = lab.installation()
    tree = install.dir / "board"
    make_board(tree)
    (install.media / "config" / "gpio.json").write_text(json.dumps([
        {"pin": "P9-12", "enabled": True, "mode": "gpio",
         "rising": {"command": "Volume Increase", "args": ["10"]},
         "falling": {"command": "Volume Decrease", "args": ["3"]}},
    ]))
    d = lab.daemon(["-f"], install=install, env={**os.environ, "NRP_SYSTEM_ROOT": str(tree)})
    d.wait_ready()
    harness.wait_for(lambda: (tree / PINMUX).read_text() == "gpio\n", 20, what="the pin configured")
    assert (tree / "sys" / "class" / "gpio" / "gpio60" / "direction").read_text() == "in\n"
    get(d, "/nrpd/volume?set=50")
    assert volume(d) == 50

    # Other lines of the bank are no edge of this pin.
    set_input_word(tree, ~BIT & 0xFFFFFFFF)
    set_input_word(tree, BIT)
    harness.wait_for(lambda: volume(d) == 60, 20, what="the rising command")
    set_input_word(tree, 0)
    harness.wait_for(lambda: volume(d) != 60, 20, what="the falling command")
    # Each ran once: a second run of either would show in the sum.
    assert volume(d) == 57
