# Runs the real nrpd from a throw-away installation root inside private network
# and mount namespaces, so integration tests never touch the machine's own network,
# /tmp, /dev/shm or /run/nrpd, and always clean up after themselves.
import ctypes
import ctypes.util
import itertools
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

import pytest

IP = shutil.which("ip") or "/usr/sbin/ip"
UNSHARE = shutil.which("unshare") or "/usr/bin/unshare"
PYTHON = "/usr/bin/python3"

# Sanitizer builds start slowly; a healthy daemon is ready in well under this.
READY_TIMEOUT = 20.0
STOP_TIMEOUT = 15.0

READY_TEXT = "Starting main processing loop"

MEDIA_FOLDERS = ("config", "logs", "tmp", "scripts", "sequences", "music", "videos",
                 "playlists", "plugins", "effects", "upload")

LOGGERS = ("General", "ChannelOut", "ChannelData", "Command", "E131Bridge", "Effect",
           "MediaOut", "Playlist", "Schedule", "Sequence", "Settings", "Control", "Sync",
           "Plugin", "GPIO", "HTTP")

NS_PREFIX = "nrpt-"

# Mounts the private file systems, then becomes the program, so the pid that
# Popen reports is the daemon's own.
# /run as a whole gets a tmpfs, so no mount point has to be made on the host.
_NS_SHELL = ('mount -t tmpfs none /run && mkdir -p /run/nrpd && '
             'mount -t tmpfs none /tmp && mount -t tmpfs none /dev/shm && exec "$@"')

_counter = itertools.count(1)


def _unique():
    return f"{os.getpid()}-{next(_counter)}"


def _run(cmd, check=True, **kw):
    return subprocess.run(cmd, check=check, capture_output=True, text=True, **kw)


def wait_for(predicate, timeout, interval=0.02, what="condition"):
    """Polls predicate until it returns something true; returns that value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout:.1f}s waiting for {what}")
        time.sleep(interval)


# ---------------------------------------------------------------- build tree

def build_dir():
    value = os.environ.get("NRP_BUILD_DIR")
    if not value:
        pytest.fail("NRP_BUILD_DIR is not set: run through ctest, or export it to the CMake build directory")
    return Path(value).resolve()


def nrpd_program(build):
    program = build / "src" / "nrpd"
    if not program.is_file():
        pytest.fail(f"{program} does not exist: build the nrpd target first")
    return program


def build_version(build):
    """The version and branch texts the build was configured with."""
    text = (build / "src" / "version.cpp").read_text()
    version = re.search(r'getNRPVersion\(\)\s*\{\s*return\s*"([^"]*)"', text).group(1)
    branch = re.search(r'getNRPBranch\(\)\s*\{\s*return\s*"([^"]*)"', text).group(1)
    return version, branch


def temp_base(build):
    # The daemon gets a private /tmp, so its installation root must live elsewhere.
    base = build / "itest-tmp"
    for hidden in ("/tmp", "/dev/shm"):
        if str(base).startswith(hidden + "/"):
            base = Path("/var/tmp/nrp-itest")
    base.mkdir(parents=True, exist_ok=True)
    return base


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def cleanup_stale(build):
    """Removes namespaces and temp roots left by test processes that died."""
    for name in Namespace.list_names():
        m = re.fullmatch(NS_PREFIX + r"(\d+)-\d+", name)
        if m and not _pid_alive(int(m.group(1))):
            Namespace(name, create=False).delete()
    base = temp_base(build)
    for entry in base.iterdir():
        m = re.fullmatch(r"(\d+)-\d+", entry.name)
        if m and not _pid_alive(int(m.group(1))):
            shutil.rmtree(entry, ignore_errors=True)


# ---------------------------------------------------------------- namespaces

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_CLONE_NEWNET = 0x40000000


@contextmanager
def in_netns(name):
    """Runs the body in the named network namespace (this thread only).

    Sockets created inside keep the namespace after the body ends, which lets a
    test talk to a daemon or receive its packets without a helper process."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        if _libc.setns(target, _CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns({name})")
        try:
            yield
        finally:
            if _libc.setns(own, _CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back to own namespace")
    finally:
        os.close(target)
        os.close(own)


class Namespace:
    """A private network namespace with lo up."""

    def __init__(self, name=None, create=True):
        self.name = name or NS_PREFIX + _unique()
        if create:
            _run([IP, "netns", "add", self.name])
            _run([IP, "-n", self.name, "link", "set", "lo", "up"])

    @staticmethod
    def list_names():
        out = _run([IP, "netns", "list"]).stdout
        return [line.split()[0] for line in out.splitlines() if line.strip()]

    def ip(self, *args):
        return _run([IP, "-n", self.name, *args]).stdout

    def exec_cmd(self, cmd):
        return [IP, "netns", "exec", self.name, *cmd]

    def run(self, cmd, check=True, timeout=30):
        return _run(self.exec_cmd(cmd), check=check, timeout=timeout)

    def pids(self):
        out = _run([IP, "netns", "pids", self.name], check=False).stdout
        return [int(p) for p in out.split()]

    def add_address(self, ifname, cidr):
        self.ip("addr", "add", cidr, "broadcast", "+", "dev", ifname)
        self.ip("link", "set", ifname, "up")

    def kill_all(self):
        # Only processes in this private namespace: all of them were started by the test.
        for pid in self.pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            wait_for(lambda: not self.pids(), 5, what=f"processes of {self.name} to end")
        except TimeoutError:
            pass

    def delete(self):
        self.kill_all()
        _run([IP, "netns", "delete", self.name], check=False)


def link(ns_a, ns_b, cidr_a, cidr_b, if_a="eth0", if_b="eth0"):
    """Joins two namespaces with a veth pair and gives each end an address."""
    ns_a.ip("link", "add", if_a, "type", "veth", "peer", "name", if_b, "netns", ns_b.name)
    ns_a.add_address(if_a, cidr_a)
    ns_b.add_address(if_b, cidr_b)


def bridge(switch, members, if_name="eth0"):
    """Joins namespaces as if plugged into one switch: a bridge br0 in
    `switch` and, for each (namespace, cidr) of `members`, a veth whose end
    in that namespace is `if_name` with that address."""
    switch.ip("link", "add", "br0", "type", "bridge")
    switch.ip("link", "set", "br0", "up")
    for index, (ns, cidr) in enumerate(members):
        port = f"port{index}"
        switch.ip("link", "add", port, "type", "veth", "peer", "name", if_name, "netns", ns.name)
        switch.ip("link", "set", port, "master", "br0")
        switch.ip("link", "set", port, "up")
        ns.add_address(if_name, cidr)


class UdpReceiver:
    """A UDP socket bound inside a namespace, for catching what a daemon sends."""

    def __init__(self, netns, port, bind="0.0.0.0", groups=()):
        with in_netns(netns.name):
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        self.sock.bind((bind, port))
        for group in groups:
            mreq = socket.inet_aton(group) + socket.inet_aton("0.0.0.0")
            self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)

    def recv(self, timeout=5.0):
        """One datagram as (data, (address, port)), or None after the time-out."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recvfrom(65536)
        except socket.timeout:
            return None

    def collect(self, duration):
        """Every datagram that arrives within duration seconds."""
        got = []
        deadline = time.monotonic() + duration
        while (left := deadline - time.monotonic()) > 0:
            item = self.recv(left)
            if item is not None:
                got.append(item)
        return got

    def close(self):
        self.sock.close()


class Recording:
    """Keeps, on a thread of its own, what `keep` makes of every datagram a
    receiver gets, with its arrival time, so that a whole show fits however
    long it plays. `keep` takes (data, (address, port)); SKIP drops the datagram."""

    SKIP = object()

    def __init__(self, receiver, keep=lambda data, source: data):
        self.receiver, self.keep = receiver, keep
        self.items = []
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            item = self.receiver.recv(0.1)
            if item is None:
                continue
            kept = self.keep(*item)
            if kept is not self.SKIP:
                with self.lock:
                    self.items.append((time.monotonic(), kept))

    def mark(self):
        """A position in what was kept so far, to look only at later items."""
        with self.lock:
            return len(self.items)

    def since(self, mark=0):
        """(arrival time, kept value) from `mark` on."""
        with self.lock:
            return list(self.items[mark:])

    def stop(self):
        """Ends the recording; every kept value."""
        self.running = False
        self.thread.join()
        return [value for _, value in self.since()]


def require_program(program, package):
    """The path of a peer program, or a skip of the test that needs it when
    it is not installed (which the run turns into a failure in CI)."""
    path = shutil.which(program)
    if not path:
        pytest.skip(f"{program} is not installed (Debian package: {package})")
    return path


def in_ci():
    return os.environ.get("CI", "").lower() not in ("", "0", "false")


class Capture:
    """tshark writing a capture file from an interface inside a namespace."""

    def __init__(self, netns, workdir, iface="eth0", capture_filter=None):
        tshark = require_program("tshark", "tshark")
        self.tshark = tshark
        self.file = Path(workdir) / f"capture-{_unique()}.pcapng"
        self.errfile = open(Path(workdir) / f"tshark-{_unique()}.err", "w+")
        cmd = [tshark, "-q", "-i", iface, "-w", str(self.file)]
        if capture_filter:
            cmd += ["-f", capture_filter]
        self.proc = subprocess.Popen(netns.exec_cmd(cmd), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.errfile)

        def started():
            self.errfile.seek(0)
            if self.proc.poll() is not None:
                raise RuntimeError("tshark ended: " + self.errfile.read())
            # "Capturing on" comes before the capture is armed; this comes after.
            return "Capture started" in self.errfile.read()
        # Loading every dissector takes tshark many seconds on a busy two-core machine.
        wait_for(started, 60, what="tshark to start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.errfile.close()

    def fields(self, *fields, display_filter=None):
        """The captured packets as lists of the named tshark fields."""
        cmd = [self.tshark, "-r", str(self.file), "-T", "fields"]
        for f in fields:
            cmd += ["-e", f]
        if display_filter:
            cmd += ["-Y", display_filter]
        out = _run(cmd).stdout
        return [line.split("\t") for line in out.splitlines()]


# ---------------------------------------------------------------- installation

def settings_text(settings):
    return "".join(f'{k} = "{v}"\n' for k, v in settings.items())


class Installation:
    """An installation root (<root>/src/nrpd, <root>/www, <root>/scripts) and its media directory."""

    def __init__(self, build, settings=None, program=None):
        self.build = build
        self.dir = temp_base(build) / _unique()
        self.root = self.dir / "root"
        self.media = self.dir / "media"
        self.program = self.root / "src" / "nrpd"

        (self.root / "src").mkdir(parents=True)
        (self.root / "www").mkdir()
        _place(Path(program) if program else nrpd_program(build), self.program)
        # Libraries and plug-ins beside the program, for builds that find them relative to it.
        for lib in (build / "src").glob("*.so*"):
            _place(lib, self.root / "src" / lib.name)
        shutil.copy2(build / "www" / "settings.json", self.root / "www" / "settings.json")
        if (build / "scripts").is_dir():
            shutil.copytree(build / "scripts", self.root / "scripts", symlinks=True)

        for folder in MEDIA_FOLDERS:
            (self.media / folder).mkdir(parents=True)
        (self.root / "www" / "media_root.txt").write_text(f"{self.media}\n")
        self.write_settings(settings if settings is not None else {})

    def write_settings(self, settings):
        """Writes the media settings file from a dict, or from a text as it is."""
        text = settings if isinstance(settings, str) else settings_text(settings)
        self.settings_file.write_text(text)

    @property
    def settings_file(self):
        return self.media / "settings"

    @property
    def log_file(self):
        return self.media / "logs" / "nrpd.log"

    def log_text(self):
        try:
            return self.log_file.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def remove(self):
        if not os.environ.get("NRP_ITEST_KEEP"):
            shutil.rmtree(self.dir, ignore_errors=True)


def _place(src, dst):
    try:
        os.link(src, dst)
    except OSError:
        shutil.copy2(src, dst)


# ---------------------------------------------------------------- log lines

LOG_LINE_RE = re.compile(
    r"(?P<year>\d{4})-(?P<month>\d{2})-(?P<day>\d{2}) "
    r"(?P<hour>\d{2}):(?P<minute>\d{2}):(?P<second>\d{2})\.(?P<ms>\d{3}) "
    r"\((?P<tid>\d+)\) \[(?P<logger>[A-Za-z0-9]+)\] (?P<file>[^:]+):(?P<line>\d+): (?P<message>.*)")


@dataclass
class LogLine:
    text: str
    tid: int
    logger: str
    file: str
    line: int
    message: str
    timestamp: float


def parse_log_line(text):
    """A log line split into its fields, or None when it is not in the log format."""
    m = LOG_LINE_RE.fullmatch(text)
    if not m:
        return None
    stamp = time.mktime((int(m["year"]), int(m["month"]), int(m["day"]), int(m["hour"]),
                         int(m["minute"]), int(m["second"]), 0, 0, -1)) + int(m["ms"]) / 1000
    return LogLine(text, int(m["tid"]), m["logger"], m["file"], int(m["line"]), m["message"], stamp)


# ---------------------------------------------------------------- the daemon

@dataclass
class Result:
    returncode: int
    stdout: str
    stderr: str


class Daemon:
    """One nrpd process in its own network and mount namespaces."""

    def __init__(self, install, netns, args=(), env=None):
        self.install = install
        self.netns = netns
        self.args = list(args)
        self.env = dict(os.environ if env is None else env)
        for inherited in ("NRP_SCRIPT", "NRP_SCRIPTARGS"):
            self.env.pop(inherited, None)
        self.proc = None
        self._pid = None
        self.stdout_path = install.dir / f"stdout-{_unique()}"
        self.stderr_path = install.dir / f"stderr-{_unique()}"

    def start(self):
        cmd = self.netns.exec_cmd([UNSHARE, "-m", "--propagation", "private",
                                   "sh", "-c", _NS_SHELL, "sh", str(self.install.program), *self.args])
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                         env=self.env, cwd=self.install.dir)
        self._pid = self.proc.pid
        return self

    @property
    def pid(self):
        """The daemon's pid: the started process, or the detached one after adopt_detached."""
        return self._pid

    @property
    def stdout(self):
        return self.stdout_path.read_text(errors="replace")

    @property
    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def log_text(self):
        return self.install.log_text()

    def log_lines(self):
        """Every line of the log file, parsed (None for lines not in the log format)."""
        return [parse_log_line(line) for line in self.log_text().splitlines()]

    def messages(self):
        """The message texts of the log file, in order."""
        return [p.message for p in self.log_lines() if p]

    def ns_path(self, path):
        """A path as the daemon sees it, through its mount namespace (e.g. its private /tmp)."""
        return Path(f"/proc/{self.pid}/root") / str(path).lstrip("/")

    def send_command(self, words):
        """Sends command words to the daemon's command socket, from inside its namespaces."""
        sender = ("import socket, sys; s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); "
                  "s.sendto(sys.argv[1].encode(), '/run/nrpd/NRPD')")
        _run(["nsenter", "-t", str(self.pid), "-m", "-n", PYTHON, "-c", sender, words])

    def running(self):
        if self.proc is not None and self._pid == self.proc.pid:
            return self.proc.poll() is None
        return _process_alive(self._pid)

    def _describe(self):
        tail = "\n".join(self.log_text().splitlines()[-30:])
        status = self.proc.poll() if self.proc else None
        return (f"exit status: {status}\n--- stderr ---\n{self.stderr[-4000:]}\n"
                f"--- log tail ---\n{tail}")

    def wait_for_log(self, match, timeout=READY_TIMEOUT, since=0):
        """Waits until a log line (from line index `since` on) contains a text,
        matches a compiled regex or satisfies a predicate; returns that line."""
        if isinstance(match, str):
            test = lambda line: match in line
        elif isinstance(match, re.Pattern):
            test = lambda line: match.search(line) is not None
        else:
            test = match

        def found():
            for line in self.log_text().splitlines()[since:]:
                if test(line):
                    return line
            if not self.running():
                raise AssertionError(f"nrpd ended while waiting for {match!r}\n{self._describe()}")
            return None
        try:
            return wait_for(found, timeout, what=repr(match))
        except TimeoutError as e:
            raise AssertionError(f"{e}\n{self._describe()}") from None

    def wait_ready(self, timeout=READY_TIMEOUT):
        return self.wait_for_log(READY_TEXT, timeout)

    def send_signal(self, sig):
        os.kill(self.pid, sig)

    def wait_exit(self, timeout=STOP_TIMEOUT):
        """Exit status of the started process (negative for a signal)."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"nrpd did not end within {timeout}s\n{self._describe()}") from None

    def stop(self, sig=signal.SIGTERM, timeout=STOP_TIMEOUT):
        """Signals the daemon and returns its exit status (None for a detached daemon)."""
        self.send_signal(sig)
        if self.proc is not None and self._pid == self.proc.pid:
            return self.wait_exit(timeout)
        wait_for(lambda: not _process_alive(self._pid), timeout, what=f"pid {self._pid} to end")
        return None

    def adopt_detached(self, timeout=READY_TIMEOUT):
        """After a start with -d: waits for the started process to exit and
        takes the daemon left running in the namespace; returns that exit status."""
        status = self.wait_exit(timeout)
        program = str(self.install.program)

        def is_daemon(pid):
            try:
                # A script stand-in shows its path as an argument, not as its executable.
                return _process_alive(pid) and (os.readlink(f"/proc/{pid}/exe") == program
                                                 or program in process_cmdline(pid)[:2])
            except OSError:
                return False

        def daemon_pid():
            # The intermediate process of the double fork may linger for a moment.
            found = [pid for pid in self.netns.pids() if is_daemon(pid)]
            return found[0] if len(found) == 1 else None
        self._pid = wait_for(daemon_pid, timeout, what="the detached nrpd")
        return status

    def cleanup(self):
        if self.proc is not None and self.proc.poll() is None:
            try:
                self.stop(timeout=5)
            except (AssertionError, ProcessLookupError):
                self.proc.kill()
                self.proc.wait()
        elif self._pid and _process_alive(self._pid):
            try:
                self.stop(timeout=5)
            except (TimeoutError, ProcessLookupError):
                pass


def _process_alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return False
    return state not in ("Z", "X")


def process_cmdline(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return [part.decode() for part in f.read().split(b"\0")[:-1]]


# ---------------------------------------------------------------- a test's world

class Lab:
    """Everything one test (or module) creates, torn down in reverse order."""

    def __init__(self, build):
        self.build = build
        self._made = []

    def namespace(self):
        ns = Namespace()
        self._made.append(ns.delete)
        return ns

    def installation(self, settings=None, program=None):
        inst = Installation(self.build, settings, program)
        self._made.append(inst.remove)
        return inst

    def link(self, ns_a, ns_b, cidr_a="192.168.235.2/24", cidr_b="192.168.235.3/24",
             if_a="eth0", if_b="eth0"):
        link(ns_a, ns_b, cidr_a, cidr_b, if_a, if_b)

    def cable(self, cidr_a="192.168.235.2/24", cidr_b="192.168.235.3/24"):
        """Two new namespaces joined by eth0 - eth0, the daemon's and a peer's.
        A veth hands runs sent with segmentation offload to the peer uncut,
        where a receiver or capture would see one packet per run; a network
        card cuts them before the wire, as the veth does when it takes one
        segment at a time."""
        daemon_ns, peer = self.namespace(), self.namespace()
        self.link(daemon_ns, peer, cidr_a, cidr_b)
        daemon_ns.ip("link", "set", "eth0", "gso_max_segs", "1")
        return daemon_ns, peer

    def bridge(self, members, if_name="eth0"):
        """A switch namespace joining `members`, (namespace, cidr) pairs; see bridge()."""
        switch = self.namespace()
        bridge(switch, members, if_name)
        return switch

    def udp_receiver(self, netns, port, bind="0.0.0.0", groups=()):
        rx = UdpReceiver(netns, port, bind, groups)
        self._made.append(rx.close)
        return rx

    def capture(self, netns, workdir, iface="eth0", capture_filter=None):
        cap = Capture(netns, workdir, iface, capture_filter)
        self._made.append(cap.stop)
        return cap

    def daemon(self, args=(), settings=None, install=None, netns=None, env=None):
        """A started daemon; a new installation and namespace unless given."""
        install = install or self.installation(settings)
        netns = netns or self.namespace()
        d = Daemon(install, netns, args, env)
        self._made.append(d.cleanup)
        return d.start()

    def run(self, args=(), settings=None, install=None, netns=None, timeout=STOP_TIMEOUT):
        """Runs nrpd to its end (for options that exit) and returns what it did."""
        d = self.daemon(args, settings, install, netns)
        status = d.wait_exit(timeout)
        return Result(status, d.stdout, d.stderr)

    def close(self):
        errors = []
        while self._made:
            undo = self._made.pop()
            try:
                undo()
            except Exception as e:  # keep tearing down the rest
                errors.append(e)
        if errors:
            raise errors[0]
