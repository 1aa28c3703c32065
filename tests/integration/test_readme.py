# The README's commands for single tests and benchmarks, run as written from
# the top of the checkout, so they stay true: a newcomer copies them.
import re
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


def section_commands(title):
    """The indented command lines of a README section, without their comments."""
    text = (REPO / "README.md").read_text()
    body = re.search(rf"^## {re.escape(title)}\n(.*?)(?=^## |\Z)", text, re.M | re.S).group(1)
    lines = [line[4:] for line in body.splitlines() if line.startswith("    ")]
    joined = "\n".join(lines).replace("\\\n", " ")
    return [re.sub(r"\s+#[^'\"]*$", "", line).strip() for line in joined.splitlines() if line.strip()]


@pytest.fixture
def test_build(build):
    if build.resolve() != (REPO / "build-test").resolve():
        pytest.skip(f"the README's commands name build-test/, this run built {build}")
    return build


def run(command, timeout):
    done = subprocess.run(["bash", "-c", command], cwd=REPO, capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, (command, done.stdout[-2000:], done.stderr[-2000:])
    return done.stdout


def build_is_up_to_date(build, scratch):
    """Whether building the tree would change nothing. A plain dry run always
    reports work, since it cannot run the check of the globbed source lists
    that guards the build file; so the globs are checked for real (it only
    marks the build file stale when they changed), and the targets are dry-run
    through a file that includes the build file without being it."""
    stamp = build / "CMakeFiles" / "cmake.verify_globs"
    subprocess.run(["cmake", "-P", str(build / "CMakeFiles" / "VerifyGlobs.cmake")], check=True, capture_output=True)
    if stamp.stat().st_mtime > (build / "build.ninja").stat().st_mtime:
        return False
    targets_only = scratch / "targets.ninja"
    targets_only.write_text("include build.ninja\n")
    pending = subprocess.run(["ninja", "-C", str(build), "-f", str(targets_only), "-n"],
                             capture_output=True, text=True, check=True).stdout
    return "no work to do" in pending


def test_single_test_commands_run_the_tests_they_name(test_build, tmp_path):
    commands = section_commands("Running single tests")
    assert len(commands) == 2, commands
    by_name, directly = commands
    assert "100% tests passed" in run(by_name, 600)
    assert "[  PASSED  ]" in run(directly, 600)
    # The way through the test script named in the text beside them. It
    # configures and builds the tree the other tests run from: only when that
    # is a no-op, or it would relink their libraries under them.
    if not build_is_up_to_date(test_build, tmp_path):
        pytest.skip("build-test/ is not up to date with the sources: the script would rebuild it")
    sentence = re.search(r"`(dev/test\.sh -R \w+)`", (REPO / "README.md").read_text()).group(1)
    assert "100% tests passed" in run(sentence, 900)


def test_benchmark_build_is_configured_as_written(tmp_path):
    commands = section_commands("Benchmarks")
    configure, listing = commands[0].split(" && ")[0], commands[-1]
    # Its own tree, so a developer's build-bench is left alone; the full build
    # is the benchmarks' own business, too long for every test run.
    run(configure.replace("build-bench", str(tmp_path / "build-bench")), 300)
    assert (tmp_path / "build-bench" / "build.ninja").is_file()
    assert listing.startswith("ls build-bench/bench")
