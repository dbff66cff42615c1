#!/usr/bin/env bash
# Runs a command in a D-Bus session of its own, with an unlocked GNOME keyring and no display.
# For tests that lock the keyring: the keyring of with-services.sh, shared by the tests running
# beside them, stays unlocked, and without a display an unlock prompt is dismissed at once
# instead of waiting for a person. The keyring's password is in ORV_OWN_KEYRING_PASSWORD.
set -euo pipefail

if [ -z "${ORV_OWN_KEYRING_PASSWORD:-}" ]; then
  state=$(mktemp -d /tmp/orv-keyring.XXXXXX)
  trap 'rm -rf "$state"' EXIT
  mkdir -p "$state/data" "$state/run"
  chmod 700 "$state/run"
  status=0
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u GNOME_KEYRING_CONTROL \
    ORV_OWN_KEYRING_PASSWORD=orv-own-keyring XDG_DATA_HOME="$state/data" XDG_RUNTIME_DIR="$state/run" \
    dbus-run-session -- "$0" "$@" || status=$?
  exit $status
fi

eval "$(printf '%s' "$ORV_OWN_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
# The keyring daemon leaves with its D-Bus session.
exec "$@"
