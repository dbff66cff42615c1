#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test through CTest,
# with the services the tests need (a D-Bus session with an unlocked keyring, an X server).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh -DORV_BUILD_TESTS=ON

# The fuzz target needs clang's libFuzzer; it gets a build directory of its own.
if [ -f tests/fuzz/CMakeLists.txt ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DORV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build-fuzz -j"$(nproc)"
fi

exec tests/support/with-services.sh ctest --test-dir build --output-on-failure -j"$(nproc)" "$@"
