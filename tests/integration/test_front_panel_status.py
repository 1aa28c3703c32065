# The front panel's status page beside a real nrpd: a driver program shows the
# page on a panel that draws into memory, in the daemon's network namespace,
# and prints the panel's texts. The namespace has no network besides
# loopback, so the top of the page reads "NRP Booting...".
import json

import pytest

from nrptest import harness
from test_http_api import command

LONG_NAME = "An evening show with a long name"


def panel(daemon, expected):
    """The panel's texts as (x, y, text) once a line starts with `expected`.
    The driver runs from the daemon's installation root, so it reads the same
    media directory."""
    program = daemon.install.root / "src" / "status_page_driver"
    if not program.exists():
        built = daemon.install.build / "tests" / "status_page_driver"
        if not built.is_file():
            pytest.fail(f"{built} does not exist: build the status_page_driver target first")
        harness._place(built, program)
    result = daemon.netns.run([str(program), expected], check=False, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    texts = []
    for line in result.stdout.splitlines():
        x, y, text = line.split(",", 2)
        texts.append((int(x), int(y), text))
    return texts


def test_an_idle_player_shows_its_mode_and_status(lab):
    d = lab.daemon(["-f"])
    d.wait_ready()
    assert panel(d, "Player: idle") == [(0, 0, "NRP Booting..."), (0, 17, "Player: idle")]


def test_a_remote_shows_its_mode(lab):
    d = lab.daemon(["-f"], settings={"nrpMode": "remote"})
    d.wait_ready()
    texts = panel(d, "Remote: ")
    assert texts[1][:2] == (0, 17) and texts[1][2].startswith("Remote: ")


def test_a_playing_playlist_shows_its_lines_each_cut_to_a_row(lab):
    install = lab.installation()
    show = {"name": LONG_NAME, "mainPlaylist": [{"type": "pause", "duration": 600}]}
    (install.media / "playlists" / f"{LONG_NAME}.json").write_text(json.dumps(show))
    d = lab.daemon(["-f"], install=install)
    d.wait_ready()
    assert command(d, "Start Playlist", LONG_NAME, "false")[0] == 200
    texts = panel(d, "Player: playing")
    # Six rows under the rule, 8 pixels apart, the empty ones kept.
    assert [(x, y) for x, y, _ in texts[1:]] == [(0, 17 + 8 * row) for row in range(6)]
    lines = [text for _, _, text in texts[1:]]
    assert lines[0] == "Player: playing"
    # A pause has no sequence or song.
    assert lines[1:3] == ["", ""]
    assert lines[3].startswith("Elapsed: ") and lines[4].startswith("Remaining: ")
    assert lines[5] == "PL: An evening show w"
    assert all(len(line) <= 21 for line in lines)
