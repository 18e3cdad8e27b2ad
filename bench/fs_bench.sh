#!/usr/bin/env bash
# fs_bench.sh - figures of the VARNOK drive next to the raw disk and a FUSE
# passthrough (the cost of FUSE itself), measured by fs-bench.sh in one
# interleaved run, plus the rate at which staged blocks reach the object store.
#
# Usage: bench/fs_bench.sh [BIN_DIR]
#   BIN_DIR   folder with varnokfs, varnok-passthrough and varnok-store
#             (default: $VARNOK_BIN_DIR, else build/default/bin)
# Environment: FSBENCH (path of fs-bench.sh, default /work/shared/bench/fs-bench.sh),
#   BENCH_DIR (work folder parent, default /var/tmp: the same disk as the raw folder),
#   UPLOAD_MB (size of the upload-rate probe, default 1024) and every knob of
#   fs-bench.sh (REPS, WORKLOADS, RAND_RUNTIME, ...).
# Needs FUSE (root, or fusermount3 for the user), fio and python3.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BIN=${1:-${VARNOK_BIN_DIR:-$HERE/../build/default/bin}}
FSBENCH=${FSBENCH:-/work/shared/bench/fs-bench.sh}
UPLOAD_MB=${UPLOAD_MB:-1024}
for exe in varnokfs varnok-passthrough varnok-store; do
  [ -x "$BIN/$exe" ] || { echo "fs_bench: $BIN/$exe not found (build it first)" >&2; exit 2; }
done
command -v fio >/dev/null || { echo "fs_bench: fio not found (apt-get install -y fio)" >&2; exit 2; }

WORK=$(mktemp -d "${BENCH_DIR:-/var/tmp}/varnokfs-bench.XXXXXX")
export VARNOKMOUNT_STORAGE="file://$WORK/storage" VARNOKMOUNT_DRIVES="$WORK/drives"
export VARNOKMOUNT_CACHE_DIR="$WORK/cache" LOCALAPPDATA="$WORK/local" APPDATA="$WORK/appdata"
META="sqlite3://$WORK/meta/jfs.db"
DRIVE="$WORK/drives/S"
PT_PID=""

cleanup() {
  "$BIN/varnokfs" umount S: -f >/dev/null 2>&1 || true
  if [ -n "$PT_PID" ]; then
    fusermount3 -u "$WORK/floor" >/dev/null 2>&1 || umount -l "$WORK/floor" >/dev/null 2>&1 || true
    kill "$PT_PID" >/dev/null 2>&1 || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

log() { echo "[$(date +%H:%M:%S)] $*" >&2; }

GRANT=$("$BIN/varnok-store" grant bench)
"$BIN/varnokfs" format --storage storj --bucket bench --access-key "$GRANT" "$META" bench >&2
# The options a desktop mount gets on a machine like this one.
CPUS=$(nproc)
UPLOADS=$(( 2 * CPUS < 10 ? 10 : (2 * CPUS > 64 ? 64 : 2 * CPUS) ))
"$BIN/varnokfs" mount "$META" S: --hide-internal --writeback --fast-statfs --as-local-volume \
  --buffer-size=512M --attr-cache=1h --entry-cache=1h --dir-entry-cache=1h --open-cache=30m \
  --max-uploads=$((UPLOADS + 15)) --max-stage-write=1000 --cache-dir="$WORK/cache" --cache-size=8G \
  --max-readahead=8M --prefetch=1 --log="$WORK/varnokfs.log" -d
mkdir -p "$WORK/raw" "$WORK/floor-src" "$WORK/floor" "$DRIVE/bench"
"$BIN/varnok-passthrough" "$WORK/floor-src" "$WORK/floor" &
PT_PID=$!
for _ in $(seq 100); do findmnt -n "$WORK/floor" >/dev/null 2>&1 && break; sleep 0.1; done
findmnt -n "$WORK/floor" >/dev/null || { echo "fs_bench: the passthrough did not mount" >&2; exit 1; }

# Waits until the drive's uploads have drained.
IDLE="for i in \$(seq 3000); do s=\$(awk '/^juicefs_staging_blocks |^juicefs_staging_writing_blocks |^juicefs_object_request_uploading /{t+=\$2} END{print t+0}' '$DRIVE/.stats'); [ \"\$s\" = 0 ] && exit 0; sleep 0.2; done; exit 1"

log "fs-bench: drive=$DRIVE/bench raw=$WORK/raw floor=$WORK/floor"
IDLE_CMD="$IDLE" "$FSBENCH" "drive=$DRIVE/bench" "raw=$WORK/raw" "floor=$WORK/floor"

# Upload rate: stage UPLOAD_MB MiB and time until all of it is in the store.
metric() { awk -v m="$1" '$1 == m {print $2}' "$DRIVE/.stats"; }
bash -c "$IDLE"
put0=$(metric juicefs_object_request_data_bytes_PUT)
t0=$(date +%s.%N)
dd if=/dev/urandom of="$DRIVE/bench/upload.bin" bs=1M count="$UPLOAD_MB" status=none
bash -c "$IDLE"
t1=$(date +%s.%N)
put1=$(metric juicefs_object_request_data_bytes_PUT)
python3 -c "import sys; b=float(sys.argv[2])-float(sys.argv[1]); t=float(sys.argv[4])-float(sys.argv[3]); print('upload_MBps drive %.0f NA' % (b/1e6/t))" "$put0" "$put1" "$t0" "$t1"
rm -f "$DRIVE/bench/upload.bin"
