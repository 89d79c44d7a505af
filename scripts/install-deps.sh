#!/usr/bin/env bash
# Installs the Debian packages Elvora needs: with --run, what building and running it needs;
# without, also what the tests use. Safe to run again: packages already present are left alone
# and apt is only asked when something is missing.
set -euo pipefail

# What building and running Elvora needs (scripts/run.sh installs only these).
RUN_PACKAGES=(
    # build
    cmake ninja-build g++ pkg-config ccache
    # core libraries: JSON, the command line's parser, formatting, folder ACLs, JPEG frames,
    # WAV files, HTTPS to Gemini, resampling the synthesizer's speech, crypto (update manifests)
    nlohmann-json3-dev libcli11-dev libfmt-dev libacl1-dev libturbojpeg0-dev libsndfile1-dev
    libcurl4-openssl-dev ca-certificates libsoxr-dev libssl-dev
    # property lists (the macOS update image's answers, read and tested everywhere)
    libplist-dev
    libavformat-dev libavcodec-dev libavutil-dev
    # the desktop program (Qt 6 Widgets and D-Bus) and its key store: QtKeychain over the
    # Secret Service, which gnome-keyring provides
    qt6-base-dev qtkeychain-qt6-dev gnome-keyring dbus-x11
    # the desktop program's status sounds: libcanberra plays the freedesktop sound theme's
    # "bell", "complete" and "dialog-error"
    libcanberra-dev sound-theme-freedesktop
    # the desktop program's platform plugins (X11, Wayland, offscreen)
    qt6-qpa-plugins
    # on-device speech recognition for elvora-transcribe
    libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us
    # speech synthesis (Festival with its HTS voice)
    festival festvox-us-slt-hts
    # media tools, started as child processes
    ffmpeg
    # the on-device describer (Tesseract OCR) and the fonts the demo meeting's slides use
    libtesseract-dev tesseract-ocr-eng fonts-dejavu-core
)

# What only the tests, benchmarks, screenshots and the package check use (scripts/test.sh).
TEST_PACKAGES=(
    # the Debian package (cpack -G DEB finds its library dependencies with dpkg-shlibdeps), and
    # the clean Debian system it is installed on in a test
    dpkg-dev mmdebstrap
    # the key-store tests read the Secret Service with secret-tool
    libsecret-tools
    # the X server the screenshots and the real-drag test draw on, and the drag's pointer
    xvfb xauth xdotool
    # the accessibility bus and the Python client a screen reader uses (the AT-SPI test)
    at-spi2-core python3-pyatspi
    # tests, sanitizers and fuzzing; setfacl for the hostile-folder tests
    libgtest-dev libgmock-dev clang libclang-rt-14-dev acl
    # the linker of the test builds (far quicker than ld.bfd at linking sixty test programs)
    lld
    # the fake Gemini server the tests talk to (and the local HTTPS update host), and the
    # publisher's manifest tool scripts/sign-manifest (openssl, jq)
    libcpp-httplib-dev openssl jq
    # the reference pHash that bench_frames compares against
    python3-pil python3-scipy python3-numpy
    # the reference mix that bench_mix compares against
    python3-pydub
    # node, for the W3C WebVTT validator's parser (below) that checks the .vtt files in tests
    nodejs
    # a real browser whose own track parser loads the .vtt files in tests (headless)
    chromium
    gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
    # GNU parallel: docs/scaling.md's way of running many videos, tested for real
    parallel
)

with_tests=1
case "${1:-}" in
    --run) with_tests=0 ;;
    "") ;;
    *) echo "usage: install-deps.sh [--run]   (--run: only what building and running needs)" >&2
       exit 2 ;;
esac
PACKAGES=("${RUN_PACKAGES[@]}")
if [ "$with_tests" -eq 1 ]; then
    PACKAGES+=("${TEST_PACKAGES[@]}")
fi

# Node packages, installed into .cache/node of this tree (the tests find them there).
# The W3C WebVTT validator's parser, the axe-core accessibility engine and the html-validate
# checker, all used by tests only.
NODE_PACKAGES=(webvtt-parser@2.2.0 axe-core@4.10.2 html-validate@8.18.2)
NODE_PREFIX="$(cd "$(dirname "$0")/.." && pwd)/.cache/node"

install_node_packages() {
    local present=1
    for package in "${NODE_PACKAGES[@]}"; do
        if [ ! -f "$NODE_PREFIX/node_modules/${package%@*}/package.json" ]; then
            present=0
        fi
    done
    if [ "$present" -eq 1 ]; then
        return
    fi
    echo "install-deps: installing ${NODE_PACKAGES[*]} into $NODE_PREFIX" >&2
    mkdir -p "$NODE_PREFIX"
    npm install --prefix "$NODE_PREFIX" --no-audit --no-fund --no-save "${NODE_PACKAGES[@]}" >&2
}

missing=()
for pkg in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$pkg")
    fi
done

# Debian's npm, unless some other package (a newer nodejs) already brings the command.
if [ "$with_tests" -eq 1 ] && ! command -v npm >/dev/null 2>&1; then
    missing+=(npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps: all ${#PACKAGES[@]} packages are installed." >&2
    [ "$with_tests" -eq 0 ] || install_node_packages
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

echo "install-deps: installing ${missing[*]}" >&2
# Refresh the package lists when they are missing or older than a day.
if [ -z "$(find /var/lib/apt/lists -maxdepth 1 -name '*Packages*' -mmin -1440 2>/dev/null | head -n 1)" ]; then
    $SUDO apt-get update
fi
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
[ "$with_tests" -eq 0 ] || install_node_packages
