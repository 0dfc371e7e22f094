#!/usr/bin/env bash
# Runs one libFuzzer target for a fixed time from its seed corpus:
#   run_fuzz.sh <executable> <seconds> <seed dir> [libFuzzer flags...]
# Inputs it finds go to $QB_FUZZ_WORK when set (kept, so that long runs build
# on each other), else to a temporary folder removed afterwards; the seed
# folder is only read. A crash, leak, time-out or sanitizer report fails the
# run and leaves its input in $QB_FUZZ_ARTIFACTS (default: the current folder).
set -euo pipefail
exe=${1:?usage: run_fuzz.sh <executable> <seconds> <seed dir> [flags...]}
seconds=${2:?seconds}
seeds=${3:?seed dir}
shift 3

name=$(basename "$exe")
artifacts=${QB_FUZZ_ARTIFACTS:-$PWD}
mkdir -p "$artifacts"
if [ -n "${QB_FUZZ_WORK:-}" ]; then
  work=$QB_FUZZ_WORK
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/$name.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi

# Leaks are checked at the end of each input; an input that runs longer than
# the time-out is reported as a hang. Flags given after these override them.
"$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -print_final_stats=1 -artifact_prefix="$artifacts/$name-" "$@" "$work" "$seeds"
