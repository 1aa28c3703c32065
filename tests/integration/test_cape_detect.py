"""nrpcapedetect at boot: finds the cape's image, unpacks it into the media
directory's tmp folder and applies its settings, on a simulated board tree.
Every run is in PID and mount namespaces of its own, so a restart ends only
that namespace and stub programs can be mounted over system ones."""

import io
import json
import os
import pwd
import re
import stat
import subprocess
import tarfile
import zipfile

import pytest

from nrptest import harness
from nrptest.capeimage import END, file_record, header, image, key_record, record

I2CDETECT = """#!/bin/sh
# i2cdetect -y -r BUS FIRST LAST: a device answers when "BUS FIRST" is listed.
echo "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f"
if grep -qx "$3 $4" "$NRP_TEST_I2C" 2>/dev/null; then echo "50: 50"; else echo "50: --"; fi
"""

RECORDER = """#!/bin/sh
echo "$0 $*" >> "$NRP_TEST_CALLS"
"""

SCRATCH = r"/tmp/nrpcu\w{6}"


class Board:
    """An installation with nrpcapedetect, its media directory and a system tree."""

    def __init__(self, build):
        self.install = harness.Installation(build)
        self.media = self.install.media
        self.program = self.install.root / "src" / "nrpcapedetect"
        harness._place(build / "src" / "nrpcapedetect", self.program)
        self.tree = self.install.dir / "tree"
        self.bin = self.install.dir / "bin"
        self.bin.mkdir()
        self.i2c = self.install.dir / "i2c-devices"
        self.i2c.write_text("")
        self.calls = self.install.dir / "calls"
        self._script(self.bin / "i2cdetect", I2CDETECT)
        self._script(self.install.dir / "recorder", RECORDER)
        # Bus 2's adapter is there, so the detection does not wait for it.
        self.write("/sys/bus/i2c/devices/i2c-2/new_device", "")

    @staticmethod
    def _script(path, text):
        path.write_text(text)
        path.chmod(0o755)

    def path(self, absolute):
        return self.tree / absolute.lstrip("/")

    def write(self, absolute, data):
        path = self.path(absolute)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data.encode() if isinstance(data, str) else data)
        return path

    def answer(self, bus, address="0x50"):
        with self.i2c.open("a") as devices:
            devices.write(f"{bus} {address}\n")

    def user_image(self, data):
        (self.media / "config" / "cape-eeprom.bin").write_bytes(data)

    def run(self, *args, stub_modprobe=True, full=()):
        """Runs the detector in PID and mount namespaces of its own, with a private /tmp and each
        folder of `full` on a small tmpfs that is full (what it held copied in first, and what it
        holds afterwards copied to snapshot(folder)); stdout lines and status. What the detector
        left in /tmp is in left_in_tmp(), its standard error in self.stderr."""
        left = self.install.dir / "left-in-tmp"
        left.unlink(missing_ok=True)
        before, after = [], []
        for folder in full:
            saved, snapshot = self.install.dir / "saved", self.snapshot(folder)
            before.append(f'cp -a "{folder}" "{saved}" && mount -t tmpfs -o size=256k none "{folder}" && '
                          f'cp -a "{saved}/." "{folder}/" && rm -rf "{saved}" && '
                          f'{{ dd if=/dev/zero of="{folder}/.filler" bs=4k 2>/dev/null; true; }} && ')
            after.append(f'rm -f "{folder}/.filler"; rm -rf "{snapshot}"; cp -a "{folder}" "{snapshot}"; ')
        if stub_modprobe:
            before.append(f"mount --bind {self.install.dir / 'recorder'} /sbin/modprobe && ")
        script = ("mount -t tmpfs none /tmp && " + "".join(before) + '"$0" "$@"; status=$?; ' + "".join(after) +
                  f'ls -A /tmp > "{left}"; exit $status')
        env = dict(os.environ, NRP_SYSTEM_ROOT=str(self.tree), NRP_TEST_I2C=str(self.i2c),
                   NRP_TEST_CALLS=str(self.calls), PATH=f"{self.bin}:{os.environ['PATH']}")
        done = subprocess.run(["unshare", "--fork", "--pid", "--mount", "--mount-proc", "sh", "-c", script,
                               str(self.program), *args],
                              env=env, capture_output=True, text=True, timeout=60)
        self.stderr = done.stderr
        return done.stdout.splitlines(), done.returncode

    def snapshot(self, folder):
        return self.install.dir / ("after-" + str(folder).strip("/").replace("/", "-"))

    def left_in_tmp(self):
        return (self.install.dir / "left-in-tmp").read_text().split()

    def calls_made(self):
        return self.calls.read_text().splitlines() if self.calls.exists() else []

    def tmp_names(self):
        return sorted(p.relative_to(self.media / "tmp").as_posix() for p in (self.media / "tmp").rglob("*"))

    def cape_info(self):
        return json.loads((self.media / "tmp" / "cape-info.json").read_text())


@pytest.fixture
def board():
    b = Board(harness.build_dir())
    yield b
    b.install.remove()


def description(**members):
    return file_record("tmp/cape-info.json", json.dumps({"id": "TestCape", **members}))


def normalised(lines):
    return [re.sub(SCRATCH, "<scratch>", line) for line in lines]


NO_EEPROM = ["Did not find 0x50 on i2c2, trying i2c1.", "Did not find eeprom on i2c.", "EEPROM file doesn't exist ."]


def test_user_image_lands_in_media_tmp_completed_and_owned_by_nrp(board):
    board.user_image(image(description(), key_record("colors", "red"), key_record("colors", "blue"),
                           key_record("  model ", " v2  "), file_record("tmp/cape-sensors.json", "[]")))
    (board.media / "tmp" / "stale.json").write_text("{}")
    (board.media / "tmp" / "old").mkdir()
    lines, status = board.run()
    user = board.media / "config" / "cape-eeprom.bin"
    assert status == 0
    assert normalised(lines) == NO_EEPROM + [
        f"Using {user}",
        "Found cape Test Cape, Version 1.0, Serial Number: SN-0042",
        "- extracted file: <scratch>/tmp/cape-info.json",
        "- extracted file: <scratch>/tmp/cape-sensors.json",
    ]
    assert board.tmp_names() == ["cape-info.json", "cape-sensors.json"]
    info = board.cape_info()
    assert info["eepromLocation"] == str(user)
    assert info["serialNumber"] == "SN-0042"
    assert info["colors"] == ["red", "blue"]
    assert info["model"] == "v2"
    nrp = pwd.getpwnam("nrp")
    for name in ("cape-info.json", "cape-sensors.json"):
        st = (board.media / "tmp" / name).stat()
        assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (0o664, nrp.pw_uid, nrp.pw_gid)
    st = (board.media / "tmp").stat()
    assert (st.st_uid, st.st_gid) == (nrp.pw_uid, nrp.pw_gid)


def test_without_any_image_there_is_no_cape_and_tmp_is_left_empty(board):
    (board.media / "tmp" / "cape-info.json").write_text("{}")
    lines, status = board.run()
    assert lines[-1] == "Could not detect any cape"
    assert status == 255
    assert board.tmp_names() == []


@pytest.mark.parametrize("vendor_magic, expected_lines, serial", [
    (b"NRP02\0", [], "VENDOR"),
    (b"XYZ02\0", ["EEPROM header miss-match", "Using {user}"], "USER"),
])
def test_vendor_image_wins_unless_its_header_is_wrong(board, vendor_magic, expected_lines, serial):
    vendor = board.write("/opt/nrp-vendor/cape-eeprom.bin",
                         header(serial="VENDOR", magic=vendor_magic) + description() + END)
    board.user_image(image(description(), serial="USER"))
    lines, status = board.run()
    user = board.media / "config" / "cape-eeprom.bin"
    assert status == 0
    assert lines[:4] == NO_EEPROM + [f"Using {vendor}"]
    assert lines[4:4 + len(expected_lines)] == [line.format(user=user) for line in expected_lines]
    assert board.cape_info()["serialNumber"] == serial


def test_eeprom_answering_on_bus_1_only_is_read_there_and_devices_go_to_bus_1(board):
    for pin in ("P9_17", "P9_18"):
        board.write(f"/sys/devices/platform/ocp/ocp:{pin}_pinmux/state", "default\n")
    board.write("/sys/bus/i2c/devices/i2c-1/new_device", "")
    board.answer(1)
    eeprom = board.write("/sys/bus/i2c/devices/1-0050/eeprom",
                         image(description(i2cDevices=["mcp23017 0x20", "lm75 0x48"])))
    lines, status = board.run()
    assert status == 0
    assert lines[:2] == ["Did not find 0x50 on i2c2, trying i2c1.", f"Using {eeprom}"]
    for pin in ("P9_17", "P9_18"):
        assert board.path(f"/sys/devices/platform/ocp/ocp:{pin}_pinmux/state").read_text() == "i2c\n"
    assert board.cape_info()["eepromLocation"] == str(eeprom)
    assert board.path("/sys/bus/i2c/devices/i2c-1/new_device").read_text() == "mcp23017 0x20lm75 0x48"
    assert board.path("/sys/bus/i2c/devices/i2c-2/new_device").read_text() == ""


def test_eeprom_without_its_sysfs_file_gets_the_driver_registered_then_falls_back(board):
    board.answer(2)
    board.user_image(image(description()))
    lines, status = board.run()
    assert status == 0
    assert board.path("/sys/bus/i2c/devices/i2c-2/new_device").read_text() == "24c256 0x50" * 2
    assert lines[0] == f"EEPROM file doesn't exist {board.path('/sys/bus/i2c/devices/2-0050/eeprom')}."


def archive(kind, members):
    """A zip, gzip or bzip2 tar archive of (name, bytes or None for a symlink target) members."""
    buffer = io.BytesIO()
    if kind == "zip":
        with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
            for name, data in members:
                z.writestr(name, data)
    else:
        with tarfile.open(fileobj=buffer, mode="w:gz" if kind == "gz" else "w:bz2") as t:
            for name, data in members:
                info = tarfile.TarInfo(name)
                if isinstance(data, tuple):
                    info.type, info.linkname = tarfile.SYMTYPE, data[1]
                    t.addfile(info)
                else:
                    info.size = len(data)
                    t.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


OK_AFTER = file_record("tmp/after.txt", "after")

RECORD_CASES = {
    "plain file": ([file_record("tmp/a.txt", "plain"), OK_AFTER],
                   ["- extracted file: <scratch>/tmp/a.txt"], {"a.txt": "plain"}),
    "zip": ([file_record("tmp/pack.zip", archive("zip", [("z.txt", b"zipped"), ("d/y.txt", b"deep")]), 1)],
            ["- extracted file: <scratch>/tmp/pack.zip"], {"z.txt": "zipped", "d/y.txt": "deep"}),
    "gzip tar": ([file_record("tmp/pack.tgz", archive("gz", [("g.txt", b"gz")]), 2)],
                 ["- extracted file: <scratch>/tmp/pack.tgz"], {"g.txt": "gz"}),
    "bzip2 tar": ([file_record("tmp/pack.tbz", archive("bz2", [("b.txt", b"bz")]), 3)],
                  ["- extracted file: <scratch>/tmp/pack.tbz"], {"b.txt": "bz"}),
    "unknown file type": ([file_record("tmp/x", "abc", 5), OK_AFTER],
                          ["Don't know how to handle -<scratch>/tmp/x- with type 5 and length 3"], {}),
    "unknown record type": ([record(60, "abc"), OK_AFTER],
                            ["Don't know how to handle -- with type 60 and length 3"], {}),
    "dot-dot path": ([file_record("tmp/../../escape.txt", "x"), OK_AFTER], [], {}),
    "missing folder": ([file_record("tmp/nofolder/x.txt", "x"), OK_AFTER],
                       ["Skipping -<scratch>/tmp/nofolder/x.txt-: No such file or directory"], {}),
    "length not a number": ([record(0, "abc", path="tmp/a.txt", length="12x"), OK_AFTER],
                            ["Bad record length at offset {offset}, the rest of the image is ignored"], None),
    "negative length": ([record(0, "abc", path="tmp/a.txt", length="-5"), OK_AFTER],
                        ["Bad record length at offset {offset}, the rest of the image is ignored"], None),
    "type not a number": ([record("ab", "abc", path="tmp/a.txt"), OK_AFTER],
                          ["Bad record type at offset {offset}, the rest of the image is ignored"], None),
    "file record too long": ([file_record("tmp/big", b"x" * 32769), OK_AFTER],
                             ["File record -tmp/big- of 32769 bytes is too long, the rest of the image is ignored"],
                             None),
    "key record too short": ([record(97, "short"), OK_AFTER],
                             ["Key record of 5 bytes is too short, the rest of the image is ignored"], None),
}


@pytest.mark.parametrize("records, lines, files", RECORD_CASES.values(), ids=RECORD_CASES.keys())
def test_records(board, records, lines, files):
    board.user_image(image(description(), *records))
    out, status = board.run()
    assert status == 0
    out = normalised(out)
    start = out.index("- extracted file: <scratch>/tmp/cape-info.json") + 1
    after = ["- extracted file: <scratch>/tmp/after.txt"] if files is not None and OK_AFTER in records else []
    offset = len(header()) + len(description())
    assert out[start:] == [line.format(offset=offset) for line in lines] + after
    expected = dict(files or {})
    if after:
        expected["after.txt"] = "after"
    found = {name: (board.media / "tmp" / name).read_text() for name in board.tmp_names()
             if (board.media / "tmp" / name).is_file() and name != "cape-info.json"}
    assert found == expected


def test_first_length_zero_gives_the_header_and_nothing_else(board):
    board.user_image(header(name="  abc   ") + END)
    lines, status = board.run()
    assert status == 0
    assert lines[-2:] == ["Found cape abc, Version 1.0, Serial Number: SN-0042", "Did not find cape-info.json"]
    assert board.tmp_names() == []


def test_hostile_archives_change_nothing_outside_the_scratch_tree(board):
    outside = board.install.dir / "outside"
    outside.mkdir()
    (outside / "kept.txt").write_text("kept")
    linked = archive("gz", [("evil", ("link", str(outside))), ("../up.txt", b"up"), ("/abs.txt", b"abs")])
    board.user_image(image(description(), file_record("tmp/evil.tgz", linked, 2),
                           file_record("tmp/evil/pwned.txt", "pwned"),
                           file_record("tmp/z.zip", archive("zip", [("../zup.txt", b"zup")]), 1)))
    lines, status = board.run()
    assert status == 0
    assert sorted(p.name for p in outside.iterdir()) == ["kept.txt"]
    names = board.tmp_names()
    assert "evil" not in names and "evil/pwned.txt" not in names
    assert not (board.media / "up.txt").exists() and not (board.install.dir / "up.txt").exists()
    assert all(not name.endswith("pwned.txt") for name in names)
    for name in names:
        assert not (board.media / "tmp" / name).is_symlink()


def test_settings_are_removed_and_added_by_name_prefix_and_forged_lines_refused(board):
    board.install.write_settings('foobar = "1"\nfoo = "2"\nLEDDisplayType = "7"\n')
    board.user_image(image(description(removeSettings=["foo"], defaultSettings={
        "LEDDisplay": "1", "newSetting": "on", "evil\nLine": "x", "quote": 'a"b', "eq=x": "y"})))
    lines, status = board.run()
    assert status == 0
    assert board.install.settings_file.read_text() == 'foo = "2"\nLEDDisplayType = "7"\nnewSetting = "on"\n'
    assert sum("Refusing default setting" in line for line in lines) == 3


def test_outputs_are_switched_off_by_type_and_subtype(board):
    outputs = {"channelOutputs": [
        {"type": "BBB48String", "subType": "A", "enabled": 1},
        {"type": "BBB48String", "enabled": 1},
        {"type": "BBB48String", "subType": "B", "enabled": 2},
        {"type": "Other", "subType": "A", "enabled": 1}]}
    (board.media / "config" / "a.json").write_text(json.dumps(outputs))
    (board.media / "config" / "b.json").write_text(json.dumps(outputs))
    board.user_image(image(description(disableOutputs=[
        {"file": "config/a.json", "type": "BBB48String", "subType": "A"},
        {"file": "config/b.json", "type": "BBB48String"},
        {"file": "config/missing.json", "type": "BBB48String"}])))
    assert board.run()[1] == 0
    enabled = lambda name: [o["enabled"] for o in json.loads((board.media / "config" / name).read_text())[
        "channelOutputs"]]
    assert enabled("a.json") == [0, 1, 2, 1]
    assert enabled("b.json") == [0, 0, 2, 1]


def test_files_are_copied_modules_loaded_and_unsafe_names_refused(board):
    board.user_image(image(
        description(copyFiles={"x.json": "config/x.json", "../etc.json": "config/etc.json",
                               "y.json": "../y.json"},
                    modules=["i2c-dev", "-r", "bad name", "spi_dev"], id="Unknown"),
        file_record("x.json", "{\"x\":1}"), file_record("y.json", "{}")))
    lines, status = board.run()
    assert status == 0
    assert (board.media / "config" / "x.json").read_text() == '{"x":1}'
    assert not (board.media / "config" / "etc.json").exists() and not (board.install.dir / "y.json").exists()
    assert [call.split(" ", 1)[1] for call in board.calls_made()] == ["i2c-dev", "spi_dev"]
    assert "serialNumber" not in board.cape_info()


def test_a_planted_link_in_media_is_not_followed(board):
    victim = board.install.dir / "victim"
    victim.write_text("untouched")
    (board.media / "config" / "x.json").symlink_to(victim)
    board.install.settings_file.unlink()
    board.install.settings_file.symlink_to(victim)
    board.user_image(image(description(copyFiles={"x.json": "config/x.json"}, defaultSettings={"a": "b"}),
                           file_record("x.json", "{}")))
    board.run()
    assert victim.read_text() == "untouched"


BOOT = "uname_r=5.10\n#enable_uboot_overlays=1\n"


def test_boot_configuration_change_restarts_once_then_the_rest_is_applied(board):
    cape = image(description(bootConfig={"remove": ["#enable_uboot_overlays=1", ""],
                                         "append": ["enable_uboot_overlays=1"]},
                             defaultSettings={"after": "restart"}))
    board.user_image(cape)
    board.write("/boot/uEnv.txt", BOOT)
    lines, status = board.run()
    assert "Adding config option: enable_uboot_overlays=1" in lines
    assert board.path("/boot/uEnv.txt").read_text() == "uname_r=5.10\n\n\nenable_uboot_overlays=1\n"
    assert board.path("/.nrpcapereboot").read_text() == " "
    # The restart came before the settings.
    assert "after" not in board.install.settings_file.read_text()
    assert board.tmp_names() == []

    lines, status = board.run()
    assert status == 0
    assert not board.path("/.nrpcapereboot").exists()
    assert 'after = "restart"' in board.install.settings_file.read_text()


def test_unchanged_boot_configuration_is_not_written_and_the_marker_goes(board):
    board.write("/boot/uEnv.txt", "enable_uboot_overlays=1\n")
    board.write("/.nrpcapereboot", " ")
    before = board.path("/boot/uEnv.txt").stat().st_mtime_ns
    board.user_image(image(description(bootConfig={"remove": ["absent"], "append": ["enable_uboot_overlays=1"]})))
    assert board.run()[1] == 0
    assert board.path("/boot/uEnv.txt").stat().st_mtime_ns == before
    assert not board.path("/.nrpcapereboot").exists()


def test_default_files_fill_only_missing_or_empty_targets(board):
    (board.media / "config" / "kept.json").write_text("mine")
    (board.media / "config" / "empty.json").write_text("")
    defaults = archive("gz", [("defaults/config/kept.json", b"cape"), ("defaults/config/empty.json", b"cape"),
                              ("defaults/config/new.json", b"cape"), ("defaults/newdir/x.txt", b"x")])
    board.user_image(image(description(), file_record("tmp/defaults.tgz", defaults, 2)))
    assert board.run()[1] == 0
    config = board.media / "config"
    assert [(config / name).read_text() for name in ("kept.json", "empty.json", "new.json")] == ["mine", "cape", "cape"]
    assert (board.media / "newdir" / "x.txt").read_text() == "x"
    nrp = pwd.getpwnam("nrp")
    assert (board.media / "newdir").stat().st_uid == nrp.pw_uid


def test_a_linked_tmp_folder_is_neither_emptied_nor_written_through(board):
    elsewhere = board.install.dir / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "precious.txt").write_text("keep")
    (board.media / "tmp").rmdir()
    (board.media / "tmp").symlink_to(elsewhere)
    board.user_image(image(description()))
    lines, status = board.run()
    assert lines[0] == f"Not cleaning {board.media / 'tmp'}: it is no folder of its own"
    assert sorted(p.name for p in elsewhere.iterdir()) == ["precious.txt"]


def test_a_fifo_in_place_of_the_image_does_not_hold_the_boot(board):
    os.mkfifo(board.media / "config" / "cape-eeprom.bin")
    lines, status = board.run()
    assert "EEPROM header miss-match" in lines
    assert lines[-3:-1] == [f"Failed to open eeprom: {board.media / 'config' / 'cape-eeprom.bin'}",
                            "   error: Invalid argument"]


def co_file(*outputs):
    return json.dumps({"channelOutputs": list(outputs)})


ENABLED = {"type": "BBB48String", "subType": "A", "enabled": 1}

# Cape descriptions (or whole cape-info.json texts) whose members have the wrong
# type, with the part of the line that names what was skipped; None when the
# case has nothing to skip. Every member of the right type beside them applies.
CONFUSED = {
    "root an array": ('[{"id": "TestCape"}]', "is [{"),
    "root a text": ('"TestCape"', 'is "TestCape", not a JSON object'),
    "root a number": ("42", "is 42, not a JSON object"),
    "id an object": ({"id": {}}, '"id" is {}, not a text'),
    "id an array": ({"id": ["a"]}, '"id" is ["a"], not a text'),
    "removeSettings holding an object": ({"removeSettings": [{}, "old"]}, '"removeSettings" holds {}'),
    "removeSettings a text": ({"removeSettings": "old"}, '"removeSettings" is "old", not an array'),
    "removeSettings an object": ({"removeSettings": {"old": 1}}, '"removeSettings" is {"old":1}, not an array'),
    "defaultSettings an array": ({"defaultSettings": ["a"]}, '"defaultSettings" is ["a"], not a JSON object'),
    "defaultSettings a text": ({"defaultSettings": "x"}, '"defaultSettings" is "x", not a JSON object'),
    "defaultSettings value an object": ({"defaultSettings": {"bad": {}, "added": "yes"}},
                                        'default setting "bad" is {}, not a text'),
    "bootConfig a text": ({"bootConfig": "x"}, '"bootConfig" is "x", not a JSON object'),
    "bootConfig remove a text": ({"bootConfig": {"remove": "x"}}, '"remove" is "x", not an array'),
    "bootConfig append holding an object": ({"bootConfig": {"append": [{}]}}, '"append" holds {}'),
    "modules holding an object": ({"modules": [{}, "i2c-dev"]}, '"modules" holds {}'),
    "modules a text": ({"modules": "i2c-dev"}, '"modules" is "i2c-dev", not an array'),
    "copyFiles an array": ({"copyFiles": ["x"]}, '"copyFiles" is ["x"], not a JSON object'),
    "copyFiles target an object": ({"copyFiles": {"x.json": {}, "y.json": "config/y.json"}},
                                   'the copy of "x.json" goes to {}'),
    "i2cDevices holding an array": ({"i2cDevices": [[], "lm75 0x48"]}, '"i2cDevices" holds []'),
    "i2cDevices a number": ({"i2cDevices": 5}, '"i2cDevices" is 5, not an array'),
    "disableOutputs an object": ({"disableOutputs": {"file": "config/co.json"}}, '"disableOutputs" is {"file"'),
    "disableOutputs holding a number": ({"disableOutputs": [5]}, "entry is 5, not a JSON object"),
    "disableOutputs file an object": ({"disableOutputs": [{"file": {}, "type": "BBB48String"}]},
                                      '"file" is {}, not a text'),
    "outputs file an array": ({"disableOutputs": [{"file": "config/array.json", "type": "BBB48String"}]}, None),
    "outputs file channelOutputs a text": (
        {"disableOutputs": [{"file": "config/text.json", "type": "BBB48String"}]},
        '"channelOutputs" is "x", not an array'),
    "outputs file output types wrong": (
        {"disableOutputs": [{"file": "config/odd.json", "type": "BBB48String", "subType": "A"}]},
        '"type" is {}, not a text'),
}


@pytest.mark.parametrize("members, skipped", CONFUSED.values(), ids=CONFUSED.keys())
def test_type_confused_descriptions_apply_what_fits_and_leave_no_scratch(board, members, skipped):
    board.install.write_settings('old = "1"\nkeep = "2"\n')
    board.write("/boot/uEnv.txt", "uname_r=5.10\n")
    config = board.media / "config"
    (config / "array.json").write_text(json.dumps([ENABLED]))
    (config / "text.json").write_text('{"channelOutputs": "x"}')
    odd = co_file(5, {"type": {}, "subType": "A", "enabled": 1}, ENABLED)
    (config / "odd.json").write_text(odd)
    text = members if isinstance(members, str) else json.dumps({"id": "TestCape", **members})
    board.user_image(image(file_record("tmp/cape-info.json", text), file_record("y.json", "{}"),
                           key_record("colors", "red"), key_record("colors", "blue")))
    lines, status = board.run()
    assert status == 0, board.stderr
    if skipped:
        assert skipped in board.stderr
    assert board.left_in_tmp() == []
    assert "cape-info.json" in board.tmp_names()
    settings = board.install.settings_file.read_text()
    if isinstance(members, str):
        # A description that is no object is kept as it came and applies nothing.
        assert (board.media / "tmp" / "cape-info.json").read_text() == text
        assert settings == 'old = "1"\nkeep = "2"\n'
        return
    info = board.cape_info()
    assert info["colors"] == ["red", "blue"]
    assert info["eepromLocation"] == str(board.media / "config" / "cape-eeprom.bin")
    # What fits beside the skipped element still applies.
    fitting = lambda key, kind, item: isinstance(members.get(key), kind) and item in members[key]
    if fitting("removeSettings", list, "old"):
        assert settings == 'keep = "2"\n'
    if fitting("defaultSettings", dict, "added"):
        assert 'added = "yes"' in settings
    assert [call.split(" ", 1)[1] for call in board.calls_made()] == (
        ["i2c-dev"] if fitting("modules", list, "i2c-dev") else [])
    assert board.path("/sys/bus/i2c/devices/i2c-2/new_device").read_text() == (
        "lm75 0x48" if fitting("i2cDevices", list, "lm75 0x48") else "")
    if fitting("copyFiles", dict, "y.json"):
        assert (config / "y.json").read_text() == "{}"
    assert board.path("/boot/uEnv.txt").read_text() == "uname_r=5.10\n"
    assert (config / "odd.json").read_text() == odd or json.loads((config / "odd.json").read_text())[
        "channelOutputs"][2]["enabled"] == 0


def test_two_key_records_replace_a_description_member_of_another_type(board):
    board.user_image(image(description(id="Kept", colors="plain"), key_record("colors", "red"),
                           key_record("colors", "blue"), key_record("id", "A"), key_record("id", "B")))
    lines, status = board.run()
    assert status == 0, board.stderr
    info = board.cape_info()
    assert (info["colors"], info["id"]) == (["red", "blue"], ["A", "B"])
    assert '"colors" is "plain", not an array; the image\'s records replace it' in board.stderr
    assert board.left_in_tmp() == []


def test_layouts_that_are_no_objects_are_left_as_they_came(board):
    layouts = archive("gz", [("strings/list.json", b"[1, 2]"), ("strings/real.json", b'{"outputs": []}')])
    board.user_image(image(description(), file_record("tmp/strings.tgz", layouts, 2)))
    lines, status = board.run()
    assert status == 0, board.stderr
    strings = board.media / "tmp" / "strings"
    assert (strings / "list.json").read_text() == "[1, 2]"
    assert json.loads((strings / "real.json").read_text())["supportsSmartReceivers"] is True


@pytest.mark.parametrize("outputs", ['{"channelOutputs": [5]}', '{"channelOutputs": {"a": 1}}', "[1]",
                                     '{"channelOutputs": [{"type": {}, "enabled": 1}]}'])
def test_an_odd_old_string_configuration_installs_nothing(board, outputs):
    (board.media / "config" / "co-bbbStrings.json").write_text(outputs)
    lines, status = board.run()
    assert (lines[-1], status) == ("Could not detect any cape", 255), board.stderr
    assert board.left_in_tmp() == []


def test_a_full_media_disk_keeps_every_file_whole_and_is_reported(board):
    settings = 'keep = "1"\n' * 20
    board.install.write_settings(settings)
    outputs = co_file(ENABLED)
    (board.media / "config" / "co-bbbStrings.json").write_text(outputs)
    board.user_image(image(description(defaultSettings={"added": "yes"}, copyFiles={"x.json": "config/x.json"},
                                       disableOutputs=[{"file": "config/co-bbbStrings.json",
                                                        "type": "BBB48String"}]),
                           file_record("x.json", "{}")))
    (board.media / "config" / "x.json").write_text("old")
    lines, status = board.run(full=[board.media])
    after = board.snapshot(board.media)
    assert status == 1
    assert "could not be written" in board.stderr
    assert (after / "settings").read_text() == settings
    assert (after / "config" / "co-bbbStrings.json").read_text() == outputs
    assert (after / "config" / "x.json").read_text() == "old"
    media = str(board.media)
    assert f"Failed to write {media}/settings - No space left on device" in lines
    assert f"Failed to write {media}/config/co-bbbStrings.json - No space left on device" in lines
    assert f"Failed to write target {media}/config/x.json - No space left on device" in lines
    assert sorted(p.name for p in after.iterdir() if p.name.startswith(".")) == []


def test_a_full_boot_disk_keeps_the_boot_configuration_and_does_not_restart(board):
    board.write("/boot/uEnv.txt", BOOT)
    board.user_image(image(description(bootConfig={"append": ["uboot_overlay_addr4=/lib/firmware/x.dtbo"]},
                                       defaultSettings={"after": "boot"})))
    lines, status = board.run(full=[board.path("/boot")])
    assert status == 1
    assert (board.snapshot(board.path("/boot")) / "uEnv.txt").read_text() == BOOT
    assert f"Failed to write {board.path('/boot')}/uEnv.txt - No space left on device" in lines
    assert not board.path("/.nrpcapereboot").exists()
    # The rest of the cape still applies.
    assert 'after = "boot"' in board.install.settings_file.read_text()


def test_archives_unpack_only_up_to_the_total_bound(board):
    mib = 1024 * 1024
    many = archive("gz", [(f"many/{i}.txt", b"") for i in range(1100)])
    board.user_image(image(description(),
                           file_record("tmp/bomb.zip", archive("zip", [("zeros.bin", b"\0" * 9 * mib)]), 1),
                           file_record("tmp/a.zip", archive("zip", [("a/zeros.bin", b"\0" * 3 * mib)]), 1),
                           file_record("tmp/b.tbz", archive("bz2", [("b/zeros.bin", b"\0" * 3 * mib)]), 3),
                           file_record("tmp/c.tgz", archive("gz", [("c/zeros.bin", b"\0" * 3 * mib)]), 2),
                           file_record("tmp/many.tgz", many, 2),
                           OK_AFTER))
    lines, status = board.run()
    assert status == 0, board.stderr
    out = normalised(lines)
    for name in ("bomb.zip", "c.tgz", "many.tgz"):
        assert (f"Skipping -<scratch>/tmp/{name}-: the cape's files would pass 8388608 bytes or 1024 files"
                in out), name
    names = board.tmp_names()
    assert "a/zeros.bin" in names and "b/zeros.bin" in names and "after.txt" in names
    assert not any(name.startswith(("zeros", "c/", "many")) for name in names)
    assert board.left_in_tmp() == []


def test_an_image_is_read_no_further_than_its_bound(board):
    big = [file_record(f"tmp/part{i}.bin", b"x" * 32000) for i in range(5)]
    board.user_image(image(description(), *big))
    lines, status = board.run()
    assert status == 0, board.stderr
    offset = len(header()) + len(description()) + 4 * len(big[0])
    assert f"Record at offset {offset} ends past 131072 bytes, the rest of the image is ignored" in lines
    assert [name for name in board.tmp_names() if name.startswith("part")] == [f"part{i}.bin" for i in range(4)]


@pytest.mark.parametrize("args, status", [(["-h"], 0), (["--help"], 0), (["--bogus"], 2), (["-h", "x"], 2)])
def test_help_and_unknown_arguments_touch_nothing(board, args, status):
    board.user_image(image(description(modules=["i2c-dev"], defaultSettings={"added": "yes"})))
    (board.media / "tmp" / "stale.json").write_text("{}")
    lines, code = board.run(*args)
    usage = "\n".join(lines) if status == 0 else board.stderr
    assert code == status
    assert usage.startswith("Usage: ") or "unknown argument" in usage
    assert "NRP_SYSTEM_ROOT" in usage
    assert board.tmp_names() == ["stale.json"]
    assert board.calls_made() == []
    assert "added" not in board.install.settings_file.read_text()
    assert board.left_in_tmp() == []
