#!/usr/bin/env bash
# The one list of Debian packages the build, the tests and the benchmarks need.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build ccache mold pkg-config clang
  libboost1.81-dev libboost-json1.81-dev
  pybind11-dev python3-dev python3
  libnghttp2-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  libre2-dev libsqlite3-dev
  libavformat-dev libavcodec-dev libavutil-dev
  # The audio measuring helper's system-call filter.
  libseccomp-dev
  libpng-dev libjpeg-dev libgif-dev libwebp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-pytest python3-httpx python3-h2 python3-websockets python3-prometheus-client
  curl nghttp2-client wrk nginx valgrind
  # The end-to-end audio tests make their recordings with the ffmpeg command, as people's tools
  # write them (tests/test_audio_recordings.py).
  ffmpeg
  # The fuzz targets (tests/fuzz): clang 16 is the oldest that compiles <expected>,
  # compiler-rt brings libFuzzer and the sanitizer runtimes, and llvm-16 the symbolizer those
  # runtimes call (/usr/bin/llvm-symbolizer-16) to put function names and lines in a finding's trace.
  clang-16 libclang-rt-16-dev llvm-16
)

# The SDK client tests run on Node.js; the machine's own Node.js is used when it has one, else
# Debian's (18 on Debian 12: tests/node/file_global.mjs gives it the global `File` of Node 20).
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
