# The daemon against a real mosquitto broker on loopback inside the test's
# network namespace: retained version, branch and warnings, playlist status,
# the command and playlist control topics, the "MQTT" command, the daemon and
# OS topics, refused connections, a broker that comes up after the daemon, and
# reconnecting (and subscribing again) after the broker restarts.
import http.server
import json
import os
import shutil
import socket
import subprocess
import threading
import time

import pytest

from nrptest import harness
from test_nrpd_resource import get_json
from test_scheduler import pauses

PORT = 18830
BASE = "tarvel/player/show1"
SETTINGS = {"HostName": "show1", "MQTTHost": "127.0.0.1", "MQTTPort": PORT, "MQTTFrequency": 1}
LOG_LEVEL = ["-f", "--log-level", "debug:Control,Command,Playlist"]

pytestmark = pytest.mark.skipif(not shutil.which("mosquitto") or not shutil.which("mosquitto_sub"),
                                reason="mosquitto and mosquitto-clients are not installed")


class Broker:
    """A mosquitto process listening on 127.0.0.1:PORT in the namespace."""

    def __init__(self, netns, workdir, anonymous=True, tls=None):
        self.netns = netns
        self.conf = workdir / f"mosquitto-{time.monotonic_ns()}.conf"
        text = (f"listener {PORT} 127.0.0.1\nallow_anonymous {'true' if anonymous else 'false'}\n"
                "persistence false\n")
        if tls:
            text += f"cafile {tls / 'ca.crt'}\ncertfile {tls / 'server.crt'}\nkeyfile {tls / 'server.key'}\n"
        self.conf.write_text(text)
        self.log = open(workdir / "mosquitto.log", "ab")
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen(self.netns.exec_cmd(["mosquitto", "-c", str(self.conf)]),
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)

        def listening():
            with harness.in_netns(self.netns.name):
                try:
                    socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                    return True
                except OSError:
                    return False
        harness.wait_for(listening, 10, interval=0.05, what="mosquitto to listen")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class Subscriber:
    """mosquitto_sub on '#', each message kept as (topic, retained, qos, payload).

    Returns once its subscription stands: mosquitto_sub has no ready signal,
    so probes go to a topic of its own until one arrives. Retained messages
    come before that probe, so they are all in `messages` by then."""

    PROBE = "nrptest/subscribed"

    def __init__(self, netns, topic="#"):
        self.proc = subprocess.Popen(
            netns.exec_cmd(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(PORT), "-v", "-q", "1", "-F", "%t\t%r\t%q\t%p\x1e",
                            "-t", topic, "-t", self.PROBE]),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.messages = []
        self._lock = threading.Lock()
        self._probed = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()

        def probe_arrived():
            publish(netns, self.PROBE, "")
            return self._probed.wait(0.5)
        harness.wait_for(probe_arrived, 15, what="mosquitto_sub to subscribe")

    def _read(self):
        buffer = b""
        while True:
            chunk = self.proc.stdout.read1(4096)
            if not chunk:
                return
            buffer += chunk
            # Each message ends with a record separator and the line break mosquitto_sub adds.
            while b"\x1e\n" in buffer:
                record, buffer = buffer.split(b"\x1e\n", 1)
                topic, retained, qos, payload = record.decode(errors="replace").split("\t", 3)
                if topic == self.PROBE:
                    self._probed.set()
                    continue
                with self._lock:
                    self.messages.append((topic, retained == "1", int(qos), payload))

    def wait(self, topic, payload=None, timeout=10):
        """The first message on the topic (with that payload, when given)."""
        def found():
            with self._lock:
                for message in self.messages:
                    if message[0] == topic and (payload is None or message[3] == payload):
                        return message
            return None
        return harness.wait_for(found, timeout, what=f"{topic} {payload!r} (seen: {self.seen()})")

    def seen(self):
        with self._lock:
            return list(self.messages)

    def close(self):
        self.proc.terminate()
        self.proc.wait(5)


def publish(netns, topic, payload, retain=False):
    netns.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(PORT), "-t", topic, "-m", payload]
              + (["-r"] if retain else []))


class FakeWebInterface:
    """Records the paths asked of port 80 in the namespace; answers each
    `answer_after` seconds after it arrives, as a busy machine might."""

    def __init__(self, netns, answer_after=0):
        paths = self.paths = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                paths.append(self.path)
                time.sleep(answer_after)
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass

        with harness.in_netns(netns.name):
            self.server = http.server.HTTPServer(("127.0.0.1", 80), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def world(lab):
    """A namespace with a broker and an installation configured for it."""
    netns = lab.namespace()
    install = lab.installation(SETTINGS)
    (install.media / "playlists" / "Show.json").write_text(json.dumps(pauses("Show", 300, 3)))
    broker = Broker(netns, install.dir)
    subscribers = []

    def subscribe(topic="#"):
        sub = Subscriber(netns, topic)
        subscribers.append(sub)
        return sub

    yield netns, install, broker, subscribe
    for sub in subscribers:
        sub.close()


def start(lab, install, netns):
    daemon = lab.daemon(LOG_LEVEL, install=install, netns=netns)
    daemon.wait_ready()
    daemon.wait_for_log("MQTT HandleConnect Complete")
    return daemon


def restart_broker(daemon, broker):
    """Returns once the daemon has connected to the restarted broker and subscribed again."""
    connects = daemon.log_text().count("MQTT HandleConnect Complete")
    broker.stop()
    daemon.wait_for_log("Mosquitto Disconnected. Will try reconnect")
    broker.start()
    harness.wait_for(lambda: daemon.log_text().count("MQTT HandleConnect Complete") > connects, 30,
                     what="a connect to the restarted broker")


def test_status_publications_and_control_topics(lab, world, build):
    netns, install, broker, subscribe = world
    live = subscribe()
    daemon = start(lab, install, netns)
    version, branch = harness.build_version(build)

    # A subscriber arriving later still gets what was retained.
    late = subscribe()
    assert late.wait(f"{BASE}/version")[1:] == (True, 1, version)
    assert late.wait(f"{BASE}/branch")[1:] == (True, 1, branch)
    warnings = late.wait(f"{BASE}/warnings")
    assert warnings[1] and warnings[2] == 1
    assert "MQTT Disconnected" not in json.loads(warnings[3])
    assert json.loads(live.wait(f"{BASE}/playlist_details", timeout=15)[3])["status"] == "idle"

    # "set/command" in both forms, through the "MQTT" command.
    # Path pieces are the arguments (quotes keep a slash inside one); the
    # payload is appended as the last.
    publish(netns, f'{BASE}/set/command/MQTT/"lights/porch"', "on")
    assert live.wait("lights/porch")[1:] == (False, 1, "on")
    publish(netns, f"{BASE}/set/command/MQTT/lights/{{Payload}}", "hall")
    publish(netns, f"{BASE}/set/command", json.dumps({"command": "MQTT", "args": ["lights/json", "hi", "true"]}))
    live.wait("lights/json", "hi")
    for retain in ("1", "True", "yes", ""):
        publish(netns, f"{BASE}/set/command", json.dumps({"command": "MQTT", "args": ["lights/r" + retain, "v", retain]}))
    live.wait("lights/r", "v")
    publish(netns, f"{BASE}/set/command", "[not an object")
    daemon.wait_for_log("Invalid JSON Payload: [not an object")
    # The {Payload} argument took the payload and it was not appended again.
    live.wait("lights", "hall")

    # Retain as the command asked: only the JSON one with "true" stays on the broker.
    again = subscribe("lights/#")
    assert sorted(m[0] for m in again.seen()) == ["lights/json", "lights/r1"]

    # Playlist control and its status topics.
    publish(netns, f"{BASE}/set/playlist/Show/start", "1")
    live.wait(f"{BASE}/playlist/name/status", "Show")
    live.wait(f"{BASE}/status", "playing")
    # The payload is the 0-based start position.
    live.wait(f"{BASE}/playlist/sectionPosition/status", "1")
    details = harness.wait_for(
        lambda: [json.loads(m[3]) for m in live.seen()
                 if m[0] == f"{BASE}/playlist_details" and json.loads(m[3])["status"] == "playing"],
        10, what="playing playlist_details")
    assert details[0]["activePlaylists"][0]["name"] == "Show"
    publish(netns, f"{BASE}/set/playlist/ALLPLAYLISTS/stop/now", "")
    live.wait(f"{BASE}/status", "idle")

    publish(netns, f"{BASE}/set/playlist/Show", "")
    daemon.wait_for_log("Ignoring Invalid playlist topic: playlist/Show")
    # Names that leave the playlist folder never load.
    before = len([m for m in live.seen() if m[0] == f"{BASE}/status" and m[3] == "playing"])
    publish(netns, f"{BASE}/set/playlist/../start", "")
    daemon.wait_for_log("Starting Playlist '..' with message ''")
    daemon.wait_for_log("exit playlist_callback (MQTT)")
    time.sleep(0.5)
    assert len([m for m in live.seen() if m[0] == f"{BASE}/status" and m[3] == "playing"]) == before

    # The daemon stop topic ends the process.
    publish(netns, f"{BASE}/system/nrpd/anything/stop", "")
    assert daemon.wait_exit() == 0


def test_os_topics_reach_the_web_interface(lab, world):
    netns, install, broker, subscribe = world
    web = FakeWebInterface(netns)
    try:
        daemon = start(lab, install, netns)
        publish(netns, f"{BASE}/system/shutdown", "")
        harness.wait_for(lambda: "/api/system/shutdown" in web.paths, 10, what="shutdown request")
        publish(netns, f"{BASE}/system/restart", "")
        harness.wait_for(lambda: "/api/system/reboot" in web.paths, 10, what="reboot request")
        publish(netns, f"{BASE}/system/nrpd/x", "")
        daemon.wait_for_log("Invalid MQTT requst in mqtt_nrpd_callback  /system/nrpd/x")
        assert daemon.running()

        # The daemon restart topic re-executes the daemon in place, which
        # connects to the broker again.
        since = len(daemon.log_text().splitlines())
        publish(netns, f"{BASE}/system/nrpd/x/restart", "")
        daemon.wait_for_log("Performing Restart.", since=since)
        daemon.wait_for_log("MQTT HandleConnect Complete", since=since)
        assert daemon.running()
        assert harness.process_cmdline(daemon.pid)[-1] == "-r"
        assert daemon.stop() == 0
    finally:
        web.close()


def test_stopping_lets_a_running_handler_finish(lab, world):
    """The daemon stops while an OS topic's handler still waits for the web
    interface: the handler ends normally, nothing leaks and nothing aborts."""
    netns, install, broker, subscribe = world
    web = FakeWebInterface(netns, answer_after=3)
    try:
        daemon = start(lab, install, netns)
        publish(netns, f"{BASE}/system/shutdown", "")
        harness.wait_for(lambda: "/api/system/shutdown" in web.paths, 10, what="shutdown request")
        assert daemon.stop() == 0, daemon.stderr[-2000:]
    finally:
        web.close()


def test_reconnects_after_the_broker_restarts(lab, world):
    netns, install, broker, subscribe = world
    daemon = start(lab, install, netns)
    restart_broker(daemon, broker)
    live = subscribe()
    publish(netns, f'{BASE}/set/command/MQTT/"after/restart"', "back")
    assert live.wait("after/restart")[3] == "back"


def test_extra_subscription_is_made_again_after_the_broker_restarts(lab, world):
    netns, install, broker, subscribe = world
    install.write_settings({**SETTINGS, "MQTTSubscribe": "door/#"})
    daemon = start(lab, install, netns)
    restart_broker(daemon, broker)
    # Retained, so it reaches a subscription made after this publish too; the
    # restarted broker kept nothing, so only a new subscription brings it.
    publish(netns, "door/state", "open", retain=True)
    daemon.wait_for_log("Received Mosquitto message: 'open' on topic 'door/state'")


def test_connects_once_a_broker_that_was_down_at_start_comes_up(lab, world):
    netns, install, broker, subscribe = world
    broker.stop()
    daemon = lab.daemon(LOG_LEVEL, install=install, netns=netns)
    daemon.wait_ready()
    daemon.wait_for_log("unable to connect to Mosquitto Broker at 127.0.0.1")
    assert get_json(daemon, "/nrpd/status")["MQTT"] == {"configured": True, "connected": False}

    broker.start()

    def connected():
        status = get_json(daemon, "/nrpd/status")
        return status["MQTT"]["connected"] and "MQTT Disconnected" not in status.get("warnings", [])
    harness.wait_for(connected, 30, what="the status to say connected, without the warning")
    # Subscribed, and the "MQTT" command is there.
    live = subscribe()
    publish(netns, f'{BASE}/set/command/MQTT/"late/broker"', "up")
    assert live.wait("late/broker")[3] == "up"


def test_refused_connection_stays_disconnected(lab):
    netns = lab.namespace()
    install = lab.installation({"HostName": "show1", "MQTTHost": "127.0.0.1", "MQTTPort": PORT,
                                "MQTTUsername": "user", "MQTTPassword": "secret"})
    Broker(netns, install.dir, anonymous=False)
    daemon = lab.daemon(LOG_LEVEL, install=install, netns=netns)
    daemon.wait_ready()
    daemon.wait_for_log("refused the connection")
    assert "sent in clear text" in daemon.log_text()
    time.sleep(1)
    assert "MQTT HandleConnect Complete" not in daemon.log_text()
    assert "Mosquitto Connected" not in daemon.log_text()


def make_certificates(workdir, server_name):
    """A CA and a server certificate it signs for `server_name` (a subjectAltName)."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=workdir)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
            "-subj", "/CN=test-ca")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=broker")
    (workdir / "san.cnf").write_text(f"subjectAltName={server_name}\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.crt", "-days", "2", "-extfile", "san.cnf")
    for name in ("ca.crt", "server.crt", "server.key"):
        os.chmod(workdir / name, 0o644)


@pytest.mark.skipif(not shutil.which("openssl"), reason="openssl is not installed")
@pytest.mark.parametrize("server_name, connects", [("IP:127.0.0.1", True), ("DNS:elsewhere.example", False)])
def test_tls_checks_the_broker_host_name(lab, server_name, connects):
    netns = lab.namespace()
    install = lab.installation()
    certs = install.dir / "certs"
    certs.mkdir()
    os.chmod(install.dir, 0o755)
    os.chmod(certs, 0o755)
    make_certificates(certs, server_name)
    install.write_settings({"HostName": "show1", "MQTTHost": "127.0.0.1", "MQTTPort": PORT,
                            "MQTTCaFile": str(certs / "ca.crt"), "MQTTUsername": "user", "MQTTPassword": "pw"})
    broker = Broker(netns, install.dir, tls=certs)
    daemon = lab.daemon(LOG_LEVEL, install=install, netns=netns)
    daemon.wait_ready()
    if connects:
        daemon.wait_for_log("MQTT HandleConnect Complete")
    else:
        daemon.wait_for_log("host name verification failed")
        assert "MQTT HandleConnect Complete" not in daemon.log_text()
    # With TLS the credentials are not in clear text.
    assert "sent in clear text" not in daemon.log_text()


@pytest.mark.parametrize("door, section_position", [("open", "3"), ("shut", "2")])
def test_branch_follows_the_last_message_on_its_topic(lab, door, section_position):
    """An MQTT branch entry picks its target from the broker's last message."""
    netns = lab.namespace()
    install = lab.installation({"HostName": "show1", "MQTTHost": "127.0.0.1", "MQTTPort": PORT,
                                "MQTTSubscribe": "door/#"})
    branch = {"type": "branch", "branchTest": "MQTT", "mqttTopic": "door/state", "mqttMessage": "open",
              "trueNextBranchType": "Index", "trueNextItem": 4,
              "falseNextBranchType": "Index", "falseNextItem": 3}
    show = {"name": "Door", "repeat": 0, "loopCount": 0,
            "mainPlaylist": [{"type": "pause", "duration": 0.5}, branch,
                             {"type": "pause", "duration": 300}, {"type": "pause", "duration": 300}]}
    (install.media / "playlists" / "Door.json").write_text(json.dumps(show))
    broker = Broker(netns, install.dir)
    try:
        publish(netns, "door/state", door, retain=True)
        live = Subscriber(netns, f"{BASE}/playlist/#")
        daemon = start(lab, install, netns)
        daemon.wait_for_log(f"Received Mosquitto message: '{door}' on topic 'door/state'")
        publish(netns, f"{BASE}/set/playlist/Door/start", "")
        # Section positions count from 0: the branch is 1, its targets 2 and 3.
        live.wait(f"{BASE}/playlist/sectionPosition/status", "1")
        harness.wait_for(
            lambda: [m for m in live.seen() if m[0] == f"{BASE}/playlist/sectionPosition/status"][-1][3]
            == section_position, 10, what="the branch target")
        live.close()
    finally:
        broker.stop()
