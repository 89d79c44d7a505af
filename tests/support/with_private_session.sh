#!/bin/sh
# Runs a command inside a D-Bus session of its own with a temporary HOME: anything the session
# starts on demand (a key store, say) keeps its files there, never in the user's real home.
set -eu
home=$(mktemp -d)
status=0
HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
XDG_CACHE_HOME="$home/.cache" dbus-run-session -- "$@" || status=$?
rm -rf "$home"
exit "$status"
