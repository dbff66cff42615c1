#!/usr/bin/env bash
# Runs a command with the services the tests need: an X server (Xvfb) and a private
# D-Bus session with an unlocked GNOME keyring. Everything is stopped afterwards.
set -euo pipefail

if [ -z "${ORV_SERVICES_STARTED:-}" ]; then
  export ORV_SERVICES_STARTED=1
  state=$(mktemp -d /tmp/orv-services.XXXXXX)
  export XDG_DATA_HOME="$state/data" XDG_RUNTIME_DIR="$state/run"
  mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  # A display of our own, chosen among free numbers.
  display=""
  for n in $(seq 90 140); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
  done
  Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp -noreset >"$state/xvfb.log" 2>&1 &
  xvfb_pid=$!
  trap 'kill $xvfb_pid 2>/dev/null || true; rm -rf "$state"' EXIT
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
  export DISPLAY="$display"
  status=0
  dbus-run-session -- "$0" "$@" || status=$?
  exit $status
fi

# Inside the D-Bus session: a keyring unlocked with a throw-away password.
eval "$(printf 'orv-test-keyring' | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
status=0
"$@" || status=$?
# The keyring daemon leaves with its D-Bus session; killing it by name would also end the
# keyrings of other runs of this script.
exit $status
