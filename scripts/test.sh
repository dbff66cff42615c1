#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test through CTest,
# with the services the tests need (a D-Bus session with an unlocked keyring, an X server).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh -DORV_BUILD_TESTS=ON -DORV_BUILD_BENCHMARKS=ON

# The fuzz target needs clang's libFuzzer; it gets a build directory of its own.
if [ -f tests/fuzz/CMakeLists.txt ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DORV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build-fuzz -j"$(nproc)" --target fuzz_token_stream
fi

# The token-stream fuzzer runs for a minute beside the tests; a crash it finds fails the run.
fuzz_pid=""
if [ -x build-fuzz/bin/fuzz_token_stream ]; then
  fuzz_dir="$(mktemp -d)"
  mkdir "$fuzz_dir/corpus"
  build-fuzz/bin/fuzz_token_stream -max_total_time=60 -artifact_prefix="$fuzz_dir/" "$fuzz_dir/corpus" tests/fuzz/corpus \
    >"$fuzz_dir/fuzz.log" 2>&1 &
  fuzz_pid=$!
fi

status=0
tests/support/with-services.sh ctest --test-dir build --output-on-failure -j"$(nproc)" "$@" || status=$?

# The same tests, less the window's and the peer's checks with outside clients, built with
# AddressSanitizer and UndefinedBehaviorSanitizer.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_SANITIZE=ON -DORV_BUILD_APP=OFF >/dev/null
cmake --build build-asan -j"$(nproc)"
tests/support/with-services.sh ctest --test-dir build-asan --output-on-failure -j"$(nproc)" -E '^tds_peer_' "$@" ||
  status=$?
if [ -n "$fuzz_pid" ] && ! wait "$fuzz_pid"; then
  echo "fuzz_token_stream failed; crashing inputs are in $fuzz_dir:" >&2
  tail -n 60 "$fuzz_dir/fuzz.log" >&2
  status=1
fi
exit "$status"
