#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: once in the normal build with
# warnings as errors, once under AddressSanitizer and UndefinedBehaviorSanitizer, and then
# every fuzz target for a bounded time each; last, the library as users get it (install,
# example application, Debian packages).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh ffmpeg xvfb xauth xdotool libx11-dev qt6-tools-dev dpkg-dev
jobs=$(nproc)

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMIPIC_WERROR=ON >/dev/null
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMIPIC_WERROR=ON \
  -DLUMIPIC_SANITIZE=ON -DLUMIPIC_BENCH=OFF >/dev/null
cmake --build build/sanitize -j "$jobs"
ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DLUMIPIC_FUZZ=ON -DLUMIPIC_BENCH=OFF >/dev/null
cmake --build build/fuzz --target fuzzers -j "$jobs"
scripts/fuzz.sh build/fuzz

scripts/test-install.sh
scripts/test-cameras-vm.sh build/release
