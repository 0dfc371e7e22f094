#!/usr/bin/env bash
# Builds the fuzz targets (build/fuzz: clang, AddressSanitizer +
# UndefinedBehaviorSanitizer, libFuzzer) and runs them one after another,
# longer than the test command does:
#   scripts/fuzz.sh [seconds per target, default 600] [target...]
# Targets are named as in tests/fuzz (message, pdf, ...); none means all.
# Inputs that add coverage accumulate in build/fuzz/work/<target> across
# runs; a crash, leak, hang or sanitizer report stops the script and leaves
# its input in build/fuzz/artifacts. Fix it, then keep the input in
# tests/fuzz/corpus/<target> as a regression case.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-600}
shift || true
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/qbagent-ccache}
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# As scripts/test.sh builds it; the C compiler stays the default one, so
# PDFium's translated module comes from the other trees' compiler cache.
cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DQB_SANITIZE=address,undefined \
  -DQB_BUILD_TESTS=OFF -DQB_FUZZ=ON >/dev/null
cmake --build build/fuzz -j "${QB_FUZZ_JOBS:-$(nproc)}" --target qb_fuzz

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in tests/fuzz/*_fuzz.cc; do
    n=$(basename "$f" _fuzz.cc)
    targets+=("$n")
  done
fi

export QB_FUZZ_ARTIFACTS=$root/build/fuzz/artifacts
for t in "${targets[@]}"; do
  # The flags the test gives this target (dictionary, time-out, memory).
  mapfile -t extra < <(ctest --test-dir build/fuzz -R "^fuzz_${t}\$" --show-only=json-v1 |
    python3 -c 'import json,sys; t=json.load(sys.stdin)["tests"][0]["command"]; [print(a) for a in t[4:]]')
  printf '\n==== %s: %ss ====\n' "$t" "$seconds"
  start=$SECONDS
  QB_FUZZ_WORK=$root/build/fuzz/work/$t \
    tests/fuzz/run_fuzz.sh "build/fuzz/tests/fuzz/${t}_fuzz" "$seconds" "tests/fuzz/corpus/$t" \
    "${extra[@]}"
  echo "$t: ran $((SECONDS - start))s"
done
