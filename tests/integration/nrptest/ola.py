# OLA, an independent E1.31 and Art-Net implementation, in a peer namespace:
# olad to send to and receive from the daemon, ola_recorder to record what arrives.
import contextlib
import os
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

from nrptest import harness

# Every plug-in this olad may have; all but the ones a test configures are
# turned off, so none probes hardware or takes a port.
PLUGINS = ("artnet", "dmx4linux", "dummy", "e131", "espnet", "ftdidmx", "gpio", "karate", "kinet", "milinst",
           "nanoleaf", "opendmx", "openpixelcontrol", "osc", "pathport", "renard", "sandnet", "shownet", "spi",
           "stageprofi", "uartdmx", "usbdmx", "usbserial")


def _stop(process, sig):
    """Ends the process with `sig`, or kills it when that takes over 10 s."""
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


@contextlib.contextmanager
def olad(peer, configs, programs=()):
    """olad in `peer` as the olad user (it refuses root), with only the plug-ins
    in `configs` (plug-in name to the text of its configuration file); yields a
    function that finds a device's id by a part of its name. Skips the test
    when olad or one of the OLA `programs` the test runs is not installed."""
    for program in ("olad", "ola_dev_info", *programs):
        harness.require_program(program, "ola")
    harness.require_program("runuser", "util-linux")
    # Directly under /tmp, so the olad user can reach it.
    config_dir = Path(tempfile.mkdtemp(prefix="nrp-olad-"))
    os.chmod(config_dir, 0o755)
    for plugin in PLUGINS:
        (config_dir / f"ola-{plugin}.conf").write_text(configs.get(plugin, "enabled = false\n"))
    for path in (config_dir, *config_dir.iterdir()):
        shutil.chown(path, user="olad")
    log_path = config_dir / "olad.log"
    log = open(log_path, "w")
    process = subprocess.Popen(peer.exec_cmd(["runuser", "-u", "olad", "--", "olad", "-c", str(config_dir),
                                              "--no-http", "--no-register-with-dns-sd", "-l", "3"]),
                               stdin=subprocess.DEVNULL, stdout=log, stderr=log)

    def device(name):
        def find():
            if process.poll() is not None:
                raise AssertionError("olad ended: " + log_path.read_text())
            for line in peer.run(["ola_dev_info"], check=False).stdout.splitlines():
                if line.startswith("Device ") and name in line:
                    return line.split()[1].rstrip(":")
            return None
        found = harness.wait_for(find, 20, interval=0.2, what=f"olad's {name} device")
        assert "Permission denied" not in log_path.read_text(), "olad could not read its configuration"
        return found
    try:
        yield device
    finally:
        _stop(process, signal.SIGTERM)
        log.close()
        shutil.rmtree(config_dir, ignore_errors=True)


@contextlib.contextmanager
def recorder(peer, workdir, universes):
    """ola_recorder in `peer` taking `universes` while the block runs, from the
    moment it says it records; yields the path of its show file, complete
    once the block has ended."""
    record = workdir / "ola-show.txt"
    out = open(workdir / "ola-recorder.log", "w+")
    process = subprocess.Popen(peer.exec_cmd(["ola_recorder", "-r", str(record),
                                              "-u", ",".join(str(u) for u in universes)]),
                               stdin=subprocess.DEVNULL, stdout=out, stderr=out)
    try:
        def started():
            out.seek(0)
            if process.poll() is not None:
                raise AssertionError("ola_recorder ended: " + out.read())
            return "Recording" in out.read()
        harness.wait_for(started, 15, what="ola_recorder to start")
        yield record
    finally:
        # ola_recorder stops recording on SIGINT.
        _stop(process, signal.SIGINT)
        out.close()


def updates(record):
    """(universe, values) of every update in an ola_recorder show file, in order."""
    # "OLA Show", then per update a line "universe v1,v2,..." and a delay line.
    lines = record.read_text().splitlines()
    assert lines[0] == "OLA Show"
    return [(int(parts[0]), bytes(int(v) for v in parts[1].split(",")))
            for parts in map(str.split, lines[1:]) if len(parts) == 2]
