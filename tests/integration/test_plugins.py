# User plug-ins as a show sees them: the recording library loaded through
# callbacks scripts in two plug-in directories changes frames at its two
# points in a frame's making (seen in the E1.31 a peer receives), answers its
# HTTP route, gets its main-loop descriptor and MultiSync plug-in data; a
# script plug-in runs its script at start, for playlist events and at stop;
# plug-in commands are listed and run. One daemon serves every test; the last
# test stops it.
import json
import os
import socket
import threading
import time

import pytest

from nrptest import harness
from nrptest.fseq import write_fseq_v1
from test_e131_output import PEER, write_universes
from test_effects import Wire
from test_http_api import command, request
from test_multisync import DAEMON, datagram, send

CHANNELS = 20
SHOW = bytes([0x11] * CHANNELS)
CONTROL_PORT = 32399
# The recording library's settings: its sequence hook sets channel 1, its
# channel hook channel 5, and a remap copies channel 5 to channel 10.
SEQUENCE_VALUE, CHANNEL_VALUE = 0x21, 0x55
RECORDER_SETTINGS = (f"sequenceChannel = 1\nsequenceValue = {SEQUENCE_VALUE}\n"
                     f"channelChannel = 5\nchannelValue = {CHANNEL_VALUE}\ncontrolPort = {CONTROL_PORT}\n")
REMAP = {"outputProcessors": [{"type": "Remap", "active": 1, "source": 5, "destination": 10, "count": 1,
                               "loops": 1}]}
MODELS = {"models": [{"Name": "Cover", "Type": "Channel", "StartChannel": 1, "ChannelCount": 3, "StringCount": 1,
                      "StrandsPerString": 1, "Orientation": "horizontal", "StartCorner": "TL"}]}

# A callbacks script: its answer to "--list", otherwise a line of its own
# path and its arguments, each in brackets, in the media directory's
# tmp/callbacks.calls.
CALLBACKS = """#!/bin/sh
if [ "$1" = --list ]; then echo '{answer}'; exit 0; fi
{{ for a in "$0" "$@"; do printf '[%s]' "$a"; done; echo; }} >> "{calls}"
"""
# A command script: its arguments, then the environment it was started with.
COMMAND_SCRIPT = """#!/bin/sh
{{ for a in "$0" "$@"; do printf '[%s]' "$a"; done; echo; tr '\\0' '\\n' < /proc/$$/environ | sort; }} > "{out}"
exit 3
"""


def executable(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(0o755)


def lines(path):
    try:
        return path.read_text().splitlines()
    except FileNotFoundError:
        return []


class Show:
    """The daemon with its plug-ins, the wire and the files its plug-ins write."""

    def __init__(self, lab):
        daemon_ns, peer = lab.cable(f"{DAEMON}/24", f"{PEER}/24")
        self.peer = peer
        self.wire = Wire(lab, peer)
        install = lab.installation()
        media = install.media
        self.media = media
        write_universes(media / "config" / "co-universes.json",
                        [{"type": 1, "id": 1, "startChannel": 1, "channelCount": CHANNELS, "address": PEER}])
        (media / "config" / "outputprocessors.json").write_text(json.dumps(REMAP))
        (media / "config" / "model-overlays.json").write_text(json.dumps(MODELS))
        (media / "config" / "plugin.Recorder").write_text(RECORDER_SETTINGS)
        write_fseq_v1(media / "sequences" / "show.fseq", [SHOW] * 2400, step=25)
        (media / "playlists" / "show.json").write_text(json.dumps(
            {"name": "show", "mainPlaylist": [{"type": "sequence", "sequenceName": "show.fseq"}]}))

        plugins = media / "plugins"
        self.calls = media / "tmp" / "callbacks.calls"
        self.recorder_calls = media / "tmp" / "Recorder.calls"
        library = install.root / "src" / "libTestRecorder.so"

        def plugin(name, answer):
            executable(plugins / name / "callbacks.sh", CALLBACKS.format(answer=answer, calls=self.calls))
            return plugins / name

        # The library twice: as lib<name>.so and as a file named after "c++:".
        os.symlink(library, plugin("alpha", "c++") / "libalpha.so")
        os.symlink(library, plugin("beta", "c++:recorder.so") / "recorder.so")
        os.symlink(install.root / "src" / "libTestInert.so", plugin("inert", "c++") / "libinert.so")
        tools = plugin("tools", "media,playlist,lifecycle")
        self.script_path = tools / "callbacks.sh"
        self.commands = tools / "commands"
        self.command_out = media / "tmp" / "command.out"
        executable(self.commands / "fire.sh", COMMAND_SCRIPT.format(out=self.command_out))
        (self.commands / "descriptions.json").write_text(json.dumps([
            {"name": "Tools Fire", "script": "fire.sh", "description": "Fires the tools",
             "args": [{"name": "Target", "type": "string"}]},
            {"name": "Tools Gone", "script": "missing.sh"}]))
        # Descriptions that hold no list of commands load nothing.
        for name, text in (("broken", "{not json"), ("odd", '{"name": "Odd", "script": "fire.sh"}')):
            (plugins / name / "commands").mkdir(parents=True)
            (plugins / name / "commands" / "descriptions.json").write_text(text)
            executable(plugins / name / "commands" / "fire.sh", "#!/bin/sh\n")

        self.daemon = lab.daemon(["-f", "--log-level", "debug:Plugin"], install=install, netns=daemon_ns)
        self.daemon.wait_ready()


@pytest.fixture(scope="module")
def show(module_lab):
    return Show(module_lab)


def test_the_script_plugin_starts_and_the_libraries_are_filed(show):
    tools = str(show.script_path)
    assert lines(show.calls)[0] == f"[{tools}][--type][lifecycle][startup]"
    assert lines(show.recorder_calls)[:2] == ["created", "created"]
    assert lines(show.recorder_calls).count("addControlCallbacks") == 2
    assert lines(show.recorder_calls).count("registerApis") == 2
    assert "Failed" not in show.daemon.log_text()


def test_the_frame_hooks_act_before_overlays_and_after_the_tester(show):
    d, wire = show.daemon, show.wire
    assert command(d, "Start Playlist", "show")[0] == 200
    hooked = bytearray(SHOW)
    hooked[0] = SEQUENCE_VALUE
    hooked[4] = hooked[9] = CHANNEL_VALUE
    wire.wait(lambda v: v == bytes(hooked), what="the sequence with both hooks' values")

    # The overlay lies over what the sequence hook set.
    assert request(d, "PUT", "/overlays/model/Cover/state", json.dumps({"State": 1}))[0] == 200
    assert request(d, "PUT", "/overlays/model/Cover/fill", json.dumps({"RGB": [0x40, 0x40, 0x40]}))[0] == 200
    covered = bytearray(hooked)
    covered[0:3] = bytes([0x40] * 3)
    wire.wait(lambda v: v == bytes(covered), what="the overlay over the sequence hook")

    # The tester lies under what the channel hook set, and the remap copies that.
    fill = {"enabled": 1, "mode": "RGBFill", "color1": 255, "color2": 255, "color3": 255,
            "channelSet": f"1-{CHANNELS}", "cycleMS": 1000}
    assert request(d, "POST", "/nrpd/testing", json.dumps(fill))[0] == 200
    tested = bytearray([255] * CHANNELS)
    tested[4] = tested[9] = CHANNEL_VALUE
    wire.wait(lambda v: v == bytes(tested), what="the channel hook over the tester")

    assert request(d, "POST", "/nrpd/testing", json.dumps({"enabled": 0}))[0] == 200
    assert request(d, "PUT", "/overlays/model/Cover/state", json.dumps({"State": 0}))[0] == 200
    assert command(d, "Stop Now")[0] == 200
    assert lines(show.recorder_calls).count("modifySequenceData") == 2


def test_playlist_events_reach_both_kinds_of_plugin(show):
    harness.wait_for(lambda: any('"Action":"stop"' in line for line in lines(show.calls)), 20,
                     what="the playlist's stop")
    events = [json.loads(line[line.index("[--data][") + 9:-1]) for line in lines(show.calls) if "[playlist]" in line]
    first = events[0]
    assert (first["Action"], first["Section"], first["Item"], first["name"]) == ("start", "MainPlaylist", 0, "show")
    assert first["currentEntry"]["sequenceName"] == "show.fseq"
    assert events[-1]["Action"] == "stop"
    assert lines(show.recorder_calls).count("playlistCallback start MainPlaylist 0") == 2


def test_the_library_serves_its_route_its_descriptor_and_its_multisync_data(show):
    d = show.daemon
    assert request(d, "GET", "/Recorder") == (200, "text/plain", "Recorder answers\n")

    with harness.in_netns(d.netns.name):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        sock.sendto(b"knock", ("127.0.0.1", CONTROL_PORT))
    finally:
        sock.close()
    # Both instances asked for the port; the first one has it.
    harness.wait_for(lambda: "control knock main" in lines(show.recorder_calls), 10,
                     what="the control callback on the main loop")

    send(show.peer, PEER, datagram(5, b"Recorder\0for every Recorder"), datagram(5, b"Nobody\0lost"))
    harness.wait_for(lambda: lines(show.recorder_calls).count("multiSyncData for every Recorder") == 2, 10,
                     what="the plug-in data for both instances")
    assert not any("lost" in line for line in lines(show.recorder_calls))


def test_plugin_commands_are_listed_and_run_their_scripts(show):
    d = show.daemon
    status, _, text = request(d, "GET", "/commands")
    assert status == 200
    listed = {c["name"]: c for c in json.loads(text)}
    assert listed["Tools Fire"] == {"name": "Tools Fire", "description": "Fires the tools",
                                    "args": [{"name": "Target", "type": "string"}]}
    assert "Tools Gone" not in listed and "Odd" not in listed

    # The script fails, and the command still completes.
    assert command(d, "Tools Fire", "the stage", "") == (200, "text/plain", "Tools Fire complete")
    folder = f"{show.commands}/"
    assert show.command_out.read_text() == (
        f"[{folder}/fire.sh][the stage][]\n"
        f"MEDIADIR={show.media}\nNRPDIR={d.install.root}\nSCRIPTDIR={folder}\n")


def test_at_stop_the_script_runs_shutdown_and_libraries_close_after_their_plugins(show):
    assert show.daemon.stop() == 0
    assert lines(show.calls)[-1] == f"[{show.script_path}][--type][lifecycle][shutdown]"
    calls = lines(show.recorder_calls)
    assert calls.count("deleted") == 2 and calls.count("unregisterApis") == 2
    assert "unloaded" in calls and calls.index("unloaded") > max(i for i, c in enumerate(calls) if c == "deleted")


# A playlist callback that notes it began, then waits until the test lets it
# end; a plug-in command whose script never ends.
SLOW_CALLBACKS = """#!/bin/sh
if [ "$1" = --list ]; then echo playlist; exit 0; fi
touch "{entered}"
while [ ! -e "{release}" ]; do sleep 0.05; done
echo released >> "{done}"
"""
ENDLESS_COMMAND = """#!/bin/sh
touch "{started}"
while :; do sleep 1; done
"""


def test_slow_scripts_hold_up_neither_a_start_nor_the_status_nor_the_stop(lab):
    install = lab.installation()
    media = install.media
    tmp = media / "tmp"
    entered, release, done, started = (tmp / name for name in ("entered", "release", "done", "started"))
    slow = media / "plugins" / "slow"
    executable(slow / "callbacks.sh", SLOW_CALLBACKS.format(entered=entered, release=release, done=done))
    executable(slow / "commands" / "hang.sh", ENDLESS_COMMAND.format(started=started))
    (slow / "commands" / "descriptions.json").write_text(json.dumps([{"name": "Slow Hang", "script": "hang.sh"}]))
    write_fseq_v1(media / "sequences" / "show.fseq", [SHOW] * 400, step=25)
    (media / "playlists" / "show.json").write_text(json.dumps(
        {"name": "show", "mainPlaylist": [{"type": "sequence", "sequenceName": "show.fseq"}]}))
    d = lab.daemon(["-f", "--log-level", "debug:Plugin,Playlist"], install=install)
    d.wait_ready()

    # The start's event runs the script, which waits; the start does not.
    assert command(d, "Start Playlist", "show") == (200, "text/plain", "Playlist Starting")
    harness.wait_for(entered.exists, 20, what="the playlist callback")
    status, _, text = request(d, "GET", "/nrpd/status")
    assert status == 200 and json.loads(text)["current_playlist"]["playlist"] == "show"
    assert not done.exists()
    release.touch()
    harness.wait_for(done.exists, 20, what="the released callback")

    # A command whose script never ends: the stop ends the script, answers
    # the request and ends the daemon.
    answers = []

    def run():
        try:
            answers.append(command(d, "Slow Hang"))
        except OSError as error:
            answers.append(error)
    client = threading.Thread(target=run)
    client.start()
    harness.wait_for(started.exists, 20, what="the command's script")
    assert d.stop() == 0
    client.join()
    # The server may close the connection as it stops rather than answer.
    assert answers == [(500, "text/plain", "Slow Hang did not finish and was ended")] or \
        isinstance(answers[0], OSError), answers
    assert "hang.sh (process" in d.log_text() and "is still running; ending it" in d.log_text()
