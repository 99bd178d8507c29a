#!/bin/sh
# Runs a command on a private session bus with a gnome-keyring daemon that
# offers only the Secret Service, its login keyring made and unlocked with a
# random password of this run (an empty one would leave no login keyring, and
# the daemon would then ask for one through a prompt no one can answer). HOME and the XDG folders point into a temporary folder, so
# the user's own keyring is never touched. Without the programs the command
# still runs, and the live tests skip with the reason given here.
set -eu
if ! command -v dbus-run-session >/dev/null 2>&1 || ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
  export KEPLO_TEST_KEYRING_SKIP="dbus-run-session or gnome-keyring-daemon is not installed (scripts/setup)"
  exec "$@"
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/run"
chmod 700 "$tmp/run"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/run" KEPLO_TEST_KEYRING=1
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL
KEPLO_KEYRING_PASSWORD=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
export KEPLO_KEYRING_PASSWORD
dbus-run-session -- sh -c 'printf %s "$KEPLO_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null &&
  unset KEPLO_KEYRING_PASSWORD && exec "$@"' sh "$@"
