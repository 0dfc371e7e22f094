#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds qbagent and shows it working.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/linux -G Ninja >/dev/null
cmake --build build/linux --target qbagent
bin=build/linux/src/qbagent
echo
echo "\$ qbagent version"
"$bin" version
echo
echo "\$ qbagent help   (usage; exit status 2)"
"$bin" help || echo "(exit status $?)"
