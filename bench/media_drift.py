#!/usr/bin/env python3
# How closely a sequence played with its song follows the audio: the real nrpd
# of a build, in network and mount namespaces of its own, plays a "both"
# playlist entry (a 40 frames-a-second sequence and a WAV song of the same
# length) through SDL's disk audio driver, and sends each frame as E1.31 to a
# peer namespace. For every frame that arrives, the frame's time in the show
# is set against the audio the driver had written at that instant (its writes
# are timed as a poll of the file's size sees them, and interpolated between
# writes). Prints the median and 99th percentile of that drift, and its median
# over the first and the last minute, so growth shows. Needs root.
# Usage: media_drift.py [build directory] [minutes]   (defaults: build-release, 10)
import os
import statistics
import sys
import threading
import time
from bisect import bisect_right
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "integration"))

from nrptest import harness  # noqa: E402
import test_media_playback as media  # noqa: E402

BYTES_PER_MS = media.RATE * media.FRAME_BYTES / 1000


class AudioWrites:
    """When the audio file grew, to each size, as a tight poll sees it."""

    def __init__(self, path):
        self.path, self.writes = path, []
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        last = -1
        while self.running:
            try:
                size = os.stat(self.path).st_size
            except FileNotFoundError:
                size = 0
            if size != last:
                self.writes.append((time.monotonic(), size))
                last = size
            time.sleep(0.0005)

    def stop(self):
        self.running = False
        self.thread.join()
        return whole_writes(self.writes)


# The driver hands each buffer to the file in pieces of a few kilobytes, a
# few microseconds apart; a poll between them would see a part of the buffer
# as its write, and the audio between two writes would seem to play slower
# and then jump. Size changes closer together than this are one write.
PIECES_SECONDS = 0.005


def whole_writes(writes):
    """The writes with each buffer's pieces joined: the first one's time, the last one's size."""
    joined = []
    for when, size in writes:
        if joined and when - joined[-1][2] < PIECES_SECONDS:
            joined[-1] = (joined[-1][0], size, when)
        else:
            joined.append((when, size, when))
    return [(when, size) for when, size, _ in joined]


def heard_bytes(writes, when):
    """Bytes of audio written at `when`, interpolated between the writes around it."""
    times = [t for t, _ in writes]
    i = bisect_right(times, when) - 1
    if i < 0:
        return 0
    if i + 1 >= len(writes):
        return writes[i][1]
    (t0, s0), (t1, s1) = writes[i], writes[i + 1]
    return s0 + (s1 - s0) * (when - t0) / (t1 - t0)


def frame_number(data, _):
    frame = media.sequence_frame(media.decode_e131(data)["values"])
    return harness.Recording.SKIP if frame is None else frame


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def main():
    build = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build-release"
    minutes = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    seconds = int(minutes * 60)
    os.environ["NRP_BUILD_DIR"] = str(build)
    lab = harness.Lab(build.resolve())
    try:
        install = lab.installation()
        media.write_universes(install.media / "config" / "co-universes.json",
                              [{"type": 1, "id": 1, "startChannel": 1, "channelCount": 512,
                                "address": media.PEER}])
        daemon_ns, peer = lab.cable()
        audio = install.dir / "audio.raw"
        song = media.make_song(install.media / "music" / "song.wav", seconds)
        media.write_sequence(install.media / "sequences" / "show.fseq", seconds)
        media.write_playlist(install, "show", [{"type": "both", "sequenceName": "show.fseq",
                                                "mediaName": song.name}])
        d = media.start(lab, (install, daemon_ns, peer, audio))
        receiver = lab.udp_receiver(peer, 5568)
        frames = harness.Recording(receiver, frame_number)
        writes = AudioWrites(audio)
        media.command(d, "Start Playlist", "show")
        media.wait_idle(d, timeout=seconds + 60)
        arrivals = frames.since()
        frames.stop()
        written = writes.stop()
        d.stop()

        # Where the song begins in what was written (silence comes before it).
        expected = media.pcm(song)[:media.RATE * media.FRAME_BYTES * 20]
        with open(audio, "rb") as f:
            head = f.read(media.RATE * media.FRAME_BYTES * 30)
        offset = media.align(head, expected)

        drift = []
        for when, frame in arrivals:
            heard = heard_bytes(written, when) - offset
            if heard > 0:
                drift.append((when, frame * media.STEP_MS - heard / BYTES_PER_MS))
        start = drift[0][0]
        values = [x for _, x in drift]
        first = [x for t, x in drift if t - start < 60]
        last = [x for t, x in drift if t - start > drift[-1][0] - start - 60]
        print(f"frames received: {len(arrivals)} of {seconds * 1000 // media.STEP_MS}")
        print(f"drift, frame ahead of audio (ms): median {statistics.median(values):+.1f}  "
              f"p1 {percentile(values, 0.01):+.1f}  p99 {percentile(values, 0.99):+.1f}  "
              f"|drift| p99 {percentile([abs(x) for x in values], 0.99):.1f}")
        print(f"median drift, first minute {statistics.median(first):+.1f} ms, "
              f"last minute {statistics.median(last):+.1f} ms")
    finally:
        lab.close()


if __name__ == "__main__":
    main()
