#!/usr/bin/env bash
# Runs one Windows test program under Wine (the test trees' emulator).
# Now and then wine64 returns at once, non-zero, without having started the
# program at all: no output, a few hundredths of a second. Such a launch is
# made again, at most twice. A program that printed anything, or ran for a
# while, is never run again: its result stands.
set -uo pipefail
wine=/usr/lib/wine/wine64
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for attempt in 1 2 3; do
  started=$SECONDS
  "$wine" "$@" | tee "$out"
  rc=${PIPESTATUS[0]}
  if ((rc == 0)) || [ -s "$out" ] || ((SECONDS - started > 5)) || ((attempt == 3)); then
    exit "$rc"
  fi
  echo "wine-gtest: wine64 ended with $rc before the program printed anything; launching it again" >&2
  sleep 1
done
