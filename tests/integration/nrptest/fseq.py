# Sequence files for integration tests, written here rather than by the
# system's own writer, so playback is checked against an independent file.
import struct


def write_fseq_v1(path, frames, step=50):
    """An uncompressed version 1 sequence file holding `frames` (equal-length
    byte strings, one per frame) played every `step` ms."""
    channels = len(frames[0]) if frames else 0
    offset = 28
    header = b"PSEQ" + struct.pack("<HBBHIIBBHHBBH", offset, 0, 1, 28, channels, len(frames), step, 0, 0, 0, 1,
                                   2, 0)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(header + b"".join(frames))
    return path
