# Black-box tests of nrpd's command line, start-up files, log output, detaching
# and shutdown, each daemon in its own network and mount namespaces.
import json
import os
from collections import Counter
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from nrptest import harness
from test_http_api import command

LEVEL_NAMES = ("error", "warn", "info", "debug", "excess")

USAGE = """\
Usage: {program} [OPTION...]

nrpd is the Tarvel Player daemon.

Options:
  -f, --foreground              - Don't daemonize the application.  In the
                                  foreground, all logging will be on the
                                  console instead of the log file
  -d, --daemonize               - Daemonize even if the config file says not to.
  -v, --volume VOLUME           - Set a volume (over-written by config file)
  -m, --mode MODE               - Set the mode: "player", "bridge",
                                  "master", or "remote"
  -l, --log-file FILENAME       - Set the log file
  -H  --detect-hardware         - Detect Tarvel hardware on SPI port
  -C  --configure-hardware      - Configured detected Tarvel hardware on SPI
  -h, --help                    - This menu.
      --log-level LEVEL         - Set the global log output level (all loggers):
                                  "info", "warn", "debug", "excess")
      --log-level LEVEL:logger  - Set the loger level for one or more loggers.
                                  each level should be spereated by semicolon
                                  with one or more loggers seperated by comma
                                  example: debug:schedule,player;excess:mqtt 
                                  valid loggers are: 
                                    ChannelData - channel data itself
                                    ChannelOut  - channel output code
                                    Command     - command processing
                                    Control     - Control socket debugging
                                    E131Bridge  - E1.31 bridge
                                    Effect      - Effects sequences
                                    General     - general messages
                                    GPIO        - GPIO Input handling
                                    HTTP        - HTTP API requests
                                    MediaOut    - Media file handling
                                    Playlist    - Playlist handling
                                    Plugin      - Plugin handling
                                    Schedule    - Playlist scheduling
                                    Sequence    - Sequence parsing
                                    Setting     - Settings parsing
                                    Sync        - Player/Remote Synchronization
                                  The default logging is read from settings
"""

STOP_LINES = ["Shutting down main loop.", "Stopping channel output thread.",
              "Main Loop complete, shutting down."]

RULE = "========================================="


def all_at(level):
    return f"{level}:" + ",".join(harness.LOGGERS)


def in_order(needles, haystack):
    """True when every needle occurs in haystack, in the given order."""
    it = iter(haystack)
    return all(any(n == h for h in it) for n in needles)


@pytest.fixture(scope="module")
def version(build):
    return harness.build_version(build)


# ---------------------------------------------------------------- options that exit

def test_help_prints_usage_and_exits_0(lab):
    install = lab.installation()
    result = lab.run(["-h"], install=install)
    assert result.returncode == 0
    assert result.stdout == USAGE.format(program=install.program)
    assert result.stderr == ""


@pytest.mark.parametrize("args, complaint", [
    (["-z"], "invalid option -- 'z'"),
    (["--bogus"], "unrecognized option '--bogus'"),
    (["-m"], "option requires an argument -- 'm'"),
    (["--log-level"], "option '--log-level' requires an argument"),
    (["-f", "-q"], "invalid option -- 'q'"),
])
def test_bad_option_prints_parser_error_then_usage_and_exits_1(lab, args, complaint):
    install = lab.installation()
    result = lab.run(args, install=install)
    assert result.returncode == 1
    assert result.stderr == f"{install.program}: {complaint}\n"
    assert result.stdout == USAGE.format(program=install.program)


@pytest.mark.parametrize("args, mode_line", [
    (["-m", "bridge"], None),        # the usage text names it, but only the settings file takes it
    (["-m", ""], None),
    (["-m", "Player"], None),
    (["-f", "-m", "remote", "-m", "bogus"], None),
    (["-V"], 'nrpMode = "bogus"\n'),  # the settings file is read before any option
    (["-V"], 'nrpMode = ""\n'),
])
def test_bad_mode_exits_1_with_error_text(lab, args, mode_line):
    result = lab.run(args, settings=mode_line or {})
    assert (result.returncode, result.stderr, result.stdout) == (1, "Error parsing mode\n", "")


def test_version_option_prints_version_and_exits_0(lab, version):
    result = lab.run(["-V"])
    assert result.returncode == 0
    assert version[0] in result.stdout
    assert version[1] in result.stdout


@pytest.mark.parametrize("option", ["-H", "-C"])
def test_hardware_detection_without_a_board_says_so_on_the_console_and_exits_0(lab, option):
    if os.path.exists("/dev/spidev0.0"):
        pytest.skip("this machine has SPI port 0")
    install = lab.installation()
    result = lab.run([option], install=install)
    assert (result.returncode, result.stderr) == (0, "")
    lines = [harness.parse_log_line(line) for line in result.stdout.splitlines()]
    assert [(line.logger, line.message) for line in lines] == [
        ("ChannelOut", "Unable to set SPI speed to detect hardware")], result.stdout
    # The console is the only log output while detecting.
    assert "SPI" not in install.log_text()


@pytest.mark.parametrize("levels, printed", [
    ("debug", all_at("debug")),
    ("excess:ChannelData",
     "info:General,ChannelOut;excess:ChannelData;info:Command,E131Bridge,Effect,MediaOut,"
     "Playlist,Schedule,Sequence,Settings,Control,Sync,Plugin,GPIO,HTTP"),
    ("debug:Playlist;bogus",
     "info:General,ChannelOut,ChannelData,Command,E131Bridge,Effect,MediaOut;debug:Playlist;"
     "info:Schedule,Sequence,Settings,Control,Sync,Plugin,GPIO,HTTP"),
    ("warn:HTTP,General;excess:Sync",
     "warn:General;info:ChannelOut,ChannelData,Command,E131Bridge,Effect,MediaOut,Playlist,"
     "Schedule,Sequence,Settings,Control;excess:Sync;info:Plugin,GPIO;warn:HTTP"),
    ("trace:Playlist", None),
    ("debug:Nobody", None),
    ("", None),
])
def test_log_level_option_prints_level_text_first(lab, version, levels, printed):
    # -V after it ends the run once the level option has been applied.
    result = lab.run(["--log-level", levels, "-V"])
    assert result.returncode == 0
    first, _, rest = result.stdout.partition("\n")
    if printed is None:
        assert not re.match(r"(%s):" % "|".join(LEVEL_NAMES), first)
    else:
        assert first == printed
        assert version[0] in rest


# ---------------------------------------------------------------- a foreground run

@pytest.fixture(scope="module")
def plain_run(module_lab):
    """One foreground daemon in a namespace with only lo, started with a stale
    runtime information file, stopped with SIGTERM."""
    install = module_lab.installation()
    info = install.media / "nrp-info.json"
    info.write_text('{"addresses": "10.9.9.9"}\n')
    started = time.time()
    d = module_lab.daemon(["-f"], install=install)
    d.wait_ready()
    info_while_running = info.exists()
    status = d.stop(signal.SIGTERM)
    return {"daemon": d, "status": status, "started": started, "stopped": time.time(),
            "lines": d.log_lines(), "info_while_running": info_while_running}


def test_log_file_lines_follow_the_log_format(plain_run):
    d, lines = plain_run["daemon"], plain_run["lines"]
    unparsed = [d.log_text().splitlines()[i] for i, p in enumerate(lines) if p is None]
    assert unparsed == []
    assert {p.logger for p in lines} <= set(harness.LOGGERS)
    for p in lines:
        assert plain_run["started"] - 2 <= p.timestamp <= plain_run["stopped"] + 2, p.text
        assert p.file and p.line > 0
    ready = next(p for p in lines if p.message == harness.READY_TEXT)
    # Logged from the main thread, whose kernel thread id is the process id.
    assert (ready.tid, ready.logger) == (d.pid, "General")


def test_log_file_starts_with_version_banner(plain_run, version):
    banner = plain_run["lines"][:4]
    assert [p.message for p in banner] == [RULE, f"NRP {version[0]}", f"Branch: {version[1]}", RULE]
    assert {p.logger for p in banner} == {"General"}


def test_sigterm_stops_in_order_with_status_0(plain_run):
    assert plain_run["status"] == 0
    messages = [p.message for p in plain_run["lines"]]
    after_ready = messages[messages.index(harness.READY_TEXT):]
    assert in_order(STOP_LINES, after_ready), after_ready


def test_runtime_info_file_removed_without_an_address(plain_run):
    d = plain_run["daemon"]
    path = d.install.media / "nrp-info.json"
    assert not plain_run["info_while_running"]
    assert f"Not creating {path} as no IP addresses found" in d.messages()


def test_sigint_stops_in_order_with_status_0(lab):
    d = lab.daemon(["-f"])
    d.wait_ready()
    assert d.stop(signal.SIGINT) == 0
    messages = d.messages()
    assert in_order([harness.READY_TEXT] + STOP_LINES, messages), messages


def test_a_broken_pipe_does_not_end_the_daemon(lab):
    # A write to a peer that went away (an X server stopped under a window)
    # raises SIGPIPE in the writing thread; the daemon catches it, so the
    # write fails instead, and the programs it starts get the default back.
    d = lab.daemon(["-f"])
    d.wait_ready()
    d.send_signal(signal.SIGPIPE)
    d.send_signal(signal.SIGPIPE)
    status = Path(f"/proc/{d.pid}/status").read_text()
    caught = int(re.search(r"^SigCgt:\s*([0-9a-f]+)", status, re.M).group(1), 16)
    assert caught & (1 << (signal.SIGPIPE - 1))
    assert d.stop() == 0


def test_foreground_debug_run_echoes_log_to_stdout(lab):
    d = lab.daemon(["-f", "--log-level", "debug"])
    d.wait_ready()
    assert d.stop() == 0
    stdout = d.stdout.splitlines()
    # The level text comes before any log line.
    assert stdout[0] == all_at("debug")
    # Threads may interleave file and echo writes differently, so compare as multisets.
    assert not Counter(d.log_text().splitlines()) - Counter(stdout[1:])
    assert "MainLoop()" in d.messages()


def test_later_options_override_earlier_ones(lab):
    install = lab.installation()
    other_log = install.dir / "elsewhere.log"
    # -f after -d keeps the daemon in the foreground; -l moves the log.
    d = lab.daemon(["-d", "-f", "-l", str(other_log)], install=install)
    harness.wait_for(lambda: harness.READY_TEXT in (other_log.read_text() if other_log.exists() else ""),
                     harness.READY_TIMEOUT, what="the ready line in the -l log file")
    assert d.running()
    assert d.stop() == 0
    assert not install.log_file.exists()


# ---------------------------------------------------------------- start-up files

def test_runtime_info_file_lists_every_address(lab, version):
    ns, peer_a, peer_b = lab.namespace(), lab.namespace(), lab.namespace()
    lab.link(ns, peer_a, "192.168.235.2/24", "192.168.235.3/24")
    lab.link(ns, peer_b, "192.168.236.2/24", "192.168.236.3/24", if_a="eth1")
    d = lab.daemon(["-f"], netns=ns)
    d.wait_ready()
    text = (d.install.media / "nrp-info.json").read_text()
    info = json.loads(text)
    assert {"hostname", "uuid", "nrpMode"} <= info.keys()
    assert info["version"] == version[0]
    assert "address" not in info
    assert sorted(info["addresses"].split(",")) == ["192.168.235.2", "192.168.236.2"]
    # Written for people to read: one tab per level.
    assert re.search(r'^\t"addresses" : ', text, re.M)
    assert d.stop() == 0


def test_restart_marker_is_deleted_at_start(lab):
    install = lab.installation()
    marker = install.media / "tmp" / "nrpd_restarted"
    marker.write_text("")
    d = lab.daemon(["-f"], install=install)
    d.wait_ready()
    assert not marker.exists()
    assert d.stop() == 0


MASTER_BEFORE = 'nrpMode = "master"\n\nHostName = "show"\n\n\nvolume = "70"\n'


@pytest.mark.parametrize("before, after", [
    (MASTER_BEFORE, 'nrpMode = "player"\nHostName = "show"\nvolume = "70"\nMultiSyncEnabled = "1"\n'),
    ('HostName = "show"\nMultiSyncEnabled = "0"\n\nnrpMode = "master"\n',
     'HostName = "show"\nMultiSyncEnabled = "1"\nnrpMode = "player"\n'),
    ('nrpMode = "bridge"\n\nvolume = "70"\n', 'nrpMode = "player"\nvolume = "70"\n'),
    ('nrpMode = "remote"\n\nvolume = "70"\n', None),
    ('nrpMode = "player"\n\nvolume = "70"\n', None),
])
def test_old_mode_lines_are_rewritten_on_disk(lab, before, after):
    # The settings file is read and upgraded before options are looked at.
    install = lab.installation(settings=before)
    assert lab.run(["-V"], install=install).returncode == 0
    assert install.settings_file.read_text() == (after or before)


def test_media_root_file_content_is_trimmed(lab):
    install = lab.installation(settings='nrpMode = "master"\n')
    (install.root / "www" / "media_root.txt").write_text(f" \t{install.media}\n\n")
    assert lab.run(["-V"], install=install).returncode == 0
    # The settings file was found in the trimmed directory and upgraded there.
    assert install.settings_file.read_text() == 'nrpMode = "player"\nMultiSyncEnabled = "1"\n'


def test_missing_media_root_file_is_created_with_the_default(lab):
    install = lab.installation()
    media_root = install.root / "www" / "media_root.txt"
    media_root.unlink()
    assert lab.run(["-V"], install=install).returncode == 0
    assert media_root.read_text() == "/home/nrp/media"


def test_an_empty_media_folder_gets_its_standard_folders(lab):
    install = lab.installation()
    shutil.rmtree(install.media)
    install.media.mkdir()
    d = lab.daemon(["-f"], install=install)
    d.wait_ready()
    for folder in ("config", "logs", "tmp", "scripts", "sequences", "music", "videos", "images", "effects",
                   "playlists", "plugins", "upload"):
        assert (install.media / folder).is_dir(), folder
    assert "Created the missing folders of the media folder" in d.log_text()
    assert "Unable to open log file" not in d.stderr
    assert d.stop() == 0


def test_a_missing_media_folder_is_said_once(lab):
    install = lab.installation()
    shutil.rmtree(install.media)
    d = lab.daemon(["-f"], install=install)
    # Every log line still reaches standard error.
    harness.wait_for(lambda: harness.READY_TEXT in d.stderr, harness.READY_TIMEOUT, what="the ready line")
    stderr = d.stderr
    missing = (f"The media folder {install.media} does not exist: create it, or name another one in "
               f"{install.root}/www/media_root.txt; running on default settings")
    assert stderr.startswith(missing + "\n"), stderr
    assert stderr.count("Unable to open log file") == 1, stderr
    assert not install.media.exists()
    assert d.stop() == 0


# ---------------------------------------------------------------- detaching and restart

def test_daemonize_detaches_and_runs_on(lab):
    d = lab.daemon(["-d"])
    assert d.adopt_detached() == 0
    assert d.pid != d.proc.pid
    assert d.stdout == "" and d.stderr == ""
    d.wait_ready()
    for fd in (0, 1, 2):
        assert os.readlink(f"/proc/{d.pid}/fd/{fd}") == "/dev/null"
    # Left the starter's session and is no session leader, so it cannot get a terminal back.
    assert os.getsid(d.pid) not in (d.pid, os.getsid(0))
    ready = next(p for p in d.log_lines() if p and p.message == harness.READY_TEXT)
    assert ready.tid == d.pid
    d.stop()
    assert in_order(STOP_LINES, d.messages())


def test_restart_keeps_pid_and_passes_levels(lab):
    d = lab.daemon(["-f", "--log-level", "debug:Playlist"])
    d.wait_ready()
    since = len(d.log_text().splitlines())
    d.send_command("restart")
    d.wait_for_log("Performing Restart.", since=since)
    d.wait_for_log(harness.READY_TEXT, since=since)
    assert d.running()
    assert harness.process_cmdline(d.pid) == [
        str(d.install.program), "-f", "--log-level",
        "info:General,ChannelOut,ChannelData,Command,E131Bridge,Effect,MediaOut;debug:Playlist;"
        "info:Schedule,Sequence,Settings,Control,Sync,Plugin,GPIO,HTTP",
        "-r"]
    assert d.stop() == 0


def test_a_stop_while_an_image_entry_is_loaded_releases_the_playlist_first(lab):
    gm = harness.require_program("gm", "graphicsmagick")
    install = lab.installation()
    sign = {"Name": "Sign", "Type": "Channel", "StartChannel": 1, "ChannelCount": 12, "StringCount": 1,
            "StrandsPerString": 1, "Orientation": "horizontal", "StartCorner": "TL"}
    (install.media / "config" / "model-overlays.json").write_text(json.dumps({"models": [sign]}))
    images = install.media / "images"
    images.mkdir(exist_ok=True)
    subprocess.run([gm, "convert", "-size", "4x1", "xc:#FF0000", str(images / "red.png")], check=True)
    entries = [{"type": "image", "modelName": "Sign", "imagePath": "red.png"}, {"type": "pause", "duration": 600}]
    (install.media / "playlists" / "picture.json").write_text(json.dumps({"name": "picture",
                                                                          "mainPlaylist": entries}))
    d = lab.daemon(["-f", "--log-level", "debug:Playlist"], install=install)
    d.wait_ready()
    assert command(d, "Start Playlist", "picture") == (200, "text/plain", "Playlist Starting")
    d.wait_for_log("PlaylistEntryPause::StartPlaying()")
    # The image entry, still loaded, goes before the overlay models it drew on.
    assert d.stop() == 0, d.stderr[-4000:]
    assert "ERROR: AddressSanitizer" not in d.stderr
    assert in_order(["Main Loop complete, shutting down.", "Playlist::StopNow(0)"], d.messages())
