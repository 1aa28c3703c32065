# Checks the integration harness itself with a small stand-in for nrpd, so a
# broken namespace or clean-up step shows up here rather than as odd daemon failures.
import os
import socket
import time

import pytest

from nrptest import harness

# Finds its media directory the way nrpd does, reports what it sees of its
# namespaces to the log file, and ends cleanly on SIGTERM.
STAND_IN = r"""#!/bin/sh
root=$(dirname "$(dirname "$0")")
media=$(cat "$root/www/media_root.txt")
log="$media/logs/nrpd.log"
run() {
    touch "/tmp/marker-$$"
    echo "pid=$$" >> "$log"
    echo "args=$*" >> "$log"
    for d in /tmp /dev/shm /run/nrpd; do echo "fs $d=$(stat -f -c %T $d)" >> "$log"; done
    echo "ifaces=$(tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' ' | sort | tr '\n' ,)" >> "$log"
    trap 'echo stopping >> "$log"; exit 0' TERM
    echo "Starting main processing loop" >> "$log"
    while :; do sleep 0.05; done
}
if [ "$1" = "-d" ]; then
    run "$@" < /dev/null > /dev/null 2>&1 &
    exit 0
fi
run "$@"
"""


@pytest.fixture
def stand_in(build, tmp_path):
    path = tmp_path / "nrpd"
    path.write_text(STAND_IN)
    path.chmod(0o755)
    return path


def test_started_pid_is_the_program_in_private_namespaces(lab, stand_in):
    install = lab.installation(settings={"nrpMode": "player"}, program=stand_in)
    assert install.settings_file.read_text() == 'nrpMode = "player"\n'
    assert sorted(p.name for p in install.media.iterdir()) == sorted(harness.MEDIA_FOLDERS + ("settings",))

    d = lab.daemon(["-f", "x y"], install=install)
    d.wait_ready()
    log = d.log_text()
    assert f"pid={d.pid}\n" in log
    assert "args=-f x y\n" in log
    for fs in ("/tmp", "/dev/shm", "/run/nrpd"):
        assert f"fs {fs}=tmpfs\n" in log
    assert "ifaces=lo,\n" in log
    # The daemon's /tmp is its own: visible through its root, not on the host.
    assert d.ns_path(f"/tmp/marker-{d.pid}").exists()
    assert not os.path.exists(f"/tmp/marker-{d.pid}")
    assert d.pid in d.netns.pids()

    assert d.stop() == 0
    assert "stopping" in d.log_text()


def test_close_removes_namespaces_dirs_and_processes(build, stand_in):
    world = harness.Lab(build)
    d = world.daemon(install=world.installation(program=stand_in))
    d.wait_ready()
    pid, ns, inst_dir = d.pid, d.netns.name, d.install.dir
    world.close()
    assert not harness._process_alive(pid)
    assert ns not in harness.Namespace.list_names()
    assert not inst_dir.exists()


def test_detached_daemon_is_found_in_its_namespace(lab, stand_in):
    d = lab.daemon(["-d"], install=lab.installation(program=stand_in))
    assert d.adopt_detached() == 0
    assert d.pid != d.proc.pid
    d.wait_ready()
    for fd in (0, 1, 2):
        assert os.readlink(f"/proc/{d.pid}/fd/{fd}") == "/dev/null"
    d.stop()
    assert not harness._process_alive(d.pid)


def test_linked_namespaces_carry_udp(lab):
    a, b = lab.namespace(), lab.namespace()
    lab.link(a, b)
    assert "192.168.235.2/24" in a.ip("-br", "addr")
    rx = lab.udp_receiver(b, 40000)
    with harness.in_netns(a.name):
        tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with tx:
        tx.sendto(b"hello", ("192.168.235.3", 40000))
    data, (addr, _) = rx.recv(5)
    assert (data, addr) == (b"hello", "192.168.235.2")


def test_capture_records_what_crosses_a_link(lab, tmp_path):
    a, b = lab.namespace(), lab.namespace()
    lab.link(a, b)
    cap = lab.capture(b, tmp_path, capture_filter="udp port 40001")
    with harness.in_netns(a.name):
        tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with tx:
        tx.sendto(b"x", ("192.168.235.3", 40001))
    time.sleep(0.3)
    cap.stop()
    assert cap.fields("ip.src", "udp.dstport") == [["192.168.235.2", "40001"]]
