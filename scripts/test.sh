#!/usr/bin/env bash
# Builds everything and runs all tests: the end-to-end pytest suite against the module of the
# regular build (build/), then the GoogleTest units (ctest) in a build of the core and the units
# with AddressSanitizer and UBSan (build-asan/). The units are built and run once, under the
# sanitizers; the regular build makes only the module, the test servers and the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each layer compiles in unity batches (QVN_UNITY), and with line tables only (-g1: a third less
# compile time than full debug information; profiles still name functions and lines). A
# developer's incremental build may turn unity off (-DQVN_UNITY=OFF).
cmake -S . -B build -G Ninja -DQVN_UNITY=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build --target qvn_end_to_end
sh tests/node/install.sh >/dev/null
PYTHONPATH="$PWD/build/python" /usr/bin/python3 -m pytest -q tests

# Sanitized code at -Og with line tables only: most of an instrumented compile is code generation,
# which -Og keeps smaller than -O1 (a sixth less processor time for this build) or -O0 (whose
# larger code costs more to emit); the units, which mostly wait, run as fast as at -O1, and a
# finding still names its lines. Assertions stay on (no NDEBUG).
echo "== sanitizer build (core and unit tests)"
# Each unit executable runs as four processes that share its tests (QVN_TEST_SHARDS): a process
# per test spent most of its time starting up under the sanitizers.
cmake -S . -B build-asan -G Ninja -DQVN_UNITY=ON -DQVN_TEST_SHARDS=4 \
  -DQVN_SANITIZE=address,undefined -DQVN_BUILD_PYTHON=OFF -DQVN_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-Og -g1" "-DCMAKE_C_FLAGS_DEBUG=-Og -g1" >/dev/null
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$(nproc)"
