# The board's sensors in the daemon's status document: nrpd runs on a
# simulated board (its system root on a tree the test builds, with thermal
# zones, hardware-monitor files, analog inputs and an I2C adapter), with an
# i2cdetect first on PATH that answers for the buses this machine lacks.
import json
import os
import stat
import threading

import pytest

from nrptest import harness
from test_http_api import request

# The grid i2cdetect prints when it scans one address: "--" where nothing answers.
GRID_HEAD = "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n"

I2CDETECT = f"""#!/bin/sh
# Arguments: -y -r BUS FIRST LAST
case "$3 $4" in
  "1 0x48") cell=48 ;;
  "2 0x49") cell=49 ;;
  *) cell=-- ;;
esac
printf '{GRID_HEAD}40:                      %s\\n' "$cell"
"""

CPU = {"label": "CPU: ", "prefix": "", "postfix": "", "value": 41.234, "valueType": "Temperature",
       "formatted": "41.2"}

CAPE_SENSORS = [{"type": "ain", "address": "1", "label": "Supply", "valueType": "Voltage"}]
USER_SENSORS = [
    # Configured for bus 2 and hwmon0; the chip answers on bus 1, and the
    # kernel numbered its monitor 3.
    {"type": "i2c", "label": "Board", "address": "0x48", "driver": "tmp102", "multiplier": 0.001,
     "path": "/sys/bus/i2c/devices/i2c-2/1-0048/hwmon/hwmon0/temp1_input", "valueType": "Temperature"},
    # No driver made its file: read over the bus.
    {"type": "i2c", "label": "Case", "address": "0x49", "driver": "lm75", "valueType": "Temperature",
     "path": "/sys/bus/i2c/devices/i2c-2/2-0049/hwmon/hwmon0/temp1_input"},
    {"type": "ain", "address": "0", "label": "Level", "min": 10, "max": 20, "postfix": " %", "precision": 2},
    # Neither may reach i2cdetect or the kernel.
    {"type": "i2c", "label": "Bad", "address": "0x48 -a", "driver": "lm75", "path": "/sys/nothing"},
    {"type": "i2c", "label": "Worse", "address": "0x4a", "driver": "lm75\nx", "path": "/sys/nothing"},
]
# Label, value and formatted text of every configured sensor, cape sensors first.
EXPECTED = [("CPU: ", 41.234, "41.2"), ("Supply", pytest.approx(100.98, abs=0.01), "101.0"),
            ("Board", -7.0, "-7.0"), ("Case", -0.5, "-0.5"), ("Level", 15.5, "15.50 %")]


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def sensors_of(daemon):
    status, kind, text = request(daemon, "GET", "/nrpd/status")
    assert (status, kind) == (200, "application/json"), text
    return json.loads(text).get("sensors")


def board_daemon(lab, build_board, sensors=None, cape_sensors=None):
    install = lab.installation()
    board = install.dir / "board"
    board.mkdir()
    build_board(board)
    if sensors is not None:
        write(install.media / "config" / "sensors.json", json.dumps({"sensors": sensors}))
    if cape_sensors is not None:
        write(install.media / "tmp" / "cape-sensors.json", json.dumps({"sensors": cape_sensors}))
    tools = install.dir / "bin"
    write(tools / "i2cdetect", I2CDETECT)
    (tools / "i2cdetect").chmod(stat.S_IRWXU)
    env = dict(os.environ, NRP_SYSTEM_ROOT=str(board), PATH=f"{tools}:{os.environ.get('PATH', '')}")
    d = lab.daemon(["-f"], install=install, env=env)
    d.wait_ready()
    return d, board


def full_board(board):
    write(board / "sys/class/thermal/thermal_zone0/temp", "41234\n")
    write(board / "sys/class/thermal/thermal_zone0/type", "cpu-thermal\n")
    write(board / "sys/bus/iio/devices/iio:device0/in_voltage0_raw", "2048\n")
    write(board / "sys/bus/iio/devices/iio:device0/in_voltage1_raw", "4095\n")
    for bus in (1, 2):
        write(board / f"sys/bus/i2c/devices/i2c-{bus}/new_device", "")
    write(board / "sys/bus/i2c/devices/i2c-1/1-0048/hwmon/hwmon3/temp1_input", "-7000\n")
    # The LM75's temperature register, most significant byte first, for
    # every read the test makes.
    write(board / "dev/i2c-2", "")
    (board / "dev/i2c-2.read").write_bytes(bytes([0xFF, 0x80]) * 1000)


@pytest.fixture(scope="module")
def show(module_lab):
    return board_daemon(module_lab, full_board, USER_SENSORS, CAPE_SENSORS)


def test_status_reports_every_sensor_in_order(show):
    d, board = show
    sensors = sensors_of(d)
    assert sensors[0] == CPU
    assert [(s["label"], s["value"], s["formatted"]) for s in sensors] == EXPECTED
    assert sensors[1]["valueType"] == "Voltage"
    assert sensors[4]["postfix"] == " %"


def test_chips_are_registered_on_the_bus_where_they_answer(show):
    d, board = show
    assert (board / "sys/bus/i2c/devices/i2c-1/new_device").read_text() == "tmp102 0x48"
    assert (board / "sys/bus/i2c/devices/i2c-2/new_device").read_text() == "lm75 0x49"


def test_sensor_with_unsafe_address_or_driver_is_skipped_with_a_log_line(show):
    d, _ = show
    log = d.log_text()
    assert 'sensor "Bad" needs an I2C address from 0x03 to 0x77' in log
    assert 'sensor "Worse" needs an I2C address' in log and '"lm75\\nx"' in log
    assert d.running()


def test_values_follow_the_kernel_files(show):
    d, board = show
    zone = board / "sys/class/thermal/thermal_zone0/temp"
    zone.write_text("55555\n")
    try:
        assert sensors_of(d)[0]["formatted"] == "55.6"
    finally:
        zone.write_text("41234\n")


def test_concurrent_status_requests_each_report_every_sensor_once(show):
    d, _ = show
    results, errors = [], []

    def ask():
        try:
            for _ in range(10):
                results.append(sensors_of(d))
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=ask) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(results) == 20
    for sensors in results:
        assert [(s["label"], s["value"], s["formatted"]) for s in sensors] == EXPECTED


def test_board_without_sensors_has_no_sensors_member(lab):
    # Zone 1 without zone 0 is not found.
    def bare_board(board):
        write(board / "sys/class/thermal/thermal_zone1/temp", "41234\n")

    d, _ = board_daemon(lab, bare_board)
    status, _, text = request(d, "GET", "/nrpd/status")
    assert status == 200
    assert "sensors" not in json.loads(text)
