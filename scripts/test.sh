#!/usr/bin/env bash
# Sets up a fresh Debian machine and runs every test:
#   1. the Linux build, with AddressSanitizer + UndefinedBehaviorSanitizer, and
#      its tests; the CUPS spooler tests and the end-to-end test (real
#      qbagent, standalone test service) start private cupsd servers of their
#      own through scripts/cups-session.sh
#   2. the fuzz targets (clang, libFuzzer, AddressSanitizer +
#      UndefinedBehaviorSanitizer), each for a few seconds from its corpus
#   3. the concurrency tests built with ThreadSanitizer, by clang, which also
#      checks the lock annotations of all the Linux build's code
#   4. the Windows build (mingw-w64) and its tests under Wine
# Build trees live in build/; ccache keeps later runs short.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

jobs=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/qbagent-ccache}
# Identical compilations in different build trees share one cache entry.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
# A suite whose prerequisite (libcups, a private CUPS) is missing fails here
# instead of being skipped.
export QB_REQUIRE_PREREQUISITES=1

# Each step's wall time, printed at the end (the CI budget is watched by step).
step_names=() step_times=() step_start=$SECONDS
step() {
  if ((${#step_names[@]})); then step_times+=($((SECONDS - step_start))); fi
  step_names+=("$*")
  step_start=$SECONDS
  printf '\n==== %s ====\n' "$*"
}

# The test trees compile the project's C++ at -O1 with line tables only: the
# sanitizers' stacks keep their file and line, and a cold build takes half the
# time it takes at -O2 -g. The Windows tree keeps -O2, the optimisation of the
# program users run. PDFium's translated C keeps its own flags in every tree.
test_flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
windows_flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

build() {  # [target="<name>..."] build <dir> [cmake args...]
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DQB_REQUIRE_PREREQUISITES=ON "$@" >/dev/null
  # shellcheck disable=SC2086 # one word per target
  cmake --build "$dir" -j "$jobs" ${target:+--target $target}
}

step "Packages and third-party sources (scripts/setup.sh)"
./scripts/setup.sh

# Every Linux test runs once, built with AddressSanitizer and
# UndefinedBehaviorSanitizer: a plain build would compile the whole suite a
# second time to prove less.
step "Linux build and tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
build build/asan -DQB_SANITIZE=address,undefined "${test_flags[@]}"
ctest --test-dir build/asan --output-on-failure --no-tests=error -j "$jobs"

# After the Linux build: the fuzz tree compiles PDFium's translated module
# with the same C compiler and flags, so it comes from the compiler cache.
step "Fuzz targets (libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer)"
target=qb_fuzz build build/fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DQB_SANITIZE=address,undefined \
  -DQB_BUILD_TESTS=OFF -DQB_FUZZ=ON "${test_flags[@]}"
ctest --test-dir build/fuzz --output-on-failure --no-tests=error -j "$jobs" -L fuzz

# clang, so that -Wthread-safety checks every mutex's annotations: the
# program is built too, for the code no concurrency test links.
step "ThreadSanitizer (concurrency tests) and lock analysis (clang)"
# A tree that an earlier version configured with g++ is started afresh.
if [[ -e build/tsan/CMakeCache.txt ]] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++-14' build/tsan/CMakeCache.txt; then
  rm -rf build/tsan
fi
target="qb_concurrency_tests qbagent" build build/tsan -DCMAKE_CXX_COMPILER=clang++-14 \
  -DQB_SANITIZE=thread "${test_flags[@]}"
ctest --test-dir build/tsan --output-on-failure --no-tests=error -j "$jobs" -L concurrency

step "Windows build and tests under Wine"
build build/windows -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" "${windows_flags[@]}"
export WINEPREFIX=$root/build/windows/wineprefix WINEDEBUG=-all
# A private CUPS server behind Wine's spooler (printing tests); in /tmp so
# that CUPS's filters, which run as lp, can reach its spool.
cups_dir=$(mktemp -d /tmp/qbagent-cups.XXXXXX)
xvfb-run -a bash -c '
  ./scripts/cups-session.sh start "$2" >/dev/null || exit 1
  . "$2/env"
  ./scripts/wine-session.sh start "$WINEPREFIX"
  rc=0
  ctest --test-dir build/windows --output-on-failure --no-tests=error -j "$1" || rc=$?
  ./scripts/wine-session.sh stop "$WINEPREFIX"
  ./scripts/cups-session.sh stop "$2"
  exit $rc' wine-tests "$jobs" "$cups_dir"
rm -rf "$cups_dir"

step "All tests passed"
for i in "${!step_times[@]}"; do
  printf '%5ds  %s\n' "${step_times[$i]}" "${step_names[$i]}"
done
