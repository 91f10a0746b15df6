#!/usr/bin/env bash
# Builds everything and runs all tests: the GoogleTest units (ctest) and the end-to-end
# pytest suite against the built module.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build -G Ninja >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j "$(nproc)"
sh tests/node/install.sh >/dev/null
PYTHONPATH="$PWD/build/python" /usr/bin/python3 -m pytest -q tests
