# The daemon's command socket, reached as its clients reach it: through the
# folder and socket modes, as root, as a member of the "nrp" user's group and
# as an outsider; word answers and long requests from a client peer; and the
# nrp client against the real daemon.
import json
import os
import re
import socket
import stat
import struct
import subprocess

import pytest

from nrptest import harness

NRP_GID = 64100
MEMBER = "nrpmember"

# Sends each word, then prints the answers as a JSON list. It binds an
# abstract address, which any user may, so only the daemon's side decides who
# gets through.
CLIENT = r"""
import json, os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("\0nrptest-client-%d" % os.getpid())
s.settimeout(10)
try:
    for word in sys.argv[1:]:
        s.sendto(word.encode(), "/run/nrpd/NRPD")
except PermissionError:
    print("refused")
    sys.exit(0)
print(json.dumps([s.recv(65536).decode() for _ in sys.argv[1:]]))
"""

# The daemon sees users of its own: passwd and group files with the system
# user "nrp" and a member of its group, bound over the machine's in the
# daemon's mount namespace before the real program starts.
STAND_IN = """#!/bin/sh
mount --bind "{dir}/passwd" /etc/passwd && mount --bind "{dir}/group" /etc/group && \\
exec "$(dirname "$0")/nrpd.real" "$@"
"""


def with_test_users(install):
    """Turns the installation's program into the stand-in above."""
    def others(path):
        # The machine's own "nrp", if it has one, would hide the test's.
        return "".join(line for line in open(path).read().splitlines(keepends=True)
                       if not line.startswith(("nrp:", f"{MEMBER}:"))).rstrip("\n") + "\n"
    passwd = others("/etc/passwd")
    passwd += f"nrp:x:{NRP_GID}:{NRP_GID}::/nonexistent:/usr/sbin/nologin\n"
    passwd += f"{MEMBER}:x:{NRP_GID + 1}:{NRP_GID + 1}::/nonexistent:/usr/sbin/nologin\n"
    group = others("/etc/group")
    group += f"nrp:x:{NRP_GID}:{MEMBER}\n{MEMBER}:x:{NRP_GID + 1}:\n"
    (install.dir / "passwd").write_text(passwd)
    (install.dir / "group").write_text(group)
    program = install.program
    os.rename(program, program.with_name("nrpd.real"))
    program.write_text(STAND_IN.format(dir=install.dir))
    program.chmod(0o755)


@pytest.fixture(scope="module")
def daemon(module_lab):
    install = module_lab.installation()
    with_test_users(install)
    entries = [{"type": "pause", "duration": 600}, {"type": "pause", "duration": 600}]
    (install.media / "playlists" / "Main Show.json").write_text(
        json.dumps({"name": "Main Show", "mainPlaylist": entries}))
    d = module_lab.daemon(["-f"], install=install)
    d.wait_ready()
    return d


def inside(daemon, command, user=None):
    """Runs a command in the daemon's network and mount namespaces, as root or as `user`."""
    prefix = ["nsenter", "-t", str(daemon.pid), "-m", "-n"]
    if user:
        prefix += ["runuser", "-u", user, "--"]
    return subprocess.run(prefix + command, capture_output=True, text=True, timeout=30)


def ask(daemon, *words, user=None):
    """The answers to the words, or "refused" when the socket could not be reached."""
    done = inside(daemon, [harness.PYTHON, "-c", CLIENT, *words], user=user)
    assert done.returncode == 0, done.stderr
    out = done.stdout.strip()
    return out if out == "refused" else json.loads(out)


def nrp(daemon, build, *args, user=None):
    done = inside(daemon, [str(build / "src" / "nrp"), *args], user=user)
    assert done.returncode == 0
    return done


def modes(daemon):
    """(mode, group) of the folder and of the socket, as the daemon's namespace has them."""
    found = []
    for path in ("/run/nrpd", "/run/nrpd/NRPD"):
        info = os.stat(daemon.ns_path(path))
        found.append((stat.S_IMODE(info.st_mode), info.st_gid))
    return found


def test_folder_and_socket_are_for_root_and_the_nrp_group_only(daemon):
    assert modes(daemon) == [(0o770, NRP_GID), (0o660, NRP_GID)]
    assert stat.S_ISSOCK(os.stat(daemon.ns_path("/run/nrpd/NRPD")).st_mode)
    # Older scripts still find the socket in /tmp.
    assert os.readlink(daemon.ns_path("/tmp/NRPD")) == "/run/nrpd/NRPD"


def test_a_group_member_is_answered_and_an_outsider_cannot_send(daemon, build):
    assert ask(daemon, "Foo", user=MEMBER) == ["Invalid command: 'Foo'\n"]
    assert ask(daemon, "Foo", user="nobody") == "refused"

    member = nrp(daemon, build, "-s", user=MEMBER)
    assert re.fullmatch(r"2,\d,\d+,.*\n", member.stdout, re.S), member.stdout
    outsider = nrp(daemon, build, "-s", user="nobody")
    assert outsider.stdout == "false"
    assert "nrp client bind: Permission denied" in outsider.stderr


def test_a_root_client_leaves_the_modes_alone(daemon, build):
    before = modes(daemon)
    assert nrp(daemon, build, "-R").stdout == "2,1,Reloading Schedule,,,,,,,,,,\n"
    assert modes(daemon) == before == [(0o770, NRP_GID), (0o660, NRP_GID)]


def test_words_are_answered_in_order_each_whole(daemon):
    name = "n" * (4095 - len("StopEffectByName,"))
    answers = ask(daemon, "v,40", "v,,", "S", "GetNRPDUptime", "StopEffectByName," + name)
    assert answers[:3] == ["2,1,Setting Volume,,,,,,,,,,\n", "2,0,Invalid Volume,,,,,,,,,,\n",
                           "0,Not playing,,,,,,,,,,,\n"]
    assert re.fullmatch(r"2,1,NRPD Uptime,\d+,,,,,,,,,\n", answers[3])
    # Far beyond 1,500 bytes, in one datagram.
    assert answers[4] == "2,1,Stopping Effect," + name + ",,,,,,,,,\n"


def test_nrp_plays_reports_and_stops_a_playlist(daemon, build):
    assert nrp(daemon, build, "-P", "Main Show", "1").stdout == "2,1,Playlist Started,,,,,,,,,,\n"
    status = harness.wait_for(lambda: (lambda out: out if ",Main Show,pause," in out else None)(
        nrp(daemon, build, "-s").stdout), 20, what="the playlist in the status")
    # Second item of two, playing once; no newline is added to the answer.
    assert re.fullmatch(r"2,1,\d+,Main Show,pause,,,2,2,\d+,\d+,No playlist scheduled\.,,0\n", status), status
    assert nrp(daemon, build, "-d").stdout == "2,1,Playlist Stopping Now,,,,,,,,,,\n"
    assert nrp(daemon, build, "-d").stdout == "2,0,Not playing,,,,,,,,,,\n"


def test_multisync_command_packets_run_the_same_words(daemon):
    # A legacy command packet: the words after the MultiSync header.
    words = b"v,33"
    packet = b"NRPD" + bytes([0]) + struct.pack("<H", len(words)) + words
    with harness.in_netns(daemon.netns.name):
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with sender:
        sender.sendto(packet, ("127.0.0.1", 32320))
    harness.wait_for(lambda: re.match(r"2,\d,33,", ask(daemon, "s")[0]), 20, what="the volume set over MultiSync")


def test_nrp_q_is_acknowledged_before_the_daemon_ends(lab, build):
    d = lab.daemon(["-f"])
    d.wait_ready()
    assert nrp(d, build, "-q").stdout == "2,1,q,,,,,,,,,,\n"
    assert d.wait_exit() == 0
