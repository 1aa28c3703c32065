# Command presets and the preset and script commands through the daemon's HTTP
# API: presets fired at start, by name and by slot run their commands, the
# preset file is served fresh while triggering keeps what was loaded at start,
# "Run Script" starts only scripts inside the media scripts folder, and the
# preset control channel of a playing sequence fires its slot, and a sequence
# ending on the output thread its "SEQUENCE_STOPPED" preset, off that thread.
import json

import pytest

from nrptest import harness
from nrptest.fseq import write_fseq_v1
from test_http_api import command, request

LOG_LEVELS = "debug:Command,Playlist"

# Each run appends its first argument as a line to "marks" in the scripts folder.
MARK_SCRIPT = 'echo "$1" >> marks\n'

PRESETS = {"commands": [
    {"name": "NRPD_STARTED", "command": "Run Script", "args": ["mark.sh", "started"]},
    {"name": "Go", "command": "Start Playlist", "args": ["show", "false"]},
    {"name": "Go", "command": "Run Script", "args": ["mark.sh", "go"]},
    {"name": "Seven", "command": "Run Script", "args": ["mark.sh", "seven"], "presetSlot": 7},
    {"name": "Unslotted", "command": "Run Script", "args": ["mark.sh", "unslotted"]},
    {"name": "Stop", "command": "Stop Now", "args": [], "presetSlot": 8},
]}


@pytest.fixture(scope="module")
def daemon(module_lab):
    install = module_lab.installation()
    (install.media / "config" / "commandPresets.json").write_text(json.dumps(PRESETS))
    (install.media / "scripts" / "mark.sh").write_text(MARK_SCRIPT)
    show = {"name": "show", "mainPlaylist": [{"type": "pause", "duration": 60}]}
    (install.media / "playlists" / "show.json").write_text(json.dumps(show))
    d = module_lab.daemon(["-f", "--log-level", LOG_LEVELS], install=install)
    d.wait_ready()
    return d


def marks(daemon):
    try:
        return (daemon.install.media / "scripts" / "marks").read_text().split()
    except FileNotFoundError:
        return []


def wait_for_mark(daemon, mark, count=1):
    harness.wait_for(lambda: marks(daemon).count(mark) >= count, 10, what=f"mark {mark!r} x{count}")


def test_presets_fire_at_start_by_name_and_by_slot(daemon):
    wait_for_mark(daemon, "started")

    assert command(daemon, "Trigger Command Preset", "Go") == (200, "text/plain", "Preset Triggered")
    daemon.wait_for_log("Manually starting non-repeating playlist 'show'")
    wait_for_mark(daemon, "go")

    assert request(daemon, "GET", "/command/Trigger%20Command%20Preset%20Slot/7") == \
        (200, "text/plain", "Preset Triggered")
    wait_for_mark(daemon, "seven")

    since = len(daemon.log_text().splitlines())
    assert command(daemon, "Trigger Multiple Command Preset Slots", "7", "", "8") == \
        (200, "text/plain", "Presets Triggered")
    wait_for_mark(daemon, "seven", 2)
    daemon.wait_for_log('Running command "Stop Now', since=since)

    for name, args in (("Trigger Command Preset", ["Nope"]), ("Trigger Command Preset", [])):
        assert command(daemon, name, *args) == (500, "text/plain", "Not found"), (name, args)
    # A slot outside 0 to 255 is refused by both slot commands, and the
    # multiple form then triggers none of its other slots.
    for name, args, which in (("Trigger Command Preset Slot", ["256"], "slot"),
                              ("Trigger Multiple Command Preset Slots", ["0", "2147483648"], "SlotB"),
                              ("Trigger Multiple Command Preset Slots", ["-2147483649", "0"], "SlotA"),
                              ("Trigger Multiple Command Preset Slots", ["0", "", "99999999999"], "SlotC")):
        answer = f"Invalid argument {which}: '{max(args, key=len)}' is not a whole number from 0 to 255"
        assert command(daemon, name, *args) == (500, "text/plain", answer), (name, args)
    # Refused before anything was started, so nothing can still be on its way.
    assert "unslotted" not in marks(daemon)

    # Presets saved without a slot run on slot 0.
    assert command(daemon, "Trigger Command Preset Slot", "0") == (200, "text/plain", "Preset Triggered")
    wait_for_mark(daemon, "unslotted")


def test_the_file_is_served_fresh_while_triggering_keeps_the_presets_loaded_at_start(daemon):
    path = daemon.install.media / "config" / "commandPresets.json"
    edited = {"commands": PRESETS["commands"] + [{"name": "Later", "command": "Run Script",
                                                  "args": ["mark.sh", "later"]}]}
    path.write_text(json.dumps(edited))
    try:
        names = json.loads(request(daemon, "GET", "/commandPresets?names=true")[2])
        assert names == [entry["name"] for entry in edited["commands"]]
        assert json.loads(request(daemon, "GET", "/commandPresets/Later")[2]) == edited["commands"][-1]
        assert command(daemon, "Trigger Command Preset", "Later") == (500, "text/plain", "Not found")
    finally:
        path.write_text(json.dumps(PRESETS))
    assert json.loads(request(daemon, "GET", "/commandPresets")[2]) == PRESETS


def test_run_script_starts_only_scripts_inside_the_scripts_folder(daemon):
    media = daemon.install.media
    # Both exist and would leave a mark if they ran.
    (media / "x").write_text(MARK_SCRIPT.replace("marks", "scripts/marks"))
    (media / "scripts" / "-x").write_text(MARK_SCRIPT)

    assert command(daemon, "Run Script", "mark.sh", "direct") == (200, "text/plain", "Script Started")
    wait_for_mark(daemon, "direct")

    since = len(daemon.log_text().splitlines())
    for script in ("../x", "/bin/sh", "-x"):
        assert command(daemon, "Run Script", script, "escaped") == (500, "text/plain", "Not found"), script
        daemon.wait_for_log(f"Refusing to run script '{script}'", since=since)
    assert "escaped" not in marks(daemon)


def test_presets_of_the_output_thread_run_off_it(lab):
    install = lab.installation({"PresetControlChannel": "5"})
    outputs = [{"type": "Debug", "enabled": 1, "startChannel": 1, "channelCount": 16}]
    (install.media / "config" / "co-other.json").write_text(json.dumps({"channelOutputs": outputs}))
    stopped = {"name": "SEQUENCE_STOPPED", "command": "Run Script", "args": ["mark.sh", "end-%SEQUENCE_NAME%"]}
    presets = {"commands": PRESETS["commands"] + [stopped]}
    (install.media / "config" / "commandPresets.json").write_text(json.dumps(presets))
    (install.media / "scripts" / "mark.sh").write_text(MARK_SCRIPT)
    # Channel 5 holds 7 for the middle frames.
    frames = [bytes([0, 0, 0, 0, 7 if 5 <= f < 15 else 0] + [0] * 11) for f in range(20)]
    write_fseq_v1(install.media / "sequences" / "seven.fseq", frames, step=50)
    playlist = {"name": "seq", "mainPlaylist": [{"type": "sequence", "sequenceName": "seven.fseq"}]}
    (install.media / "playlists" / "seq.json").write_text(json.dumps(playlist))
    d = lab.daemon(["-f", "--log-level", "debug:Command,Sequence"], install=install)
    d.wait_ready()

    assert command(d, "Start Playlist", "seq") == (200, "text/plain", "Playlist Starting")
    wait_for_mark(d, "seven")
    seen = harness.parse_log_line(d.wait_for_log("Preset control channel 5 is 7"))
    ran = harness.parse_log_line(d.wait_for_log('Running command "Run Script(mark.sh,seven)"'))
    assert seen.tid != ran.tid
    assert marks(d).count("seven") == 1

    # The sequence runs out on the output thread.
    wait_for_mark(d, "end-seven.fseq")
    closed = harness.parse_log_line(d.wait_for_log("CloseSequenceFile() seven.fseq"))
    ran = harness.parse_log_line(d.wait_for_log('Running command "Run Script(mark.sh,end-seven.fseq)"'))
    assert closed.tid != ran.tid
    assert d.stop() == 0
