# Dynamic playlist entries in the daemon: entries read from a file, from a
# plug-in's pages and from a queue served over HTTP play in the entry's place
# and show in the status; a graceful stop skips what is left; and documents
# that ask for more than a playlist file could are refused while the daemon
# plays on. The web pages are a small HTTP server on 127.0.0.1:80 inside the
# daemon's network namespace.
import json
import socket
import subprocess

import pytest

from nrptest import harness
from test_http_api import command, request

LOG_LEVELS = "debug:Playlist,Command"

# Each run appends its first argument (one word) as a line to "marks" in the
# scripts folder.
MARK_SCRIPT = 'echo "$1" >> marks\n'

# Serves the documents in the folder it is given: "/doc/<name>" is the file
# <name>.json; "/plugin.php" answers "loadNextItem" with <plugin>.json and the
# other steps with "ok"; "/queue" hands out the files of "queue/" in name
# order, removing each, then empty answers; "/big" is 10 MiB. Every request's
# path goes to "requests".
SERVER = r'''
import http.server, os, sys, urllib.parse
root = sys.argv[1]

def read(name):
    with open(os.path.join(root, name), "rb") as f:
        return f.read()

class Pages(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        with open(os.path.join(root, "requests"), "a") as log:
            log.write(self.path + "\n")
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        body = b""
        if url.path == "/plugin.php":
            load = query.get("command") == ["loadNextItem"]
            body = read(query["plugin"][0] + ".json") if load else b"ok"
        elif url.path == "/queue":
            waiting = sorted(os.listdir(os.path.join(root, "queue")))
            if waiting:
                body = read(os.path.join("queue", waiting[0]))
                os.remove(os.path.join(root, "queue", waiting[0]))
        elif url.path == "/big":
            body = b" " * (10 * 1024 * 1024)
        elif url.path.startswith("/doc/"):
            body = read(url.path[5:] + ".json")
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass

    def log_message(self, *args):
        pass

http.server.ThreadingHTTPServer(("127.0.0.1", 80), Pages).serve_forever()
'''


def mark(tag, blocking=True):
    return {"type": "script", "scriptName": "mark.sh", "scriptArgs": tag, "blocking": blocking}


def pause(seconds):
    return {"type": "pause", "duration": seconds}


class Show:
    """A daemon with the mark script, and the page server in its namespace."""

    def __init__(self, lab):
        self.install = lab.installation()
        (self.install.media / "scripts" / "mark.sh").write_text(MARK_SCRIPT)
        self.pages = self.install.dir / "pages"
        (self.pages / "queue").mkdir(parents=True)
        server = self.install.dir / "pages.py"
        server.write_text(SERVER)
        self.daemon = lab.daemon(["-f", "--log-level", LOG_LEVELS], install=self.install)
        self.daemon.wait_ready()
        self.server = subprocess.Popen(self.daemon.netns.exec_cmd([harness.PYTHON, str(server), str(self.pages)]))
        harness.wait_for(self.serving, 10, what="the page server")

    def serving(self):
        try:
            with harness.in_netns(self.daemon.netns.name):
                socket.create_connection(("127.0.0.1", 80), timeout=1).close()
            return True
        except OSError:
            return False

    def close(self):
        self.server.kill()
        self.server.wait()

    def page(self, name, document):
        (self.pages / f"{name}.json").write_text(document if isinstance(document, str) else json.dumps(document))

    def requests(self):
        try:
            return (self.pages / "requests").read_text().split()
        except FileNotFoundError:
            return []

    def marks(self):
        try:
            return (self.install.media / "scripts" / "marks").read_text().split("\n")[:-1]
        except FileNotFoundError:
            return []

    def wait_for_mark(self, tag):
        harness.wait_for(lambda: tag in self.marks(), 20, what=f"mark {tag!r}")

    def play(self, name, entries):
        (self.install.media / "playlists" / f"{name}.json").write_text(
            json.dumps({"name": name, "mainPlaylist": entries}))
        assert command(self.daemon, "Start Playlist", name, "false") == (200, "text/plain", "Playlist Starting")

    def status(self):
        status, _, text = request(self.daemon, "GET", "/nrpd/status")
        assert status == 200
        return json.loads(text)

    def wait_idle(self):
        harness.wait_for(lambda: self.status()["current_playlist"]["playlist"] == "", 20, what="the playlist to end")


@pytest.fixture(scope="module")
def show(module_lab):
    s = Show(module_lab)
    yield s
    s.close()


def test_a_file_source_plays_in_place_and_shows_in_the_status(show):
    document = {"leadIn": [mark("lead-in")],
                "mainPlaylist": [pause(3), {"type": "command", "command": "Run Script", "args": ["mark.sh", "cmd"]}]}
    path = show.install.media / "dynamic.json"
    path.write_text(json.dumps(document))
    dynamic = {"type": "dynamic", "subType": "file", "dataFile": str(path)}
    show.play("from-file", [dynamic, mark("file-done")])

    show.daemon.wait_for_log("PlaylistEntryPause::StartPlaying()")
    assert show.status()["current_playlist"]["type"] == "pause"
    _, _, text = request(show.daemon, "GET", "/nrpd/playlist/config")
    reported = json.loads(text)["mainPlaylist"][0]
    assert reported["type"] == "dynamic"
    assert reported["dynamic"]["type"] == "pause" and reported["dynamic"]["duration"] == 3
    assert show.marks() == []

    show.wait_for_mark("file-done")
    show.wait_idle()
    assert show.marks() == ["cmd", "file-done"]


def test_a_plugin_is_asked_to_prepare_to_load_and_is_told_of_the_start(show):
    show.page("feeder", {"mainPlaylist": [mark("from-plug-in")]})
    before = len(show.requests())
    show.play("from-plugin", [{"type": "dynamic", "subType": "plugin", "pluginName": "feeder"}, mark("plugin-done")])
    show.wait_for_mark("plugin-done")
    page = "/plugin.php?plugin=feeder&page=playlistCallback.php&nopage=1&command="
    assert show.requests()[before:] == [page + "prepNextItem", page + "loadNextItem", page + "startedNextItem"]
    assert show.marks()[-2:] == ["from-plug-in", "plugin-done"]
    show.wait_idle()


def test_a_queue_is_drained_one_entry_per_request_until_an_empty_answer(show):
    for n in (1, 2, 3):
        (show.pages / "queue" / f"{n}.json").write_text(json.dumps({"mainPlaylist": [mark(f"queued-{n}")]}))
    dynamic = {"type": "dynamic", "subType": "url", "url": "http://127.0.0.1/queue", "drainQueue": 1}
    show.play("queue", [dynamic, mark("queue-done")])
    show.wait_for_mark("queue-done")
    assert show.marks()[-4:] == ["queued-1", "queued-2", "queued-3", "queue-done"]
    assert show.requests()[-4:] == ["/queue"] * 4
    show.daemon.wait_for_log("Empty string in ReadFromString()")
    show.wait_idle()


def test_a_graceful_stop_lets_the_current_entry_end_and_skips_the_rest(show):
    show.page("stopping", {"mainPlaylist": [pause(2), mark("skipped")]})
    dynamic = {"type": "dynamic", "subType": "url", "url": "http://127.0.0.1/doc/stopping"}
    show.play("stopping", [dynamic, mark("skipped-too")])
    harness.wait_for(lambda: show.status()["current_playlist"]["type"] == "pause", 10, what="the pause")
    assert command(show.daemon, "Stop Gracefully")[0] == 200
    show.wait_idle()
    assert "skipped" not in show.marks() and "skipped-too" not in show.marks()


IMAGE = {"type": "image", "modelName": "Matrix", "imagePath": "x.png"}
NESTED = {"type": "dynamic", "subType": "url", "url": "http://127.0.0.1/doc/nested"}
# Past the end of the channel buffer.
REMAP = {"type": "remap", "action": "add", "source": 1, "destination": 8388600, "count": 100, "loops": 1}

HOSTILE = [
    ("an image", {"mainPlaylist": [mark("canary"), IMAGE]}, "Invalid Playlist Entry Type: image"),
    ("a nested dynamic entry", {"mainPlaylist": [mark("canary"), NESTED]}, "Invalid Playlist Entry Type: dynamic"),
    ("a script outside the scripts folder", {"mainPlaylist": [{"type": "script", "scriptName": "../../bin/sh"}]},
     "Refusing to run script '../../bin/sh'"),
    ("a sequence outside the sequences folder",
     {"mainPlaylist": [mark("canary"), {"type": "sequence", "sequenceName": "../x.fseq"}]},
     "Error initializing sequence Playlist Entry"),
    ("a remap past the channel buffer", {"mainPlaylist": [mark("canary"), REMAP]},
     "Error initializing remap Playlist Entry"),
    ("a local file by URL", {"mainPlaylist": [{"type": "url", "url": "file:///etc/passwd"}]},
     "curl_easy_perform() failed: Unsupported protocol"),
    ("no JSON", '{"mainPlaylist": [', "Error parsing JSON"),
    ("10 MiB", None, "Answer is larger than 1048576 bytes"),
]


@pytest.mark.parametrize("name,document,refusal", HOSTILE)
def test_hostile_documents_are_refused_and_the_daemon_plays_on(show, name, document, refusal):
    tag = name.replace(" ", "-")
    url = "http://127.0.0.1/big"
    if document is not None:
        # A canary ahead of the hostile entry plays only if the document is taken.
        text = document if isinstance(document, str) else json.dumps(document)
        show.page(tag, text.replace('"canary"', f'"canary-{tag}"'))
        url = f"http://127.0.0.1/doc/{tag}"
    show.play(tag, [{"type": "dynamic", "subType": "url", "url": url}, mark(f"after-{tag}")])
    show.wait_for_mark(f"after-{tag}")
    show.daemon.wait_for_log(refusal)
    assert f"canary-{tag}" not in show.marks()
    assert "root:" not in show.daemon.log_text()
    show.wait_idle()
    assert show.daemon.running()
