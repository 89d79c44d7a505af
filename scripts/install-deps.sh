#!/usr/bin/env bash
# Installs every Debian package Elvora needs to build, run and test. Safe to run again:
# packages already present are left alone and apt is only asked when something is missing.
set -euo pipefail

PACKAGES=(
    # build
    cmake ninja-build g++ pkg-config ccache
    # the Debian package (cpack -G DEB finds its library dependencies with dpkg-shlibdeps)
    dpkg-dev
    # core libraries
    nlohmann-json3-dev libcli11-dev libfmt-dev libacl1-dev libturbojpeg0-dev libsndfile1-dev
    libcurl4-openssl-dev ca-certificates libsoxr-dev
    # property lists (the macOS update image's answers, read and tested everywhere)
    libplist-dev
    # the key store: QtKeychain over the Secret Service (gnome-keyring in tests)
    qt6-base-dev qtkeychain-qt6-dev gnome-keyring dbus-x11 libsecret-tools
    # the desktop program's platform plugins (its tests run on the offscreen one) and the X
    # server scripts/screenshots.sh draws it on
    qt6-qpa-plugins xvfb xauth xdotool
    # on-device speech recognition for elvora-transcribe
    libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us
    # speech synthesis (Festival with its HTS voice), also used to make test speech
    festival festvox-us-slt-hts
    # media tools, started as child processes
    ffmpeg
    # the on-device describer (Tesseract OCR) and the fonts the demo meeting's slides use
    libtesseract-dev tesseract-ocr-eng fonts-dejavu-core
    # tests, sanitizers and fuzzing
    libgtest-dev libgmock-dev clang libclang-rt-14-dev acl
    # the fake Gemini server the tests talk to (and the local HTTPS update host), and the
    # publisher's manifest tool scripts/sign-manifest (openssl, jq)
    libcpp-httplib-dev libssl-dev openssl jq
    # the reference pHash that bench_frames compares against
    python3-pil python3-scipy python3-numpy
    # the reference mix that bench_mix compares against
    python3-pydub
    # node, for the W3C WebVTT validator's parser (below) that checks the .vtt files in tests
    nodejs
    # a real browser whose own track parser loads the .vtt files in tests (headless)
    chromium
    # GNU parallel: docs/scaling.md's way of running many videos, tested for real
    parallel
)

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
if ! command -v npm >/dev/null 2>&1; then
    missing+=(npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps: all ${#PACKAGES[@]} packages are installed." >&2
    install_node_packages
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
install_node_packages
