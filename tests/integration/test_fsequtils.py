# The sequence-file tool from the outside: conversions, channel ranges, merges,
# JSON descriptions and failures, with every file it writes decoded here
# (zlib blocks with Python's zlib, zstd blocks with the zstd library).
import ctypes
import ctypes.util
import json
import os
import resource
import signal
import struct
import subprocess
import zlib

import pytest

from nrptest import harness


# zstd blocks are decoded by the library's one-shot decoder, which takes the
# blocks back to back: no program to find, and nothing tied to its version.
_libzstd = ctypes.CDLL(ctypes.util.find_library("zstd") or "libzstd.so.1")
_libzstd.ZSTD_decompress.restype = ctypes.c_size_t
_libzstd.ZSTD_decompress.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]
_libzstd.ZSTD_isError.restype = ctypes.c_uint
_libzstd.ZSTD_isError.argtypes = [ctypes.c_size_t]


def zstd_decompress(data, size):
    """At most `size` bytes from zstd frames; one byte of room more shows a
    stream that holds too much."""
    out = ctypes.create_string_buffer(size + 1)
    produced = _libzstd.ZSTD_decompress(out, size + 1, data, len(data))
    assert not _libzstd.ZSTD_isError(produced)
    return out.raw[:produced]


@pytest.fixture
def tool():
    program = harness.build_dir() / "src" / "fsequtils"
    if not program.is_file():
        pytest.fail(f"{program} does not exist: build the fsequtils target first")
    return program


@pytest.fixture
def run(tool, tmp_path):
    """Runs fsequtils in a scratch directory; returns the completed process."""
    def runner(*args, **kw):
        return subprocess.run([str(tool), *map(str, args)], cwd=tmp_path, capture_output=True, text=True,
                              timeout=120, **kw)
    return runner


def pattern(frame, channel):
    return 0 if (channel // 5) % 4 == 0 else (channel * 7 + frame * 3) & 0xFF


def frames_of(frames, channels, value=pattern):
    return [bytes(value(f, c) for c in range(channels)) for f in range(frames)]


def write_v1(path, frames, step=50, headers=()):
    """A version 1 file made here, independently of the writer under test."""
    channels = len(frames[0]) if frames else 0
    variable = b"".join(struct.pack("<H", len(data) + 4) + code + data for code, data in headers)
    offset = (28 + len(variable) + 3) // 4 * 4
    header = b"PSEQ" + struct.pack("<HBBHIIBBHHBBH", offset, 0, 1, 28, channels, len(frames), step, 0, 0, 0, 1,
                                   2, 0)
    data = header + variable
    path.write_bytes(data + b"\0" * (offset - len(data)) + b"".join(frames))
    return path


def read_fseq(path):
    """The header fields and the stored frames of a version 1 or 2 file."""
    raw = path.read_bytes()
    assert raw[:4] == b"PSEQ"
    offset, minor, major, var_offset, channels, count, step = struct.unpack_from("<HBBHIIB", raw, 4)
    info = {"major": major, "minor": minor, "channels": channels, "frames": count, "step": step,
            "offset": offset, "ranges": [], "compression": 0}
    position = 28
    blocks = []
    if major == 2:
        info["compression"] = raw[20] & 0x0F
        index_count = raw[21] + 256 * (raw[20] >> 4)
        info["index_count"] = index_count
        for i in range(index_count):
            first, length = struct.unpack_from("<II", raw, 32 + 8 * i)
            if length:
                blocks.append((first, length))
        position = 32 + 8 * index_count
        for _ in range(raw[22]):
            first = int.from_bytes(raw[position:position + 3], "little")
            length = int.from_bytes(raw[position + 3:position + 6], "little")
            info["ranges"].append((first, length))
            position += 6
        assert position == var_offset
    headers = []
    while position + 4 < offset:
        length = struct.unpack_from("<H", raw, position)[0]
        headers.append((raw[position + 2:position + 4], raw[position + 4:position + length]))
        position += length
    info["headers"] = headers
    body = raw[offset:]
    if info["compression"] == 1:
        body = zstd_decompress(body, channels * count)
    elif info["compression"] == 2:
        pieces, start = [], 0
        for _, length in blocks:
            pieces.append(zlib.decompress(body[start:start + length]))
            start += length
        body = b"".join(pieces)
    assert len(body) == channels * count
    info["data"] = [body[f * channels:(f + 1) * channels] for f in range(count)]
    return info


def full_frames(info, width):
    """Stored frames placed in frames of `width` channels, as a player sees them."""
    ranges = info["ranges"] or [(0, info["channels"])]
    frames = []
    for stored in info["data"]:
        frame, position = bytearray(width), 0
        for first, count in ranges:
            frame[first:first + count] = stored[position:position + count]
            position += count
        frames.append(bytes(frame))
    return frames


@pytest.fixture
def show(tmp_path):
    return write_v1(tmp_path / "show.fseq", frames_of(120, 700), step=25,
                    headers=[(b"mf", b"music/song.mp3\0")])


# ---------------------------------------------------------------- conversions

@pytest.mark.parametrize("options, major, minor, compression", [
    ([], 2, 0, 1),
    (["-c", "zlib", "-l", "9"], 2, 0, 2),
    (["-c", "none"], 2, 0, 0),
    (["-f", "1"], 1, 0, 0),
    (["-f", "2.2"], 2, 1, 1),
])
def test_conversion_keeps_every_frame(run, tmp_path, show, options, major, minor, compression):
    result = run(*options, "-o", "out.fseq", "show.fseq")
    assert result.returncode == 0, result.stderr
    info = read_fseq(tmp_path / "out.fseq")
    assert (info["major"], info["minor"], info["compression"]) == (major, minor, compression)
    assert (info["frames"], info["channels"], info["step"]) == (120, 700, 25)
    assert info["headers"] == [(b"mf", b"music/song.mp3\0")]
    assert info["data"] == frames_of(120, 700)


def test_converting_back_gives_the_original_bytes(run, tmp_path, show):
    assert run("-c", "zlib", "-o", "z.fseq", "show.fseq").returncode == 0
    assert run("-f", "1", "-o", "back.fseq", "z.fseq").returncode == 0
    assert (tmp_path / "back.fseq").read_bytes() == show.read_bytes()


def test_memory_output_reports_the_size_it_would_write(run, tmp_path, show):
    result = run("-c", "zlib", "-o", "-memory-", "show.fseq")
    assert result.returncode == 0
    assert run("-c", "zlib", "-o", "disk.fseq", "show.fseq").returncode == 0
    assert result.stdout == f"size: {(tmp_path / 'disk.fseq').stat().st_size}\n"
    assert not (tmp_path / "-memory-").exists()


# ---------------------------------------------------------------- ranges

def test_range_makes_a_sparse_file(run, tmp_path, show):
    assert run("-r", "1-512", "-o", "s.fseq", "show.fseq").returncode == 0
    info = read_fseq(tmp_path / "s.fseq")
    assert info["ranges"] == [(0, 512)]
    assert info["channels"] == 512
    assert info["data"] == [frame[:512] for frame in frames_of(120, 700)]


def test_range_without_sparse_reads_only_the_range(run, tmp_path, show):
    assert run("-n", "-r", "1-512", "-o", "n.fseq", "show.fseq").returncode == 0
    info = read_fseq(tmp_path / "n.fseq")
    assert info["ranges"] == []
    assert info["channels"] == 700
    assert info["data"] == [frame[:512] + bytes(188) for frame in frames_of(120, 700)]


def test_ranges_by_count_and_several_at_once(run, tmp_path, show):
    assert run("-r", "10+5", "-r", "600-700", "-o", "c.fseq", "show.fseq").returncode == 0
    info = read_fseq(tmp_path / "c.fseq")
    assert info["ranges"] == [(9, 5), (599, 101)]
    original = frames_of(120, 700)
    assert info["data"] == [frame[9:14] + frame[599:700] for frame in original]


@pytest.mark.parametrize("text", ["0-5", "0+5", "5-3", "5+0", "abc", "5", "5-", "-5", "3-x", "1-4294967297"])
def test_bad_ranges_give_the_usage_text(run, tmp_path, show, text):
    result = run("-r", text, "-o", "bad.fseq", "show.fseq")
    assert result.returncode == 1
    assert result.stdout.startswith("Usage: ")
    assert not (tmp_path / "bad.fseq").exists()


# ---------------------------------------------------------------- merges

@pytest.fixture
def merged(run, tmp_path, show):
    """Runs a merge and returns the output's frames as a player sees them."""
    def merge(*options, frames=120):
        result = run(*options, "-o", "m.fseq", "show.fseq")
        assert result.returncode == 0, result.stderr
        return full_frames(read_fseq(tmp_path / "m.fseq"), 700)
    return merge


def patch_value(frame, channel):
    # zero on even channels, a marker on odd ones
    return 0 if channel % 2 == 0 else 200 + frame % 50


def test_merge_skips_zeros(merged, tmp_path):
    write_v1(tmp_path / "b.fseq", frames_of(120, 700, patch_value))
    out = merged("-m", "b.fseq")
    original = frames_of(120, 700)
    for f in (0, 77):
        for c in range(700):
            assert out[f][c] == (patch_value(f, c) if c % 2 else original[f][c])


def test_merge_with_copy_zero_overwrites(merged, tmp_path):
    write_v1(tmp_path / "b.fseq", frames_of(120, 700, patch_value))
    assert merged("-M", "b.fseq") == frames_of(120, 700, patch_value)


def test_merge_ranges_and_order(merged, tmp_path):
    write_v1(tmp_path / "b.fseq", frames_of(120, 700, lambda f, c: 11))
    write_v1(tmp_path / "c.fseq", frames_of(120, 700, lambda f, c: 22 if c == 2 else 0))
    out = merged("-m", "b.fseq", "-r", "1-3", "-m", "c.fseq")
    original = frames_of(120, 700)
    for frame, source in zip(out, original):
        assert frame[:3] == bytes([11, 11, 22])
        assert frame[3:] == source[3:]


def test_merge_source_shorter_than_the_input(merged, tmp_path):
    write_v1(tmp_path / "short.fseq", frames_of(30, 700, lambda f, c: 99))
    out = merged("-M", "short.fseq")
    original = frames_of(120, 700)
    assert out[:30] == [bytes([99] * 700)] * 30
    assert out[30:] == original[30:]


def test_merge_source_that_cannot_be_read_is_skipped(merged, tmp_path):
    (tmp_path / "junk.fseq").write_bytes(b"not a sequence")
    assert merged("-M", "junk.fseq", "-m", "missing.fseq") == frames_of(120, 700)


# ---------------------------------------------------------------- JSON

def describe(run, name):
    result = run("-j", name)
    assert result.returncode == 0, result.stderr
    assert result.stdout.count("\n") == 1
    return json.loads(result.stdout)


def test_json_of_a_version1_file(run, show):
    description = describe(run, "show.fseq")
    assert description["Name"] == "show.fseq"
    assert description["Version"] == "1.0"
    assert (description["StepTime"], description["NumFrames"]) == (25, 120)
    assert (description["MaxChannel"], description["ChannelCount"]) == (700, 700)
    assert description["variableHeaders"] == {"mf": "music/song.mp3"}
    assert "CompressionType" not in description and "Ranges" not in description


def test_json_of_version2_files(run, tmp_path, show):
    assert run("-c", "zlib", "-o", "full.fseq", "show.fseq").returncode == 0
    full = describe(run, "full.fseq")
    assert full["CompressionType"] == 2 and "Ranges" not in full
    assert run("-r", "5-10", "-r", "100+2", "-o", "sparse.fseq", "show.fseq").returncode == 0
    sparse = describe(run, "sparse.fseq")
    assert sparse["Ranges"] == [{"Start": 4, "Length": 6}, {"Start": 99, "Length": 2}]
    assert (sparse["ChannelCount"], sparse["MaxChannel"]) == (8, 101)
    assert int(sparse["ID"]) == int(full["ID"])


def test_json_escapes_names_and_leaves_out_unprintable_headers(run, tmp_path):
    name = 'odd "name" \\ here.fseq'
    write_v1(tmp_path / name, frames_of(2, 4), headers=[
        (b"mf", b'C:\\music\\"live".mp3\0'),
        (b"sp", b"bell\x07\0"),
        (b"xy", b"plain\0"),
    ])
    description = describe(run, name)
    assert description["Name"] == name
    assert description["variableHeaders"] == {"mf": 'C:\\music\\"live".mp3', "xy": "plain"}


# ---------------------------------------------------------------- failures

def test_full_disk_fails_and_leaves_no_file(run, tmp_path, show):
    # A file-size limit makes writes fail the way a full disk does.
    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

    result = run("-c", "none", "-o", "out.fseq", "show.fseq", preexec_fn=limit)
    assert result.returncode != 0
    assert "Failed to write FSEQ file out.fseq" in result.stderr
    assert not (tmp_path / "out.fseq").exists()


def test_other_failures_and_plain_exits(run, tmp_path, show):
    bad = run("-c", "lzma", "-o", "x.fseq", "show.fseq")
    assert (bad.returncode, bad.stdout) == (1, "Unknown compression type: lzma\n")

    unknown = run("-q", "show.fseq")
    assert unknown.returncode == 1 and unknown.stdout.startswith("Usage: ")
    assert run().returncode == 1
    assert run("show.fseq", "other.fseq").returncode == 1

    helped = run("-h")
    assert helped.returncode == 0 and "   -h                - This help output\n" in helped.stdout
    assert run("-V").returncode == 0

    no_output = run("show.fseq")
    assert no_output.returncode == 0
    assert no_output.stdout == ("No output file defined!\n"
                                "Use -v to enable verbose output printing for file information.\n")

    # A script must see that nothing was written, whether or not -v sends
    # the reader's log to standard output.
    for options in ([], ["-v"], ["-j"]):
        missing = run(*options, "-o", "x.fseq", "missing.fseq")
        assert missing.returncode == 1, options
        assert "Failed to open FSEQ file missing.fseq\n" in missing.stderr, options
        assert "Error pre-reading FSEQ file (missing.fseq), fopen returned NULL" in missing.stdout + missing.stderr
        assert not (tmp_path / "x.fseq").exists()

    version = run("-f", "3", "-o", "x.fseq", "show.fseq")
    assert version.returncode == 1
    assert version.stdout == "Failed to create FSEQ file (returned nullptr)!\n"

    nowhere = run("-o", "no/such/dir/x.fseq", "show.fseq")
    assert nowhere.returncode == 1
    assert not (tmp_path / "x.fseq").exists()


# ---------------------------------------------------------------- damaged inputs

def guarded(tmp_path):
    """Options for a run on a damaged file: a write or an allocation that grows
    with the damage ends the tool instead of filling the disk or the memory."""
    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (16 << 20, 16 << 20))
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "max_allocation_size_mb=512"]))
    return {"preexec_fn": limit, "env": dict(os.environ, ASAN_OPTIONS=asan)}


def block_starts(raw):
    """Where each block of a compressed version 2 file starts."""
    starts, position = [], struct.unpack_from("<H", raw, 4)[0]
    for i in range(raw[21] + 256 * (raw[20] >> 4)):
        length = struct.unpack_from("<I", raw, 36 + 8 * i)[0]
        if length:
            starts.append(position)
            position += length
    return starts


def noise(frame, channel):
    return (frame * 7919 + channel * 104729 + (channel * channel >> 3)) & 0xFF


def claim_all_frames(path):
    raw = bytearray(path.read_bytes())
    raw[14:18] = struct.pack("<I", 0xFFFFFFFF)
    path.write_bytes(raw)


@pytest.mark.parametrize("compression", ["none", "zstd"])
def test_input_claiming_more_frames_than_it_holds_is_not_converted(run, tmp_path, compression):
    # 150 frames of 512 channels (76 KB) claiming 4,294,967,295 frames: once
    # converted to gigabytes of dark frames, or read through a block buffer
    # sized from the claim.
    write_v1(tmp_path / "plain.fseq", frames_of(150, 512, noise))
    assert run("-c", compression, "-o", "damaged.fseq", "plain.fseq").returncode == 0
    claim_all_frames(tmp_path / "damaged.fseq")
    (tmp_path / "out.fseq").write_bytes(b"an earlier conversion")

    result = run("-c", "none", "-o", "out.fseq", "damaged.fseq", **guarded(tmp_path))
    assert result.returncode == 1, result.stderr[-2000:]
    assert "FSEQ file (damaged.fseq) claims 4294967295 frames but holds at most" in result.stderr
    assert "Not converting: damaged.fseq holds fewer frames than its header claims\n" in result.stderr
    assert (tmp_path / "out.fseq").read_bytes() == b"an earlier conversion"

    description = describe(run, "damaged.fseq")
    # What the last block could expand to at the most ratio the reader takes
    # (some million frames of 512 channels), far below the claim.
    assert 150 <= description["NumFrames"] < 2_000_000


@pytest.mark.parametrize("damaged_source", ["input", "merge"])
def test_conversion_stops_at_the_first_unreadable_block(run, tmp_path, show, damaged_source):
    # The show's second block (frames 10 to 119) is corrupt: a conversion
    # that went on would pass its frames off as dark.
    assert run("-o", "zstd.fseq", "show.fseq").returncode == 0
    raw = bytearray((tmp_path / "zstd.fseq").read_bytes())
    starts = block_starts(raw)
    assert len(starts) == 2
    raw[starts[1]] ^= 0xFF
    (tmp_path / "corrupt.fseq").write_bytes(raw)
    sources = ["corrupt.fseq"] if damaged_source == "input" else ["-M", "corrupt.fseq", "show.fseq"]

    result = run("-c", "none", "-o", "out.fseq", *sources, **guarded(tmp_path))
    assert result.returncode == 1
    assert "Error decompressing block 1 of corrupt.fseq" in result.stderr
    assert "Unable to read frame 10 of corrupt.fseq\n" in result.stderr
    assert "Failed to write FSEQ file out.fseq\n" in result.stderr
    assert not (tmp_path / "out.fseq").exists()
