#!/bin/sh
# Runs a command inside a D-Bus session of its own with an unlocked gnome-keyring (the Secret
# Service) and a temporary HOME, so key-store tests never touch the user's real keyring.
set -eu
home=$(mktemp -d)
status=0
HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
XDG_CACHE_HOME="$home/.cache" dbus-run-session -- sh -c '
    printf "%s" elvora-test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec "$@"' sh "$@" || status=$?
rm -rf "$home"
exit "$status"
