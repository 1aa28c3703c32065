#!/bin/bash
# Installs every Debian package the project needs to build, test and run.
# Safe to run again: it does nothing and says nothing when all are present.
set -euo pipefail

PACKAGES=(
    cmake ninja-build g++ ccache pkg-config git
    libjsoncpp-dev libcurl4-openssl-dev libmicrohttpd-dev libzstd-dev zlib1g-dev zstd
    libgtest-dev libgmock-dev libbenchmark-dev
    iproute2 procps util-linux python3 python3-pytest tshark
    # Time-zone rules for the schedule's daylight-saving tests; an independent
    # ephemeris for regenerating the sun-time reference values.
    tzdata python3-ephem
    ola
    # The MQTT client library, and a broker with its clients for the MQTT
    # tests; openssl makes the certificates for their TLS broker.
    libmosquitto-dev mosquitto mosquitto-clients openssl
    # The demo starts its playlist and shows the player's status with curl.
    curl
    # Overlay models save images and list fonts through GraphicsMagick; the
    # tests check saved images with gm and find DejaVu fonts.
    libgraphicsmagick++1-dev graphicsmagick fonts-dejavu-core
    # Media: FFmpeg decodes into an SDL2 audio device, TagLib reads tags,
    # libvlc plays for remote players, amixer sets the volume; ffmpeg and sox
    # make the test media.
    libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libswscale-dev
    libsdl2-dev libtag1-dev libvlc-dev vlc-plugin-base alsa-utils ffmpeg sox
    # Crash reports: gdb traces the daemon, zip packs the archive; the tests
    # attach strace to show the report a daemon already being traced makes.
    gdb zip unzip strace
    # Profiles of the benchmarks (bench/playback against the bare send loop).
    linux-perf
    # Pins on GPIO chips go through libgpiod; gpioinfo, i2cget and i2cdetect
    # check them and the I2C buses where the simulator modules load.
    libgpiod-dev gpiod i2c-tools kmod
    # Serial outputs are tested on pseudo-terminals.
    socat
    # Previews: X11 windows drawn on Xvfb and read back with xwd and convert;
    # the HTTP display's page is checked in headless Chromium.
    libx11-dev xvfb x11-apps imagemagick chromium
    # The front panel's proportional font is generated from Roboto with FreeType.
    libfreetype-dev fonts-roboto-unhinted
    # Its 5x7 font is taken from the misc-fixed 5x8 bitmap font.
    xfonts-base
)

missing=()
for pkg in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$pkg")
    fi
done
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

# Files the cape code and the front panel create belong to the system user
# "nrp", as on a player.
if ! id -u nrp >/dev/null 2>&1; then
    $SUDO useradd --system --user-group --no-create-home --shell /usr/sbin/nologin nrp
fi

[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
