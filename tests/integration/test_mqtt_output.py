# The MQTT output in the daemon, watched through a real mosquitto broker in
# the daemon's namespace: one message per change of the light, QoS 1 and not
# retained, nothing for a dark start, a change after the broker restarted
# published, and no output at all without a broker configured.
import json

from nrptest import harness
from nrptest.fseq import write_fseq_v1
from test_channel_tester import post
from test_mqtt import LOG_LEVEL, SETTINGS, Broker, Subscriber, pytestmark, restart_broker  # noqa: F401

TOPIC = "home/lamp/set"
OUTPUT = {"type": "MQTT", "enabled": 1, "startChannel": 1, "channelCount": 3, "topic": TOPIC}


def fill(red, green, blue):
    return json.dumps({"enabled": 1, "mode": "RGBFill", "color1": red, "color2": green, "color3": blue,
                       "channelSet": "1-3", "cycleMS": 1000})


def installation(lab, settings):
    install = lab.installation(settings)
    (install.media / "config" / "channeloutputs.json").write_text(json.dumps({"channelOutputs": [OUTPUT]}))
    return install


def start(lab, install, netns):
    daemon = lab.daemon(LOG_LEVEL + ["--log-level", "debug:Sequence"], install=install, netns=netns)
    daemon.wait_ready()
    daemon.wait_for_log("MQTT HandleConnect Complete")
    return daemon


def lamp_messages(subscriber):
    return [m for m in subscriber.seen() if m[0] == TOPIC]


def test_a_show_publishes_each_change_of_the_light_once(lab):
    netns = lab.namespace()
    install = installation(lab, SETTINGS)
    Broker(netns, install.dir)
    # Dark frames first, then the same colour held for many frames.
    frames = [bytes(3)] * 20 + [bytes([255, 128, 0])] * 20
    write_fseq_v1(install.media / "sequences" / "show.fseq", frames, step=50)
    watcher = Subscriber(netns, "home/#")
    daemon = start(lab, install, netns)
    daemon.send_command("StartSequence,show.fseq,0")
    daemon.wait_for_log("CloseSequenceFile() show.fseq", timeout=60)
    watcher.wait(TOPIC, "255,128,0")

    messages = lamp_messages(watcher)
    # The dark frames match the values the output starts with: nothing before the colour.
    assert messages[0] == (TOPIC, False, 1, "255,128,0"), messages
    assert [m[3] for m in messages].count("255,128,0") == 1, messages
    assert all(m[1:3] == (False, 1) for m in messages), messages
    watcher.close()
    assert daemon.stop() == 0


def test_after_a_broker_restart_the_next_change_is_published(lab):
    netns = lab.namespace()
    install = installation(lab, SETTINGS)
    broker = Broker(netns, install.dir)
    before = Subscriber(netns, "home/#")
    daemon = start(lab, install, netns)
    post(daemon, fill(255, 128, 0))
    before.wait(TOPIC, "255,128,0")
    before.close()

    restart_broker(daemon, broker)

    after = Subscriber(netns, "home/#")
    post(daemon, fill(0, 0, 255))
    assert after.wait(TOPIC, "0,0,255") == (TOPIC, False, 1, "0,0,255")
    assert lamp_messages(after) == [(TOPIC, False, 1, "0,0,255")]
    after.close()
    assert daemon.stop() == 0


def test_without_a_broker_configured_the_output_is_not_started(lab):
    netns = lab.namespace()
    install = installation(lab, {"HostName": "show1"})
    daemon = lab.daemon(["-f", "--log-level", "debug:General"], install=install, netns=netns)
    daemon.wait_ready()
    assert "MQTT Not Configured, cannot start MQTT Output" in daemon.log_text()
    assert "Adding Warning: Could not initialize output type MQTT. Check logs for details." in daemon.log_text()
    assert daemon.stop() == 0
