"""nrpoled as a program: started from an installation root on a simulated
board tree, in PID, mount and network namespaces of its own with a private
/dev/shm, so its display bus block and its HTTP calls stay there."""

import os
import subprocess

from nrptest import harness

# Starts the program, waits (up to 60 s) until it has read its inputs, stops
# it with SIGTERM and prints its exit status and the block's three fields.
STOP_WHEN_RUNNING = r"""
mount -t tmpfs tmpfs /dev/shm || exit 90
"$0" > "$OUT" 2>&1 &
program=$!
tries=0
until grep -q "Configuring AIN input" "$OUT"; do
    tries=$((tries + 1))
    [ $tries -gt 600 ] && { kill -KILL $program; exit 91; }
    sleep 0.1
done
kill -TERM $program
wait $program
echo "status=$?"
echo "block=$(od -An -td4 -N12 /dev/shm/nrpoled | tr -s ' ')"
"""

RUN = r"""
mount -t tmpfs tmpfs /dev/shm || exit 90
"$0" "$@" > "$OUT" 2>&1
echo "status=$?"
echo "shm=$(ls -A /dev/shm | tr '\n' ' ')"
"""


class Panel:
    def __init__(self, build, display_type):
        self.install = harness.Installation(build, settings={"LEDDisplayType": display_type})
        self.program = self.install.root / "src" / "nrpoled"
        harness._place(build / "src" / "nrpoled", self.program)
        self.tree = self.install.dir / "tree"
        self.out = self.install.dir / "out"

    def keypad(self, value):
        path = self.tree / "sys/bus/iio/devices/iio:device0/in_voltage0_raw"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(f"{value}\n")
        (self.install.media / "tmp" / "cape-inputs.json").write_text(
            '{"inputs": [{"mode": "ain", "input": 0, "actions": '
            '[{"action": "Up", "minValue": 900, "maxValue": 1100}]}]}')

    def run(self, script, *args):
        env = dict(os.environ, NRP_SYSTEM_ROOT=str(self.tree), OUT=str(self.out))
        done = subprocess.run(["unshare", "--fork", "--pid", "--mount", "--net", "sh", "-c", script,
                               str(self.program), *args], env=env, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stdout + done.stderr
        return dict(line.split("=", 1) for line in done.stdout.splitlines() if "=" in line)

    def output(self):
        return self.out.read_text(errors="replace")


def test_without_display_or_inputs_the_program_exits_at_once(build):
    panel = Panel(build, 0)
    try:
        result = panel.run(RUN)
        assert result["status"] == "0"
        assert "NRP OLED Status Display Driver" in panel.output()
        assert "    Led Type: 0\n" in panel.output()
    finally:
        panel.install.remove()


def test_sigterm_ends_the_program_with_status_0_and_the_display_given_up(build):
    panel = Panel(build, 0)
    try:
        panel.keypad(0)
        result = panel.run(STOP_WHEN_RUNNING)
        assert result["status"] == "0", panel.output()
        # i2cBus, displayActive, releaseRequest
        assert result["block"].split() == ["0", "0", "0"]
        assert "Configuring AIN input of type Up  with range 900-1100" in panel.output()
    finally:
        panel.install.remove()


def test_help_and_unknown_arguments_print_the_usage_and_start_nothing(build):
    panel = Panel(build, 0)
    try:
        for args, status in ((["--help"], "0"), (["-h"], "0"), (["--bogus"], "2"), (["-h", "x"], "2")):
            result = panel.run(RUN, *args)
            assert result["status"] == status, args
            assert panel.output().startswith("Usage: ") or "unknown argument" in panel.output(), args
            assert "NRP_SYSTEM_ROOT" in panel.output(), args
            assert "NRP OLED Status Display Driver" not in panel.output(), args
            # No display bus block: the driver never started.
            assert result["shm"].strip() == "", args
    finally:
        panel.install.remove()
