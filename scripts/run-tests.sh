#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: once in the normal build with
# warnings as errors, once under AddressSanitizer and UndefinedBehaviorSanitizer, and the
# decompressor's fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh ffmpeg xvfb xauth xdotool
jobs=$(nproc)

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMIPIC_WERROR=ON >/dev/null
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMIPIC_WERROR=ON \
  -DLUMIPIC_SANITIZE=ON -DLUMIPIC_BENCH=OFF >/dev/null
cmake --build build/sanitize -j "$jobs"
ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

if [ -d fuzz ] && [ -f fuzz/CMakeLists.txt ]; then
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DLUMIPIC_FUZZ=ON -DLUMIPIC_BENCH=OFF >/dev/null
  cmake --build build/fuzz --target fuzz_decompress -j "$jobs"
  # New inputs go to a scratch folder; the seeds in the checkout stay as they are.
  found=$(mktemp -d)
  build/fuzz/fuzz/fuzz_decompress -max_total_time="${LUMIPIC_FUZZ_SECONDS:-60}" -rss_limit_mb=2048 \
    -print_final_stats=1 "$found" fuzz/corpus/decompress 2>&1 | tail -n 4
  rm -rf "$found"
fi
