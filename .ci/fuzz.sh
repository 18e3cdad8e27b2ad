#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 (the "fuzz" preset) and runs each
# for a bounded time. Exits non-zero when a target crashes or reports an error.
#
#   .ci/fuzz.sh                      # 60 s per target
#   FUZZ_SECONDS=600 .ci/fuzz.sh     # longer run
#   FUZZ_BUILD_DIR=build/my-fuzz .ci/fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"
build="${FUZZ_BUILD_DIR:-build/fuzz}"
targets=(request_fuzz)

# The whole library is instrumented for coverage (fuzzer-no-link), so the
# fuzzer is guided through the decoder and not only through the target file.
# clang-14 cannot emit UBSan's "function" check for coroutine bodies (the
# control server's), so that one check is left out.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function"
cmake --preset fuzz -B "$build" -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags"
cmake --build "$build" --target "${targets[@]}" -- -j"${FUZZ_JOBS:-2}"

status=0
for t in "${targets[@]}"; do
  work="$build/fuzz-work/$t"
  mkdir -p "$work/corpus" "$work/artifacts"
  # Seeds: a few well-formed and malformed request lines.
  printf '%s' '{"jsonrpc":"2.0","method":"ping","id":1}' > "$work/corpus/seed-ping"
  printf '%s' '{"method":"mount.umount","params":{"mount_point":"T:"},"id":"a"}' > "$work/corpus/seed-umount"
  printf '%s' '[{"method":"ping"}]' > "$work/corpus/seed-array"
  printf '%s' '{"method":"ping","id":1e999}' > "$work/corpus/seed-range"
  echo "== $t: ${seconds}s"
  if ! "$build/bin/$t" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$work/artifacts/" "$work/corpus"; then
    echo "== $t: FAILED (artifacts in $work/artifacts)" >&2
    status=1
  fi
done
exit "$status"
