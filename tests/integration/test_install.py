# `cmake --install` makes an installation root that nrpd runs from: the
# programs, nrpcore and the plug-ins in <root>/src, the data files beside
# them, nothing taken from the build tree it came from.
import json
import os
import subprocess

from nrptest import harness
from nrptest.fseq import write_fseq_v1
from test_e131_output import decode_e131, write_universes
from test_http_api import command

PROGRAMS = ("nrpd", "nrp", "nrpmm", "fsequtils", "nrpoled", "nrpcapedetect")


def test_an_installed_root_plays_a_show_through_its_own_plug_ins(lab, build):
    install = lab.installation()
    # Beside the test's media folder: the daemon's /tmp is a private one.
    root = install.dir / "opt" / "nrp"
    subprocess.run(["cmake", "--install", str(build), "--prefix", str(root)], check=True, capture_output=True)

    for program in PROGRAMS:
        assert os.access(root / "src" / program, os.X_OK), program
    assert (root / "src" / "libnrpcore.so").is_file()
    assert (root / "src" / "libnrp-co-UDPOutput.so").is_file()
    assert (root / "www" / "settings.json").is_file() and (root / "etc" / "locale" / "Global.json").is_file()
    # Nothing points back into the build tree.
    for program in ("nrpd", "libnrp-co-UDPOutput.so"):
        dynamic = subprocess.run(["readelf", "-d", str(root / "src" / program)], capture_output=True,
                                 text=True, check=True).stdout
        assert str(build) not in dynamic and "$ORIGIN" in dynamic, dynamic
    help_text = subprocess.run([str(root / "src" / "fsequtils"), "-h"], capture_output=True, text=True)
    assert "Usage:" in help_text.stdout

    # The installed daemon, from its own root, in the test's namespaces.
    (root / "www" / "media_root.txt").write_text(f"{install.media}\n")
    install.root, install.program = root, root / "src" / "nrpd"
    daemon_ns, peer = lab.cable()
    write_universes(install.media / "config" / "co-universes.json",
                    [{"type": 1, "id": 1, "startChannel": 1, "channelCount": 9, "address": "192.168.235.3"}])
    write_fseq_v1(install.media / "sequences" / "show.fseq", [bytes([200] * 9)] * 400)
    (install.media / "playlists" / "show.json").write_text(json.dumps(
        {"name": "show", "repeat": 1, "mainPlaylist": [{"type": "sequence", "sequenceName": "show.fseq"}]}))
    receiver = lab.udp_receiver(peer, 5568)
    d = lab.daemon(["-f"], install=install, netns=daemon_ns)
    d.wait_ready()
    assert os.path.realpath(f"/proc/{d.pid}/exe") == str(root / "src" / "nrpd")
    assert command(d, "Start Playlist", "show", "1")[2] == "Playlist Starting"

    def show_data():
        return next((p for p in (decode_e131(data) for data, _ in receiver.collect(0.5)) if any(p["values"])),
                    None)
    packet = harness.wait_for(show_data, harness.READY_TIMEOUT, what="show data from the installed root")
    assert packet["values"] == bytes([200] * 9)
    assert d.stop() == 0
