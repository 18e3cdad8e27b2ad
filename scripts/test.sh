#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: the normal
# build, the same tests under AddressSanitizer + UndefinedBehaviorSanitizer,
# and a bounded fuzzing run of the request decoder.
#   scripts/test.sh            all of it
#   SKIP_ASAN=1 SKIP_FUZZ=1    skip the sanitizer build or the fuzzing run
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
run_suite() {
  local preset=$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  # Credential-store tests need a session bus with an unlocked keyring.
  .ci/with-keyring.sh ctest --preset "$preset" -j "$jobs"
}

run_suite default
if [ "${SKIP_ASAN:-0}" != 1 ]; then
  run_suite asan
fi
if [ "${SKIP_FUZZ:-0}" != 1 ]; then
  .ci/fuzz.sh
fi
echo "all test suites passed"
