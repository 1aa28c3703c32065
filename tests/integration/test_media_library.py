# The media back ends (FFmpeg, SDL, libvlc, TagLib) live in libnrpmedia.so
# beside nrpcore, which the daemon loads on the first use of media: a daemon
# that plays no media never maps the codecs, and one whose installation lacks
# the library says so once and goes on without media.
import shutil

import pytest

from test_http_api import command
from test_media_playback import make_song, show, start, wait_idle, write_playlist  # noqa: F401 (fixture)
from test_nrpd_resource import get_json

UNAVAILABLE = "Media playback is unavailable, cannot load "

pytestmark = pytest.mark.skipif(not shutil.which("ffmpeg"), reason="ffmpeg is not installed")


def mapped(daemon):
    with open(f"/proc/{daemon.pid}/maps") as maps:
        text = maps.read()
    assert "/libnrpcore" in text, "not the daemon's own process"
    return text


def test_media_is_loaded_only_when_a_song_plays(lab, show):
    install = show[0]
    song = make_song(install.media / "music" / "song.wav", 1)
    write_playlist(install, "songs", [{"type": "media", "mediaName": song.name}])
    d = start(lab, show)
    before = mapped(d)
    assert "/libavformat" not in before and "/libnrpmedia" not in before
    command(d, "Start Playlist", "songs")
    wait_idle(d)
    after = mapped(d)
    assert "/libnrpmedia.so" in after and "/libavformat" in after
    assert not any(m.startswith(UNAVAILABLE) for m in d.messages())
    assert d.stop() == 0


def test_without_the_media_library_media_is_refused_once_and_the_daemon_goes_on(lab, show):
    install = show[0]
    (install.root / "src" / "libnrpmedia.so").unlink()
    song = make_song(install.media / "music" / "song.wav", 1)
    write_playlist(install, "songs", [{"type": "media", "mediaName": song.name}])
    d = start(lab, show)
    for _ in range(2):
        command(d, "Start Playlist", "songs")
        wait_idle(d)
    unavailable = [m for m in d.messages() if m.startswith(UNAVAILABLE)]
    assert len(unavailable) == 1, unavailable
    assert "libnrpmedia.so" in unavailable[0]
    assert get_json(d, "/nrpd/status")["status_name"] == "idle"
    assert d.stop() == 0
