# A show end to end: a playlist of sequence entries started and stopped with
# the playlist commands through the HTTP API, its frames seen in the Debug
# output's dumps in the log.
import json

import pytest

from nrptest.fseq import write_fseq_v1
from test_http_api import command
from test_sequence_playback import BLANK, CHANNELS, LOG_LEVELS, distinct, dumped_frames, frame_bytes

SHOW_LOG_LEVELS = LOG_LEVELS + ",Playlist"


def write_playlist(install, name, sequences):
    entries = [{"type": "sequence", "sequenceName": s} for s in sequences]
    (install.media / "playlists" / f"{name}.json").write_text(json.dumps({"name": name, "mainPlaylist": entries}))


@pytest.fixture
def install(lab):
    install = lab.installation()
    outputs = [{"type": "Debug", "enabled": 1, "startChannel": 1, "channelCount": CHANNELS}]
    (install.media / "config" / "co-other.json").write_text(json.dumps({"channelOutputs": outputs}))
    return install


def test_start_playlist_plays_its_sequences_in_order(lab, install):
    write_fseq_v1(install.media / "sequences" / "one.fseq", [frame_bytes(f) for f in range(10)], step=40)
    write_fseq_v1(install.media / "sequences" / "two.fseq", [frame_bytes(f) for f in range(100, 110)], step=40)
    write_playlist(install, "show", ["one.fseq", "two.fseq"])
    d = lab.daemon(["-f", "--log-level", SHOW_LOG_LEVELS], install=install)
    d.wait_ready()

    assert command(d, "Start Playlist", "show", "false") == (200, "text/plain", "Playlist Starting")
    d.wait_for_log("CloseSequenceFile() two.fseq", timeout=20)
    d.wait_for_log("RunChannelOutputThread() completed", timeout=10)

    played = [f for f in distinct(dumped_frames(d)) if f != BLANK]
    # A frame not read in time may be dropped on a loaded machine; the order holds.
    assert played == sorted(played) and set(played) <= set(range(10)) | set(range(100, 110)), played
    assert len([f for f in played if f < 10]) >= 8 and len([f for f in played if f >= 100]) >= 8, played
    assert played[0] == 0 and played[-1] == 109, played
    assert d.stop() == 0


def test_stop_now_ends_a_repeating_playlist_and_a_missing_name_starts_nothing(lab, install):
    write_fseq_v1(install.media / "sequences" / "long.fseq", [frame_bytes(f % 256) for f in range(2000)], step=50)
    write_playlist(install, "long", ["long.fseq"])
    d = lab.daemon(["-f", "--log-level", SHOW_LOG_LEVELS], install=install)
    d.wait_ready()

    assert command(d, "Start Playlist") == (200, "text/plain", "Playlist is a requirement argument")
    d.wait_for_log("Ignoring StartPlaylistCommand as no Playlist was supplied")
    assert command(d, "Start Playlist", "long", "true") == (200, "text/plain", "Playlist Starting")
    d.wait_for_log("Started Sequence, ID: long.fseq")
    assert command(d, "Stop Now") == (200, "text/plain", "Stopped")
    d.wait_for_log("CloseSequenceFile() long.fseq")
    assert d.stop() == 0
