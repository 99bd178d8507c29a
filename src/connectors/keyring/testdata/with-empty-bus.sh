#!/bin/sh
# Runs a command on a private session bus on which nothing offers the Secret
# Service and nothing can be started on demand (the bus has no service
# folders), in a temporary HOME: the calls fail at once, as on a desktop
# without a keyring. Without dbus-run-session the command still runs and the
# test skips with the reason given here.
set -eu
if ! command -v dbus-run-session >/dev/null 2>&1; then
  export KEPLO_TEST_EMPTY_BUS_SKIP="dbus-run-session is not installed (scripts/setup)"
  exec "$@"
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/run"
chmod 700 "$tmp/run"
cat >"$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=$tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" KEPLO_TEST_EMPTY_BUS=1
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL
exec dbus-run-session --config-file="$tmp/bus.conf" -- "$@"
