#!/usr/bin/env bash
# Runs a command in a D-Bus session of its own, with an unlocked GNOME keyring. For tests that
# lock the keyring: the keyring of with-services.sh, shared by the tests running beside them,
# stays unlocked. The keyring's password is in ORV_OWN_KEYRING_PASSWORD.
# Without a display (the default) an unlock prompt is dismissed at once instead of waiting for a
# person. With ORV_OWN_KEYRING_DISPLAY=1 the session gets an X server of its own, named in the
# bus's environment: the keyring starts the desktop's prompter through the bus, and the prompter
# shows there, where the test answers it.
set -euo pipefail

if [ -z "${ORV_OWN_KEYRING_PASSWORD:-}" ]; then
  state=$(mktemp -d /tmp/orv-keyring.XXXXXX)
  xvfb_pid=""
  trap '[ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true; rm -rf "$state"' EXIT
  mkdir -p "$state/data" "$state/run"
  chmod 700 "$state/run"
  display=()
  if [ -n "${ORV_OWN_KEYRING_DISPLAY:-}" ]; then
    # Xvfb picks a free display number and writes it once it accepts connections.
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$state/display" >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do [ -s "$state/display" ] && break; sleep 0.1; done
    [ -s "$state/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
    display=(DISPLAY=":$(head -n1 "$state/display")")
  fi
  status=0
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u GNOME_KEYRING_CONTROL -u ORV_OWN_KEYRING_DISPLAY \
    "${display[@]}" ORV_OWN_KEYRING_PASSWORD=orv-own-keyring XDG_DATA_HOME="$state/data" XDG_RUNTIME_DIR="$state/run" \
    dbus-run-session -- "$0" "$@" || status=$?
  exit $status
fi

eval "$(printf '%s' "$ORV_OWN_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
# The keyring daemon and the prompter leave with their D-Bus session.
exec "$@"
