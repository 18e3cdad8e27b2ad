#!/usr/bin/env bash
# Installs what is needed, builds, and brings up a working drive on this
# machine with the built-in defaults: the local object store, a bucket and an
# access grant for it, the grant saved with `varnokmount setup`, the daemon
# answering on 127.0.0.1:17321 and the drive mounted at ~/VARNOK/S (the
# folder that stands for drive S:). Run it again at any time: every step
# keeps what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"

BIN="$PWD/build/default/bin"
export VARNOKMOUNT_JUICEFS="$BIN/juicefs-storj"
BUCKET="${VARNOKMOUNT_BUCKET:-varnokmount}"
CONFIG_DIR="${XDG_CONFIG_HOME:-$HOME/.config}/VARNOKMount"
GRANT_FILE="$CONFIG_DIR/local-store-grant.txt"
ADDR="${VARNOKMOUNT_RPC_ADDR:-127.0.0.1:17321}"

rpc() {  # one JSON-RPC request line; prints the response line
  printf '%s\n' "$1" | nc -q1 "${ADDR%:*}" "${ADDR##*:}" 2>/dev/null || true
}

# 1. A bucket and an access grant in the local object store (kept private).
mkdir -p "$CONFIG_DIR" && chmod 700 "$CONFIG_DIR"
if [ ! -s "$GRANT_FILE" ]; then
  (umask 077 && "$BIN/varnok-store" grant "$BUCKET" >"$GRANT_FILE")
  echo "created bucket '$BUCKET' in $("$BIN/varnok-store" root)"
fi

# 2. The daemon, unless one already answers.
if ! rpc '{"jsonrpc":"2.0","method":"ping","id":1}' | grep -q pong; then
  mkdir -p "$CONFIG_DIR"
  nohup "$BIN/varnokmountd" >>"$CONFIG_DIR/varnokmountd.out" 2>&1 </dev/null &
  for _ in $(seq 1 50); do
    rpc '{"jsonrpc":"2.0","method":"ping","id":1}' | grep -q pong && break
    sleep 0.1
  done
fi
echo "daemon: $(rpc '{"jsonrpc":"2.0","method":"ping","id":1}')"

# 3. Save the grant and mount the drive (the volume is created on first use).
"$BIN/varnokmount" setup "$GRANT_FILE" "$BUCKET"
status=$(rpc '{"jsonrpc":"2.0","method":"mount.status","id":2}')
if echo "$status" | grep -q '"mounted":true'; then
  echo "drive already mounted: $status"
else
  "$BIN/varnokmount" mount
fi
echo "drive S: is at ${VARNOKMOUNT_DRIVES:-$HOME/VARNOK}/S"
echo "status: $(rpc '{"jsonrpc":"2.0","method":"mount.status","id":3}')"
echo "unmount with: (cd build/default && bin/varnokmount umount S:)"
