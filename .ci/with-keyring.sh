#!/bin/bash
# Runs a command on a private session bus with an unlocked gnome-keyring
# providing the Secret Service, so keyring tests neither touch the user's own
# keyring nor wait on a password prompt.
#
#   .ci/with-keyring.sh ctest --test-dir build/dev -R 'grant|platform'
set -euo pipefail

if [ "$#" -eq 0 ]; then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi

if [ -z "${VARNOK_KEYRING_INNER:-}" ]; then
  exec env VARNOK_KEYRING_INNER=1 timeout --kill-after=10 "${VARNOK_KEYRING_TIMEOUT:-1800}" \
    dbus-run-session -- "$0" "$@"
fi
unset VARNOK_KEYRING_INNER

# The keyring's files go to a throw-away folder, never the real home.
keyring_home="$(mktemp -d "${TMPDIR:-/tmp}/varnok-keyring.XXXXXX")"
cleanup() {
  if [ -n "${GNOME_KEYRING_CONTROL:-}" ] && [ -n "${keyring_pid:-}" ]; then
    kill "$keyring_pid" 2>/dev/null || true
  fi
  rm -rf "$keyring_home"
}
trap cleanup EXIT

eval "$(printf 'pw' | XDG_DATA_HOME="$keyring_home/data" XDG_RUNTIME_DIR="$keyring_home/run" \
  HOME="$keyring_home" gnome-keyring-daemon --unlock --components=secrets)"
keyring_pid="${GNOME_KEYRING_PID:-}"
export GNOME_KEYRING_CONTROL

# Wait until the daemon owns the Secret Service name, so no client starts a
# second (locked) keyring through bus activation.
for _ in $(seq 1 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    break
  fi
  sleep 0.1
done
if ! dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
  echo "with-keyring: gnome-keyring did not provide org.freedesktop.secrets" >&2
  exit 1
fi

"$@"
