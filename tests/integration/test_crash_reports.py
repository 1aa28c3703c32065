# Crash reports of a real nrpd: a fatal signal or a request (SIGUSR1) traces
# every thread with gdb into the crash log, packs an archive by the share
# level and posts it to an HTTPS endpoint whose certificate the daemon trusts
# through a test CA bind-mounted over its CA bundle. Each daemon runs in its
# own network and mount namespaces; the crashes of one module share a run.
import json
import os
import re
import shutil
import signal
import subprocess
import time
import zipfile
from pathlib import Path

import pytest

from nrptest import harness

CRASH_LOG = "/tmp/nrpd_crash.log"
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
UPLOAD_PORT = 8443
# The report waits up to 20 s for gdb, then packs and uploads; sanitizer
# builds under load are slow at every step.
REPORT_TIMEOUT = 120

# Receives posts on 127.0.0.1, over TLS when given a certificate, and keeps
# the "userfile" field of each as <out>/userfile-<n>; every request leaves
# <out>/request-<n>. Writes <out>.ready once it listens.
UPLOAD_SERVER = r'''
import email, email.policy, http.server, os, ssl, sys
port, out = int(sys.argv[1]), sys.argv[2]

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        n = len([f for f in os.listdir(out) if f.startswith("request-")])
        open(os.path.join(out, f"request-{n}"), "w").write(self.path)
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        head = b"Content-Type: " + self.headers["Content-Type"].encode() + b"\r\n\r\n"
        message = email.message_from_bytes(head + body, policy=email.policy.HTTP)
        for part in message.iter_parts():
            if part.get_param("name", header="content-disposition") == "userfile":
                open(os.path.join(out, f"userfile-{n}"), "wb").write(part.get_payload(decode=True))
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"OK")

    def log_message(self, *args):
        pass

server = http.server.HTTPServer(("127.0.0.1", port), Handler)
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
open(out + ".ready", "w").close()
server.serve_forever()
'''

# Stands in for gdb: attaches to the daemon (its last argument) as gdb does,
# which stops it, then hangs with a child of its own; records both pids.
HANGING_GDB = '''#!/bin/sh
sleep 600 &
echo $! > "{folder}/child.pid"
echo $$ > "{folder}/gdb.pid"
for traced; do :; done
exec {python} -c 'import ctypes, sys, time
ctypes.CDLL(None).ptrace(16, int(sys.argv[1]), 0, 0)  # PTRACE_ATTACH
time.sleep(600)' "$traced"
'''

# Stands in for gdb where the archive, not the trace, is under test: it fails
# at once, so the daemon uses its own backtrace without a wait.
FAILING_GDB = "#!/bin/sh\nexit 1\n"

# Shell characters that would run something if a path went through a shell.
HOSTILE_MEDIA = 'media dir "q" \'s\' $(touch pwned) ; touch pwned2 `touch pwned3`'


def alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="module")
def certificates(build):
    """A test CA with a server certificate for 127.0.0.1, and a self-signed
    certificate for the same address that nobody trusts."""
    harness.require_program("openssl", "openssl")
    folder = harness.temp_base(build) / f"{os.getpid()}-certs"
    folder.mkdir(exist_ok=True)
    subject_ip = ["-addext", "subjectAltName=IP:127.0.0.1"]
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
            "-days", "2", "-subj", "/CN=nrp test CA", cwd=folder)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=127.0.0.1", *subject_ip, cwd=folder)
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-copy_extensions", "copy", cwd=folder)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "stranger.key", "-out",
            "stranger.pem", "-days", "2", "-subj", "/CN=127.0.0.1", *subject_ip, cwd=folder)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


class Scenario:
    """One daemon to crash, with what it needs around it."""

    def __init__(self, lab, name, settings, server=None, sig=signal.SIGSEGV, gdb=None, media=None):
        self.lab, self.name, self.sig = lab, name, sig
        self.install = lab.installation(settings)
        if media:
            self.move_media(media, settings)
        self.netns = lab.namespace()
        self.server = server
        self.uploads = self.install.dir / "uploads"
        self.env = dict(os.environ)
        if gdb:
            self.stubs = self.install.dir / "stubs"
            self.stubs.mkdir()
            stub = self.stubs / "gdb"
            stub.write_text(gdb.format(folder=self.stubs, python=harness.PYTHON))
            stub.chmod(0o755)
            self.env["PATH"] = f"{self.stubs}:{self.env.get('PATH', '/usr/bin:/bin')}"
        # The sanitizer runtime leaves the fatal signals to the daemon's handler.
        self.env["ASAN_OPTIONS"] = ":".join(filter(None, [
            self.env.get("ASAN_OPTIONS", ""), "handle_segv=0", "handle_sigbus=0", "handle_sigfpe=0",
            "handle_sigill=0"]))
        self.daemon = None
        self.holder = None

    def move_media(self, name, settings):
        media = self.install.dir / name
        for folder in harness.MEDIA_FOLDERS:
            (media / folder).mkdir(parents=True)
        (self.install.root / "www" / "media_root.txt").write_text(f"{media}\n")
        self.install.media = media
        self.install.write_settings(settings)

    @property
    def crashes(self):
        return self.install.media / "crashes"

    def archives(self):
        if not self.crashes.is_dir():
            return []
        return sorted(p.name for p in self.crashes.iterdir() if p.name.startswith("nrp-") and p.is_file())

    def start(self, certificates):
        if self.server:
            self.uploads.mkdir()
            command = [harness.PYTHON, "-c", UPLOAD_SERVER, str(UPLOAD_PORT), str(self.uploads)]
            if self.server != "plain":
                command += [str(certificates / f"{self.server}.pem"), str(certificates / f"{self.server}.key")]
            proc = subprocess.Popen(self.netns.exec_cmd(command), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.lab._made.append(proc.kill)
            harness.wait_for(lambda: Path(f"{self.uploads}.ready").exists(), 30, what="the upload server")
        self.daemon = self.lab.daemon(["-f"], install=self.install, netns=self.netns, env=self.env)

    def prepare(self, certificates):
        """After start-up: trust the test CA and keep the mount namespace (and
        with it the private /tmp) alive past the daemon."""
        d = self.daemon
        d.wait_ready(60)
        subprocess.run(["nsenter", "-t", str(d.pid), "-m", "mount", "--bind", str(certificates / "ca.pem"),
                        CA_BUNDLE], check=True, capture_output=True)
        self.holder = subprocess.Popen(["nsenter", "-t", str(d.pid), "-m", "-n", "sleep", "600"],
                                       stdin=subprocess.DEVNULL)
        self.lab._made.append(self.holder.kill)
        own_mounts = os.readlink(f"/proc/{d.pid}/ns/mnt")
        harness.wait_for(lambda: os.readlink(f"/proc/{self.holder.pid}/ns/mnt") == own_mounts, 10,
                         what="the mount namespace holder")

    def in_tmp(self, name):
        """A path in the daemon's private /tmp, through the holder."""
        return Path(f"/proc/{self.holder.pid}/root/tmp") / name

    def crash(self):
        self.signalled = time.monotonic()
        self.daemon.send_signal(self.sig)

    def finish(self):
        self.status = self.daemon.wait_exit(REPORT_TIMEOUT)
        self.took = time.monotonic() - self.signalled
        self.log = self.daemon.log_text()
        self.messages = self.daemon.messages()

    def received(self):
        """The userfile fields the server got, and how many requests came."""
        if not self.uploads.is_dir():
            return [], 0
        files = sorted(self.uploads.glob("userfile-*"))
        return [f.read_bytes() for f in files], len(list(self.uploads.glob("request-*")))


def run_all(scenarios, certificates):
    for s in scenarios.values():
        s.start(certificates)
    for s in scenarios.values():
        s.prepare(certificates)
    for s in scenarios.values():
        s.crash()
    for s in scenarios.values():
        s.finish()
    return scenarios


def secure(level, **more):
    return {"ShareCrashData": str(level), "CrashReportURL": f"https://127.0.0.1:{UPLOAD_PORT}/upload", **more}


def old_archive(folder, name, age):
    folder.mkdir(exist_ok=True)
    path = folder / name
    path.write_bytes(b"PK\x05\x06" + bytes(18))
    stamp = time.time() - age
    os.utime(path, (stamp, stamp))
    return path


ELEVEN = [f"nrp-Linux-1.0-2020-01-{day:02d}_00-00-00.zip" for day in range(1, 12)]


@pytest.fixture(scope="module")
def crashed(module_lab, certificates):
    """Daemons crashed with SIGSEGV at the same time, one per situation; one
    of them finds a gdb stand-in that stops it and hangs."""
    lab = module_lab
    secrets = {"MQTTUsername": "show", "MQTTPassword": "hunter2", "WeatherApiKey": "abc123"}
    quick = FAILING_GDB
    scenarios = {
        "level0": Scenario(lab, "level0", secure(0), server="server", gdb=quick),
        # The real gdb, on a daemon in its fatal signal handler.
        "level1": Scenario(lab, "level1", secure(1), server="server"),
        "level2": Scenario(lab, "level2", secure(2, **secrets), server="server", gdb=quick),
        "level3": Scenario(lab, "level3", secure(3), server="server", gdb=quick, media=HOSTILE_MEDIA),
        "untrusted": Scenario(lab, "untrusted", secure(1), server="stranger", gdb=quick),
        "plain": Scenario(lab, "plain", {"ShareCrashData": "1",
                                         "CrashReportURL": f"http://127.0.0.1:{UPLOAD_PORT}/upload"},
                          server="plain", gdb=quick),
        "eleven": Scenario(lab, "eleven", secure(1), server="server", gdb=quick),
        "recent": Scenario(lab, "recent", secure(1), server="server", gdb=quick),
        "hang": Scenario(lab, "hang", {"ShareCrashData": "0"}, gdb=HANGING_GDB),
    }
    level3 = scenarios["level3"].install.media
    (level3 / "config" / "outputs.json").write_text('{"channelOutputs": []}\n')
    (level3 / "tmp" / "note.txt").write_text("temporary\n")
    (level3 / "playlists" / "show.json").write_text(json.dumps({"name": "show"}))
    (level3 / "logs" / "apache2-error.log").write_text("web server\n")

    eleven = scenarios["eleven"].crashes
    for name in ELEVEN:
        old_archive(eleven, name, 3600)
    # Neither a fresh file of another name nor a folder counts as an archive.
    (eleven / "notes.txt").write_text("fresh\n")
    (eleven / "nrp-folder.zip").mkdir()
    old_archive(scenarios["recent"].crashes, "nrp-Linux-1.0-2020-01-01_00-00-00.zip", 10)

    return run_all(scenarios, certificates)


def archive_members(scenario):
    new = [name for name in scenario.archives() if name not in ELEVEN]
    assert len(new) == 1, scenario.archives()
    with zipfile.ZipFile(scenario.crashes / new[0]) as archive:
        return {name: archive.read(name) for name in archive.namelist()}


# The helper's line when gdb outlasts its limit, which a loaded machine can
# make the real one do: the report then goes on with what gdb wrote so far.
GDB_STOPPED = "gdb did not finish the crash traces in time; stopping it"


def stopped_part_way(s):
    """gdb was stopped at its limit after writing part of its trace, which stands as the trace."""
    return GDB_STOPPED in s.log and re.search(r"^Stack: $", s.log, re.M) is not None


def test_fatal_signal_reports_then_exits_255(crashed):
    for s in crashed.values():
        assert s.status == 255, (s.name, s.log[-3000:])
        assert "Crash handler called:  11\n" in s.log, s.name
        # From gdb or, from the stand-ins that fail or hang, the own backtrace.
        if stopped_part_way(s):
            assert s.name == "level1", s.log[-3000:]
        else:
            assert "handleCrash" in s.log, s.name


@pytest.mark.parametrize("level, members", [
    ("level1", {"nrpd_crash.log"}),
    ("level2", {"nrpd_crash.log", "settings"}),
    ("level3", {"nrpd_crash.log", "settings", "config/outputs.json", "tmp/note.txt", "logs/nrpd.log",
                "logs/apache2-error.log", "playlists/show.json"}),
])
def test_archive_holds_what_the_share_level_allows_and_is_uploaded(crashed, build, level, members):
    s = crashed[level]
    version = harness.build_version(build)[0]
    assert re.fullmatch(rf"nrp-Linux-{re.escape(version)}-\d{{4}}-\d\d-\d\d_\d\d-\d\d-\d\d\.zip",
                        s.archives()[0])
    found = archive_members(s)
    files = {name for name in found if not name.endswith("/")}
    assert members <= files
    allowed = ("config/", "tmp/", "playlists/") if level == "level3" else ()
    assert {name for name in files - members if not name.startswith(allowed)} == set()
    if not stopped_part_way(s):
        assert b"handleCrash" in found["nrpd_crash.log"]

    uploads, requests = s.received()
    assert uploads == [(s.crashes / s.archives()[0]).read_bytes()]
    assert requests == 1
    assert any(m.startswith("Crash report ") and " sent to https://127.0.0.1" in m for m in s.messages)


def test_settings_copy_has_every_secret_emptied(crashed):
    settings = archive_members(crashed["level2"])["settings"].decode()
    assert 'MQTTPassword = ""' in settings
    assert 'WeatherApiKey = ""' in settings
    assert 'MQTTUsername = "show"' in settings
    assert "hunter2" not in settings and "abc123" not in settings
    # The settings file itself keeps its values.
    assert "hunter2" in crashed["level2"].install.settings_file.read_text()


def test_shell_characters_in_the_media_path_run_nothing(crashed):
    s = crashed["level3"]
    assert s.install.media.name == HOSTILE_MEDIA
    assert len(s.archives()) == 1
    planted = [p for p in s.install.dir.rglob("pwned*")]
    assert planted == []


@pytest.mark.parametrize("name, complaint", [
    ("untrusted", "not sent to https://127.0.0.1"),
    ("plain", "is not an HTTPS address"),
])
def test_nothing_is_sent_without_a_verified_https_endpoint(crashed, name, complaint):
    s = crashed[name]
    assert len(s.archives()) == 1
    assert s.received() == ([], 0)
    assert any(complaint in m for m in s.messages), s.messages[-10:]


def test_eleven_archives_lose_the_first_by_name_before_the_new_one(crashed):
    s = crashed["eleven"]
    kept = [name for name in s.archives() if name in ELEVEN]
    assert kept == ELEVEN[1:]
    assert len(s.archives()) == 11
    assert (s.crashes / "notes.txt").exists() and (s.crashes / "nrp-folder.zip").is_dir()
    assert len(s.received()[0]) == 1


def test_an_archive_under_a_minute_old_stops_the_report(crashed):
    s = crashed["recent"]
    assert s.archives() == ["nrp-Linux-1.0-2020-01-01_00-00-00.zip"]
    assert "Very recent crash report found, not uploading" in s.messages
    assert s.received() == ([], 0)


# ---------------------------------------------------------------- a report on request

@pytest.mark.parametrize("sig", [signal.SIGUSR1, signal.SIGQUIT])
def test_requested_report_traces_every_thread_then_stops_in_order(lab, certificates, sig):
    s = Scenario(lab, "request", {}, sig=sig)
    presets = {"commands": [{"name": "NRPD_STOPPED", "command": "Run Script", "args": ["mark.sh"]}]}
    (s.install.media / "config" / "commandPresets.json").write_text(json.dumps(presets))
    (s.install.media / "scripts" / "mark.sh").write_text("echo stopped >> marks\n")
    s.start(certificates)
    s.prepare(certificates)
    # A link planted where the crash log goes must not be followed.
    victim = s.in_tmp("victim")
    victim.write_text("untouched\n")
    os.symlink("/tmp/victim", s.in_tmp("nrpd_crash.log"))
    s.crash()
    s.finish()

    assert s.status == 0, s.log[-3000:]
    assert f"Crash handler called:  {int(sig)}\n" in s.log
    assert re.search(r"^Stack: $", s.log, re.M)
    crash_log = s.in_tmp("nrpd_crash.log")
    assert not crash_log.is_symlink()
    assert crash_log.stat().st_mode & 0o777 == 0o600
    assert victim.read_text() == "untouched\n"
    threads = re.findall(r"^Thread \d+ \(", crash_log.read_text(), re.M)
    assert len(threads) >= 2, crash_log.read_text()[:2000]

    # The default share level packs everything; no endpoint is set, so it stays here.
    assert len(s.archives()) == 1
    assert any("no crash-collection endpoint is set, nothing sent" in m for m in s.messages)
    messages = s.messages
    assert messages.index("Main Loop complete, shutting down.") > messages.index(harness.READY_TEXT)
    harness.wait_for(lambda: (s.install.media / "scripts" / "marks").exists(), 10, what="NRPD_STOPPED")


def test_daemon_already_traced_reports_its_own_backtrace_not_an_old_crash_log(lab, certificates):
    strace = harness.require_program("strace", "strace")
    s = Scenario(lab, "traced", {"ShareCrashData": "0"}, sig=signal.SIGUSR1)
    # The leak check at exit cannot run in a traced process.
    s.env["ASAN_OPTIONS"] += ":detect_leaks=0"
    s.start(certificates)
    s.prepare(certificates)
    s.in_tmp("nrpd_crash.log").write_text("stale trace from before\n")
    tracer = subprocess.Popen([strace, "-p", str(s.daemon.pid), "-e", "trace=none", "-o", "/dev/null"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    lab._made.append(tracer.kill)
    harness.wait_for(lambda: re.search(r"^TracerPid:\s*[1-9]", Path(f"/proc/{s.daemon.pid}/status").read_text(),
                                       re.M), 10, what="strace to attach")
    s.crash()
    s.finish()

    assert s.status == 0
    assert not re.search(r"^Stack: $", s.log, re.M)
    assert "stale trace" not in s.log
    assert re.search(r"^  .*handleCrash", s.log, re.M), s.log[-3000:]
    crash_log = s.in_tmp("nrpd_crash.log").read_text()
    assert "handleCrash" in crash_log and "stale trace" not in crash_log


# ---------------------------------------------------------------- a debugger that hangs

def test_hanging_debugger_is_killed_with_its_child_the_daemon_resumed_and_own_backtrace_used(crashed):
    s = crashed["hang"]
    assert s.status == 255
    # The daemon waited out the debugger's limit, then killed it: left alone,
    # the stand-in would hang far past the wait for the daemon's exit.
    assert s.took >= 20
    for name in ("gdb.pid", "child.pid"):
        pid = int((s.stubs / name).read_text())
        assert not alive(pid), name
    assert not re.search(r"^Stack: $", s.log, re.M)
    # The own backtrace: one indented line per frame, in the log and the crash log.
    assert re.search(r"^  .*handleCrash", s.log, re.M), s.log[-3000:]
    assert "handleCrash" in s.in_tmp("nrpd_crash.log").read_text()
