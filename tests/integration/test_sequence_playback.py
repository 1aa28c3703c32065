# nrpd playing a sequence file itself, started and steered through the legacy
# command socket and seen through the Debug output's frame dumps in the log:
# blanking at start, every frame in order at the file's rate, the start
# second, pause and single steps, stopping, refused requests, and the output
# thread's end once nothing is left to send.
import json

import pytest

from nrptest import harness
from nrptest.fseq import write_fseq_v1

CHANNELS = 16
DUMP_TITLE = f"DebugOutput::RawSendData: ({CHANNELS} bytes)"
BLANK = -1
LOG_LEVELS = "debug:Sequence,ChannelOut,Command"


def value(frame, channel):
    return (frame * 11 + channel * 3 + 1) % 256


def frame_bytes(frame):
    return bytes(value(frame, c) for c in range(CHANNELS))


# The pattern repeats after 256 frames; no frame is all zero.
FRAME_OF = {frame_bytes(f): f for f in range(256)}


def dumped_frames(daemon):
    """(time, frame) for every frame the Debug output logged: the frame number,
    BLANK for an all-zero frame, None for anything else."""
    lines = [line for line in daemon.log_lines() if line]
    frames = []
    for i, line in enumerate(lines):
        if line.message != DUMP_TITLE:
            continue
        # Other threads' lines can come between the title and its first row.
        for row in (row for row in lines[i + 1:] if row.tid == line.tid):
            if row.message == DUMP_TITLE:
                break
            if row.message.startswith("000000: "):
                data = bytes(int(x, 16) for x in row.message[8:].split()[:CHANNELS])
                frames.append((row.timestamp, BLANK if data == bytes(CHANNELS) else FRAME_OF.get(data)))
                break
    return frames


def distinct(frames):
    """The frame numbers in order, each run of repeats taken once."""
    out = []
    for _, frame in frames:
        if not out or out[-1] != frame:
            out.append(frame)
    return out


def wait_for_dump(daemon, predicate, timeout=15, what="a frame"):
    def found():
        frames = dumped_frames(daemon)
        return frames if frames and predicate(frames) else None
    return harness.wait_for(found, timeout, interval=0.05, what=what)


def message_time(daemon, text):
    return next(line.timestamp for line in daemon.log_lines() if line and line.message == text)


@pytest.fixture
def install(lab):
    install = lab.installation()
    outputs = [{"type": "Debug", "enabled": 1, "startChannel": 1, "channelCount": CHANNELS}]
    (install.media / "config" / "co-other.json").write_text(json.dumps({"channelOutputs": outputs}))
    return install


def test_plays_every_frame_at_the_files_rate_then_blanks_and_idles(lab, install):
    write_fseq_v1(install.media / "sequences" / "show.fseq", [frame_bytes(f) for f in range(30)], step=40)
    d = lab.daemon(["-f", "--log-level", LOG_LEVELS], install=install)
    d.wait_ready()
    d.send_command("StartSequence,show.fseq,0")
    d.wait_for_log("CloseSequenceFile() show.fseq")
    d.wait_for_log("RunChannelOutputThread() completed", timeout=10)

    frames = dumped_frames(d)
    # Blanked at start, then the file in order, then blanked when it ended.
    # A frame not read in time is dropped rather than stall the output, which
    # a heavily loaded test machine can provoke: nearly all must be shown.
    shown = distinct(frames)
    assert shown[0] == BLANK and shown[-1] == BLANK, shown
    played = shown[1:-1]
    assert played == sorted(set(played)) and set(played) <= set(range(30)), played
    assert len(played) >= 27, played
    first = {}
    for when, frame in frames:
        first.setdefault(frame, when)
    # Per-frame intervals from the second shown frame on (the first one may
    # have waited for the read-ahead): never faster than the file's 40 ms,
    # and not at the 50 ms of a file without a step time. Load delays some
    # frames, hardly ever most of them, so the quickest quarter stays near
    # 40 ms while a wrong period moves every interval.
    intervals = sorted((first[b] - first[a]) / (b - a) for a, b in zip(played[1:], played[2:]))
    assert intervals[len(intervals) // 4] <= 0.046, intervals
    assert first[played[-1]] - first[played[1]] >= (played[-1] - played[1]) * 0.039

    # With nothing left to send the thread waits 2.5 s for work, then ends.
    idle = message_time(d, "RunChannelOutputThread() completed") - message_time(d, "CloseSequenceFile() show.fseq")
    assert 2.4 <= idle <= 5.0
    assert d.stop() == 0


def test_start_second_pause_steps_stop_and_refused_requests(lab, install):
    write_fseq_v1(install.media / "sequences" / "show.fseq", [frame_bytes(f) for f in range(200)], step=50)
    d = lab.daemon(["-f", "--log-level", LOG_LEVELS], install=install)
    d.wait_ready()

    # 2 s into a 20 frames-a-second file is frame 40.
    d.send_command("StartSequence,show.fseq,2")
    frames = wait_for_dump(d, lambda f: f[-1][1] is not None and f[-1][1] >= 50, what="frame 50")
    assert [f for f in distinct(frames) if f != BLANK][0] == 40

    d.send_command("ToggleSequencePause")
    paused = wait_for_dump(d, lambda f: len(f) >= 8 and len({frame for _, frame in f[-8:]}) == 1,
                           what="the paused frame going out again and again")[-1][1]

    d.send_command("SingleStepSequence")
    wait_for_dump(d, lambda f: f[-1][1] == paused + 1, what=f"a step to {paused + 1}")
    d.send_command("SingleStepSequenceBack")
    wait_for_dump(d, lambda f: f[-1][1] == paused, what=f"a step back to {paused}")
    d.send_command("SingleStepSequenceBack")
    wait_for_dump(d, lambda f: f[-1][1] == paused - 1, what=f"a step back to {paused - 1}")

    since = len(d.log_text().splitlines())
    d.send_command("StartSequence,show.fseq,0")
    d.wait_for_log("Tried to start a sequence when a playlist or sequence is already running", since=since)

    d.send_command("StopSequence")
    d.wait_for_log("CloseSequenceFile() show.fseq")
    wait_for_dump(d, lambda f: f[-1][1] == BLANK, what="the blank frame")

    for words, answer in (("StopSequence", "Tried to stop a sequence when no sequence is running"),
                          ("StartSequence,show.fseq", "Invalid command: StartSequence,show.fseq"),
                          ("StartSequence,../config/co-other.json,0",
                           "Refusing sequence ../config/co-other.json: only files inside the sequences folder "
                           "are played")):
        since = len(d.log_text().splitlines())
        d.send_command(words)
        d.wait_for_log(answer, since=since)
    assert d.stop() == 0
