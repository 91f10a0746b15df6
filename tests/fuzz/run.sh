#!/bin/sh
# Builds the libFuzzer targets and runs each for a number of seconds.
# Usage: tests/fuzz/run.sh [seconds, default 60] [target ...]   (default: every *_fuzz.cpp)
# Environment: QVN_FUZZ_BUILD_DIR (default build-fuzz in the repository), CC/CXX (default:
# the newest clang-N from 16 up, else clang), QVN_FUZZ_JOBS (build jobs, and targets fuzzed at
# once, default nproc). A fuzzer runs on one core, so targets run side by side, each for the
# full time; each one's output is shown when it ends.
# Findings (crash-*, timeout-*, slow-unit-*) land in <build>/fuzz-artifacts/<target>/ and
# make the script exit non-zero; the corpus grows in <build>/fuzz-corpus/<target>/. Seeds come
# from tests/fuzz/seeds/<target>/, a dictionary from tests/fuzz/dicts/<target>.dict when there is one.
set -eu

seconds=${1:-60}
[ $# -gt 0 ] && shift
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QVN_FUZZ_BUILD_DIR:-$root/build-fuzz}

if [ -z "${CXX:-}" ]; then
    CC=clang CXX=clang++
    for version in 20 19 18 17 16; do
        if command -v "clang++-$version" >/dev/null 2>&1; then
            CC=clang-$version CXX=clang++-$version
            break
        fi
    done
fi
export CC CXX
# Stack traces of findings name functions and lines: the sanitizer runtimes call the symbolizer
# of their own LLVM version (Debian's runtime looks for /usr/bin/llvm-symbolizer-N, package
# llvm-N, and warns "invalid path to external symbolizer" without it). The link is resolved to
# the file itself.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
    major=$("$CXX" -dumpversion | cut -d. -f1)
    for candidate in "llvm-symbolizer-$major" "/usr/lib/llvm-$major/bin/llvm-symbolizer" llvm-symbolizer; do
        if command -v "$candidate" >/dev/null 2>&1; then
            ASAN_SYMBOLIZER_PATH=$(readlink -f "$(command -v "$candidate")")
            break
        fi
    done
    if [ -n "${ASAN_SYMBOLIZER_PATH:-}" ]; then
        export ASAN_SYMBOLIZER_PATH
        UBSAN_SYMBOLIZER_PATH=$ASAN_SYMBOLIZER_PATH
        export UBSAN_SYMBOLIZER_PATH
    else
        echo "no llvm-symbolizer for clang $major: findings will show addresses only (install llvm-$major)" >&2
    fi
fi

if [ $# -gt 0 ]; then
    targets="$*"
else
    targets=$(cd "$root/tests/fuzz" && ls *_fuzz.cpp | sed 's/\.cpp$//')
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVN_FUZZ=ON \
    -DQVN_BUILD_PYTHON=OFF -DQVN_BUILD_TESTS=OFF -DQVN_BUILD_BENCH=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j "${QVN_FUZZ_JOBS:-$(nproc)}" --target $targets

jobs=${QVN_FUZZ_JOBS:-$(nproc)}
[ "$jobs" -ge 1 ] || jobs=1
logs=$build/fuzz-logs
mkdir -p "$logs"

# Copies the seeds of a target into a folder of the build (the image fixtures get their selector byte).
prepare_seeds() {
    target=$1 seeds=$2
    mkdir -p "$seeds"
    if [ -d "$root/tests/fuzz/seeds/$target" ]; then
        cp "$root/tests/fuzz/seeds/$target"/* "$seeds"/
    fi
    if [ "$target" = image_fuzz ]; then
        # The first byte picks the declared type: 0 PNG, 1 JPEG, 2 GIF, 3 WebP, 4 chunk walk.
        for image in "$root"/tests/fixtures/images/*; do
            case "$image" in
                */budget_*) continue ;;  # decodes 64 MiB per run: too slow to mutate
                *.png) selector='\000' ;;
                *.jpg) selector='\001' ;;
                *.gif) selector='\002' ;;
                *.webp) selector='\003' ;;
                *) continue ;;
            esac
            { printf "$selector"; cat "$image"; } > "$seeds/$(basename "$image")"
        done
    fi
}

fuzz_one() {
    target=$1
    corpus=$build/fuzz-corpus/$target
    artifacts=$build/fuzz-artifacts/$target
    mkdir -p "$corpus" "$artifacts"
    dict=
    if [ -f "$root/tests/fuzz/dicts/$target.dict" ]; then
        dict=-dict=$root/tests/fuzz/dicts/$target.dict
    fi
    # The audio probe's memory bound, as findings: FFmpeg allocates at most 64 MiB at once, and
    # an input of at most 64 KiB claims too few samples to need more than a few MiB beside the
    # fuzzer's own memory, where a demuxer trusting a sample count took gigabytes.
    # AddressSanitizer's quarantine of freed memory is kept small there, so that the limit can be
    # near what the fuzzer holds and a few hundred MiB too much are found.
    limits="-rss_limit_mb=2560" quarantine=
    if [ "$target" = audio_probe_fuzz ]; then
        limits="-malloc_limit_mb=64 -rss_limit_mb=$audio_rss_limit_mb" quarantine=:quarantine_size_mb=16
    fi
    # Verbosity 0 drops the line per new input; findings are reported in full all the same.
    # shellcheck disable=SC2086
    ASAN_OPTIONS="${ASAN_OPTIONS:-}$quarantine" "$build/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 $limits \
        -max_len=65536 -verbosity=0 -print_final_stats=1 -artifact_prefix="$artifacts/" $dict \
        "$corpus" "$build/fuzz-seeds/$target"
}

# What the audio probe's fuzzer holds of its own over a run (about 100 MiB with the small
# quarantine), with room to spare; a demuxer trusting the seeds' sample counts adds 230 MiB.
audio_rss_limit_mb=${QVN_FUZZ_AUDIO_RSS_MB:-256}

passed=0 failed=0 running=""
# Waits for the oldest running target and reports it ("pid:target" words in $running).
finish_oldest() {
    # shellcheck disable=SC2086
    set -- $running
    pid=${1%%:*} target=${1#*:}
    shift
    running="$*"
    if wait "$pid"; then status=0; else status=1; fi
    echo "== $target for ${seconds}s"
    cat "$logs/$target.log"
    if [ "$status" -eq 0 ]; then
        passed=$((passed + 1))
    else
        echo "== $target: finding, see $build/fuzz-artifacts/$target/"
        failed=$((failed + 1))
    fi
}

count=0
for target in $targets; do
    prepare_seeds "$target" "$build/fuzz-seeds/$target"
    fuzz_one "$target" > "$logs/$target.log" 2>&1 &
    running="$running $!:$target"
    count=$((count + 1))
    if [ "$count" -ge "$jobs" ]; then
        finish_oldest
        count=$((count - 1))
    fi
done
while [ -n "$running" ]; do
    finish_oldest
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
