# The nrp client against peers that record what it sends: a fake daemon on
# /run/nrpd/NRPD that answers "ok:" and the request, and a fake web interface
# on 127.0.0.1:80, both in a private network and mount namespace of the test.
import json
import subprocess
import time

import pytest

from nrptest import harness

# Records every datagram and HTTP request as a JSON line on standard output.
FAKE_PEERS = r"""
import json, os, socket, sys, threading
from http.server import BaseHTTPRequestHandler, HTTPServer
lock = threading.Lock()
def record(kind, **fields):
    with lock:
        sys.stdout.write(json.dumps(dict(kind=kind, **fields)) + "\n")
        sys.stdout.flush()
class Web(BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        record("http", path=self.path, body=body.decode(), type=self.headers.get("Content-Type"))
        answer = b"Playlist Starting"
        self.send_response(200)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)
    def log_message(self, *args):
        pass
web = HTTPServer(("127.0.0.1", 80), Web)
threading.Thread(target=web.serve_forever, daemon=True).start()
os.makedirs("/run/nrpd", exist_ok=True)
daemon = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
daemon.bind("/run/nrpd/NRPD")
record("ready")
while True:
    data, sender = daemon.recvfrom(65536)
    record("datagram", data=data.decode("latin-1"))
    daemon.sendto(b"ok:" + data, sender)
"""

# A private /run and /tmp, then the program.
PRIVATE_MOUNTS = 'mount -t tmpfs none /run && mount -t tmpfs none /tmp && exec "$@"'

USAGE = """Usage: %s [OPTION...]

nrp is the Tarvel Player CLI helper utility.  It can be used to query
certain information and send commands to a running nrpd daemon.

Options:
  -V                           - Print version information
  -s                           - Get nrpd status
  -v VOLUME                    - Set volume to 'VOLUME'
  -p PLAYLISTNAME [STARTITEM]  - Play Playlist PLAYLISTNAME in repeat mode
  -P PLAYLISTNAME [STARTITEM]  - Play Playlist PLAYLISTNAME once, optionally
                                 starting on item STARTITEM in the playlist
  -c PLAYLIST_ACTION           - Perform a playlist action.  Actions include:
                                 next     - skip to next item in the playlist
                                 prev     - jump back to previous item
                                 stop     - stop the playlist immediately
                                 graceful - stop the playlist gracefully
                                 pause    - pause a sequence (not media)
                                 step     - single-step a paused sequence
                                 stepback - step a paused sequence backwards
  -S                           - Stop Playlist gracefully
  -L                           - Stop Playlist gracefully after current loop
  -d                           - Stop Playlist immediately
  -q                           - Shutdown nrpd daemon
  -r                           - Restart nrpd daemon
  -R                           - Reload schedule config file
  -e EFFECTNAME[,CH[,LOOP]]    - Start Effect EFFECTNAME with optional
                                 start channel set to CH and optional
                                 looping if LOOP is set to 1
  -E EFFECTNAME                - Stop Effect EFFECTNAME
  -t Slot#                     - Trigger NRP Command Preset in Slot#
  -G GPIO MODE                 - Configure the given GPIO to MODE. MODEs include:
                                 Input    - Set to Input. For PiFace inputs this only enables the pull-up
                                 Output   - Set to Output. (This is not needed for PiFace outputs)
                                 SoftPWM  - Set to Software PWM.
  -g GPIO MODE VALUE           - Set the given GPIO to VALUE applicable to the given MODEs defined above
                                 VALUE is ignored for Input mode
  -C NRPCOMMAND ARG1 ARG2 ...  - Trigger the NRP Command

"""


class Peers:
    """The fake daemon and web interface, and what they recorded."""

    def __init__(self, lab, build):
        self.program = str(build / "src" / "nrp")
        ns = lab.namespace()
        self.record = harness.temp_base(build) / f"nrp-peers-{harness._unique()}"
        with open(self.record, "w") as out:
            self.proc = subprocess.Popen(
                ns.exec_cmd(["unshare", "-m", "--propagation", "private", "sh", "-c", PRIVATE_MOUNTS, "sh",
                             harness.PYTHON, "-c", FAKE_PEERS]),
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE)
        harness.wait_for(lambda: self.records(), 20, what="the fake daemon")

    def records(self, kind=None):
        lines = [json.loads(line) for line in self.record.read_text().splitlines()]
        return [r for r in lines if kind is None or r["kind"] == kind]

    def nrp(self, *args):
        done = subprocess.run(["nsenter", "-t", str(self.proc.pid), "-m", "-n", self.program, *args],
                              capture_output=True, timeout=30)
        assert done.returncode == 0, done.stderr
        return done.stdout.decode("latin-1")

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.record.unlink()


@pytest.fixture(scope="module")
def peers(module_lab, build):
    p = Peers(module_lab, build)
    yield p
    p.close()


LONG_NAME = "x" * 9000

SENT = [
    (["-s"], "s"),
    # Single-dash options match on their first two characters.
    (["-sx"], "s"),
    (["-v", "40"], "v,40,"),
    (["-v"], "v,,"),
    (["-p", "Main Show", "3"], "p,Main Show,3,"),
    (["-P", "Main Show"], "P,Main Show,,"),
    (["-S"], "StopGracefully"),
    (["-L"], "StopGracefullyAfterLoop"),
    (["-d"], "StopNow"),
    (["-q"], "q"),
    (["-r"], "restart"),
    (["-R"], "R"),
    (["-c", "next"], "NextPlaylistItem"),
    (["-c", "prev"], "PrevPlaylistItem"),
    (["-c", "pause"], "ToggleSequencePause"),
    (["-c", "step"], "SingleStepSequence"),
    (["-c", "stepback"], "SingleStepSequenceBack"),
    (["-c", "stop"], "StopNow"),
    (["-c", "graceful"], "StopGracefully"),
    (["-c", "bogus"], ""),
    (["-e", "Tree"], "e,Tree,1,0,"),
    # A left-out loop flag is sent as its default: the daemon refuses an effect without one.
    (["-e", "Tree,5"], "e,Tree,5,0,"),
    (["-e", "Tree,5,"], "e,Tree,5,0,"),
    (["-e", "Tree,5,1"], "e,Tree,5,1,"),
    (["-E", "ALL"], "StopAllEffects,"),
    (["-E", "Tree"], "StopEffectByName,Tree,"),
    (["-t", "3"], "t,3,"),
    (["--log-level", "debug"], "LogLevel,debug,"),
    (["--log-mask", "a,b,c"], "LogMask,a;b;c,"),
    (["--log-mask", "m," * 100], "LogMask," + ("m;" * 100)[:127] + ","),
    (["-G", "5"], "SetupExtGPIO,5,"),
    (["-G", "5", "Output"], "SetupExtGPIO,5,Output,"),
    (["-g", "5"], "ExtGPIO,5"),
    (["-g", "5", "Output", "1"], "ExtGPIO,5,Output,1"),
    # Longer than any fixed buffer the text could have been built in.
    (["-E", LONG_NAME], "StopEffectByName," + LONG_NAME + ","),
]


def test_each_option_sends_its_words_and_prints_the_answer_as_it_came(peers):
    for args, words in SENT:
        before = len(peers.records("datagram"))
        out = peers.nrp(*args)
        sent = peers.records("datagram")[before:]
        assert [r["data"] for r in sent] == [words], args
        # The answer as received, no newline added, cut to 256 bytes.
        assert out == ("ok:" + words)[:256], args


def test_the_usage_text_and_lines_that_send_nothing(peers, build):
    before = len(peers.records())
    for args in (["-h"], ["-x"], ["-g", "5", "Output"], ["-g"], ["-G"], ["-G", "1", "2", "3"], ["-p"],
                 ["-e"], ["-C"], ["--log-level"]):
        assert peers.nrp(*args) == USAGE % peers.program, args
    version, branch = harness.build_version(build)
    assert peers.nrp("-V") == f"NRP version {version}\nBranch: {branch}\n"
    assert peers.nrp() == ""
    assert len(peers.records()) == before


def test_C_posts_the_command_to_the_web_interface(peers):
    out = peers.nrp("-C", "Start Playlist", "Main", "1")
    assert out == "Result: Playlist Starting\n"
    assert peers.nrp("-C", "Stop Now") == "Result: Playlist Starting\n"
    posted = peers.records("http")[-2:]
    assert [p["path"] for p in posted] == ["/api/command"] * 2
    assert posted[0]["body"] == '{"args":["Main","1"],"command":"Start Playlist"}'
    assert posted[1]["body"] == '{"command":"Stop Now"}'
    assert posted[0]["type"] == "application/json"


def test_without_a_daemon_it_prints_false_after_about_two_seconds(lab, build):
    ns = lab.namespace()
    script = PRIVATE_MOUNTS.replace('exec "$@"', '"$@" && printf "|" && stat -c %a /run/nrpd')
    program = str(build / "src" / "nrp")
    started = time.monotonic()
    done = subprocess.run(ns.exec_cmd(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                                       program, "-s"]), capture_output=True, text=True, timeout=120)
    took = time.monotonic() - started
    assert done.returncode == 0, done.stderr
    # The folder it had to make has the daemon's mode, not a wider one.
    assert done.stdout == "false|770\n"
    # It waited for an answer; that it gave up is the run's ending at all.
    assert took > 1.5

    # Nothing listens on port 80 either.
    done = subprocess.run(ns.exec_cmd(["unshare", "-m", "--propagation", "private", "sh", "-c", PRIVATE_MOUNTS,
                                       "sh", program, "-C", "Stop Now"]), capture_output=True, text=True,
                          timeout=30)
    assert (done.returncode, done.stdout) == (0, "Result: \n")
