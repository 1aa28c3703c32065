# Remote commands between players: one daemon starts a playlist on another
# over a veth pair, and a recording HTTP server standing in for a remote
# player shows exactly what is posted, and that a wrong count posts nothing.
import json
import threading
from http.server import BaseHTTPRequestHandler, HTTPServer

import pytest

from nrptest import harness
from test_command_socket import ask
from test_http_api import command

PLAYER_B = "192.168.235.3"
RECORDER = "192.168.236.3"


class Recorder:
    """An HTTP server on port 32322 in `netns` that records each POST and answers "Started"."""

    def __init__(self, netns, address):
        self.posts = []
        posts = self.posts

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                posts.append((self.path, body.decode()))
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", "7")
                self.end_headers()
                self.wfile.write(b"Started")

            def log_message(self, *args):
                pass

        with harness.in_netns(netns.name):
            self.server = HTTPServer((address, 32322), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture(scope="module")
def players(module_lab):
    """Player A, player B on a cable to it, and a recorder on a second cable from A."""
    ns_a, ns_b = module_lab.cable()
    ns_recorder = module_lab.namespace()
    module_lab.link(ns_a, ns_recorder, "192.168.236.2/24", RECORDER + "/24", if_a="eth1")
    recorder = Recorder(ns_recorder, RECORDER)

    install_b = module_lab.installation()
    entries = [{"type": "pause", "duration": 600}]
    (install_b.media / "playlists" / "Main.json").write_text(json.dumps({"name": "Main", "mainPlaylist": entries}))
    player_a = module_lab.daemon(["-f"], netns=ns_a)
    player_b = module_lab.daemon(["-f"], install=install_b, netns=ns_b)
    player_a.wait_ready()
    player_b.wait_ready()
    yield player_a, player_b, recorder
    recorder.close()


def test_remote_playlist_start_starts_the_playlist_on_the_other_player(players):
    player_a, player_b, _ = players
    status, _, text = command(player_a, "Remote Playlist Start", PLAYER_B, "Main")
    assert (status, text) == (200, "Playlist Starting")

    def playing():
        answer = ask(player_b, "s")[0]
        return answer if ",Main,pause," in answer else None
    answer = harness.wait_for(playing, 20, what="Main playing on player B")
    # Started once: "loop" was not sent, and nothing fills it in.
    assert answer.endswith(",0\n"), answer


def test_arguments_are_posted_exactly_and_a_wrong_count_posts_nothing(players):
    player_a, _, recorder = players
    assert command(player_a, "Remote Effect Start", RECORDER, "Tree", "11", "false", "true")[::2] == (200, "Started")
    assert command(player_a, "Remote Effect Stop", RECORDER)[::2] == (200, "Started")
    assert recorder.posts == [("/command/Effect%20Start", '["Tree","11","false","true"]'),
                              ("/command/Effect%20Stop", "[]")]

    for args in ([RECORDER], [RECORDER, "Show", "extra"]):
        status, _, text = command(player_a, "Remote Trigger Command Preset", *args)
        assert (status, text) == (500, "Not found")
    assert len(recorder.posts) == 2
