# Channel outputs named in the media directory's configuration files are
# loaded by type from their plug-in libraries when nrpd starts, and closed
# when it stops.
import json

import pytest


def write_outputs(install, file_name, outputs):
    (install.media / "config" / file_name).write_text(json.dumps({"channelOutputs": outputs}))


@pytest.mark.parametrize("file_name", ["co-other.json", "channeloutputs.json"])
def test_debug_output_is_loaded_from_its_library_and_closed_at_stop(lab, file_name):
    install = lab.installation()
    write_outputs(install, file_name, [
        {"type": "Debug", "enabled": 1, "startChannel": 1, "channelCount": 16},
        {"type": "Debug", "enabled": 0, "startChannel": 17, "channelCount": 4},
    ])
    d = lab.daemon(["-f", "--log-level", "debug:ChannelOut"], install=install)
    d.wait_ready()
    messages = d.messages()
    for line in ("DebugOutput::DebugOutput(0, 16)", "DebugOutput::Init()", "    Channel Count    : 16",
                 "Debug:  Determined range needed 0 - 15", "Configured Debug Channel Output",
                 "Skipping Disabled Channel Output: Debug", "1 Channel Outputs configured",
                 "Determined range needed 0 - 15"):
        assert line in messages, line

    assert d.stop() == 0
    messages = d.messages()
    close = messages.index("DebugOutput::Close()")
    assert messages.index("DebugOutput::~DebugOutput()") > close


def test_refused_outputs_leave_the_others_working(lab):
    install = lab.installation()
    write_outputs(install, "co-other.json", [
        {"type": "../../tmp/evil", "enabled": 1, "startChannel": 1, "channelCount": 4},
        {"type": "Debug", "enabled": 1, "startChannel": 0, "channelCount": 4},
        {"type": "NoSuchOutput", "enabled": 1, "startChannel": 1, "channelCount": 4},
        {"type": "Debug", "enabled": 1, "startChannel": 8388601, "channelCount": 8},
    ])
    d = lab.daemon(["-f", "--log-level", "debug:ChannelOut"], install=install)
    d.wait_ready()
    messages = d.messages()
    assert "Refusing Channel Output type '../../tmp/evil': only letters, digits, '_' and '-' are allowed" in messages
    assert ("Refusing Debug Channel Output: start channel 0 and channel count 4 do not lie inside the "
            "8388608-channel buffer") in messages
    assert "ERROR Opening NoSuchOutput Channel Output" in messages
    assert any(m.startswith("Failed to load plugin: libnrp-co-NoSuchOutput.so") for m in messages)
    assert "Debug:  Determined range needed 8388600 - 8388607" in messages
    assert "1 Channel Outputs configured" in messages
    assert d.stop() == 0
