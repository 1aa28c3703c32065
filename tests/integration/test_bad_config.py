# The daemon starts and plays on with configuration files that are of the
# wrong shape, absurdly large, FIFOs or links to devices, and refuses command
# arguments that do not fit an int; each daemon in its own namespaces.
import json
import os
import urllib.parse

from nrptest import harness
from nrptest.fseq import write_fseq_v1
from test_http_api import request

CHANNELS = 16
LOG_LEVELS = "debug:Sequence,ChannelOut,E131Bridge,Command"
HUGE = 2147483647


def write_json(install, name, document):
    (install.media / "config" / name).write_text(json.dumps(document))


def play_a_sequence(daemon):
    """Plays a short sequence to its end through the configured outputs."""
    frames = [bytes((f + c + 1) % 256 for c in range(CHANNELS)) for f in range(10)]
    write_fseq_v1(daemon.install.media / "sequences" / "show.fseq", frames, step=25)
    daemon.send_command("StartSequence,show.fseq,0")
    daemon.wait_for_log("CloseSequenceFile() show.fseq")


def test_wrong_types_and_huge_counts_cost_only_their_entries(lab):
    install = lab.installation()
    write_json(install, "ci-universes.json", {"channelInputs": [
        {"type": "universes", "enabled": 1, "universes": [
            {"active": 1, "id": 1, "startChannel": 1, "channelCount": 5, "type": 1, "address": {}},
            {"active": 1, "id": 2, "universeCount": HUGE, "startChannel": 1, "channelCount": 512, "type": 0},
            {"active": 1, "id": 9, "startChannel": 1, "channelCount": 5, "type": 0}]}]})
    # Destinations stay inactive: nothing is sent anywhere.
    write_json(install, "co-universes.json", {"channelOutputs": [
        {"type": "universes", "enabled": 1, "startChannel": 1, "channelCount": -1, "universes": [
            {"active": 0, "type": {}, "id": 1, "startChannel": 1, "channelCount": 512},
            {"active": 0, "type": 0, "id": 1, "universeCount": HUGE, "startChannel": 1, "channelCount": 512},
            {"active": 0, "type": 0, "id": 1, "universeCount": [], "startChannel": 1, "channelCount": 512}]}]})
    write_json(install, "channeloutputs.json", {"channelOutputs": [
        {"type": ["Debug"], "enabled": 1, "startChannel": 1, "channelCount": CHANNELS},
        {"type": "Debug", "enabled": 1, "startChannel": "first", "channelCount": CHANNELS},
        {"type": "Debug", "enabled": 1, "startChannel": 1, "channelCount": CHANNELS}]})
    d = lab.daemon(["-f", "--log-level", LOG_LEVELS], install=install)
    d.wait_ready()
    play_a_sequence(d)

    log = d.log_text()
    config = install.media / "config"
    for line in (
            f'{config}/ci-universes.json: channel input 1 universe group 1 "address" is {{}}, not a text; skipping it',
            'co-universes.json: universe entry 1 "type" is {}, not a whole number; skipping it',
            'co-universes.json: universe entry 3 "universeCount" is [], not a whole number; skipping it',
            f'{config}/channeloutputs.json: channel output 1 "type" is ["Debug"], not a text; skipping it',
            f'{config}/channeloutputs.json: channel output 2 "startChannel" is "first", not a whole number; '
            'skipping it',
            "Configured Debug Channel Output"):
        assert line in log, line
    # The huge group is bounded once, before any universe is made.
    assert log.count(f"of {HUGE} universes") == 1
    assert d.running()
    assert d.stop() == 0


def test_fifos_and_devices_as_configuration_files_are_refused(lab):
    install = lab.installation()
    config = install.media / "config"
    install.settings_file.unlink()
    os.mkfifo(install.settings_file)
    os.mkfifo(config / "commandPresets.json")
    os.mkfifo(config / "channeloutputs.json")
    os.symlink("/dev/zero", config / "co-universes.json")
    os.symlink("/dev/zero", config / "ci-universes.json")
    d = lab.daemon(["-f"], install=install)
    d.wait_ready()

    status, _, text = request(d, "GET", "/commandPresets")
    assert status in (200, 404, 500), (status, text)
    log = d.log_text()
    # The settings file is refused before the log file is open: it is said on
    # standard error at once, then in the log and in the status warnings.
    refused = (f"The settings file {install.settings_file} could not be read (it is not a regular file); "
               "running on default settings")
    assert d.stderr.count(refused) == 1, d.stderr
    assert refused in log
    status, _, text = request(d, "GET", "/nrpd/status")
    assert status == 200
    assert refused in json.loads(text)["warnings"]
    for path in (config / "commandPresets.json", config / "channeloutputs.json",
                 config / "co-universes.json", config / "ci-universes.json"):
        assert f"Not reading {path}: it is not a regular file" in log, path
    assert d.running()
    assert d.stop() == 0


def test_integer_arguments_beyond_an_int_answer_an_error(lab):
    install = lab.installation()
    show = {"name": "Demo", "mainPlaylist": [{"type": "pause", "duration": 60}]}
    (install.media / "playlists" / "Demo.json").write_text(json.dumps(show))
    d = lab.daemon(["-f", "--log-level", "debug:Playlist"], install=install)
    d.wait_ready()

    path = "/command/" + urllib.parse.quote("Start Playlist At Item") + "/Demo/2147483648"
    status, _, text = request(d, "GET", path)
    assert (status, text) == (500, "Invalid argument item: '2147483648' is not a whole number from "
                                    "-2147483647 to 2147483647")
    # Still serving, and a fitting item still starts the playlist.
    status, _, text = request(d, "GET", "/command/" + urllib.parse.quote("Start Playlist At Item") + "/Demo/1")
    assert (status, text) == (200, "Playlist Starting")
    d.wait_for_log("Manually starting non-repeating playlist 'Demo'")
    assert d.running()
    assert d.stop() == 0
