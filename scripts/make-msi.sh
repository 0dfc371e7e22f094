#!/usr/bin/env bash
# Makes the Windows Installer package (packaging/windows/qbagent.wxs) from the
# Windows build's programs:
#   make-msi.sh <version> <qbagent.exe> <qbagent-service.exe> <qbagent-msi.dll> <out.msi>
# The ProductCode is a name-based UUID of the version under the UpgradeCode:
# two builds of one version are one product (a deployment tool's detection
# rule by product code holds for both), each new version a new product that
# replaces the older one (a major upgrade).
set -euo pipefail
[ $# -eq 5 ] || {
  echo "usage: $0 <version> <qbagent.exe> <qbagent-service.exe> <qbagent-msi.dll> <out.msi>" >&2
  exit 2
}
version=$1
wxs=$(cd "$(dirname "$0")/.." && pwd)/packaging/windows/qbagent.wxs
out=$(realpath -m "$5")
upgrade_code=$(sed -n 's/.*UpgradeCode="\([0-9A-F-]*\)".*/\1/p' "$wxs")
product_code=$(python3 -c 'import sys, uuid
print(str(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2])).upper())' "$upgrade_code" "$version")

# wixl takes its sources by paths relative to the working folder only. The
# programs go in without symbols and debug information: Windows keeps a copy
# of the package on every machine it installed, and a test build's programs
# shrink to a third.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
strip=${STRIP:-x86_64-w64-mingw32-strip}
"$strip" -o "$stage/qbagent.exe" "$2"
"$strip" -o "$stage/qbagent-service.exe" "$3"
"$strip" -o "$stage/qbagent-msi.dll" "$4"
mkdir -p "$(dirname "$out")"
rm -f "$out"
if ! (cd "$stage" && wixl -a x64 -D Version="$version" -D ProductCode="$product_code" \
  -D Exe=qbagent.exe -D ServiceExe=qbagent-service.exe -D ActionsDll=qbagent-msi.dll \
  -o "$out" "$wxs"); then
  rm -f "$out"  # wixl leaves a broken package behind
  echo "make-msi.sh: wixl failed" >&2
  exit 1
fi

# What wixl 0.101 drops: the HideTarget flag (0x2000: Windows Installer logs
# no data of the action that carries the token), and public properties of
# our own in SecureCustomProperties (wixl writes its own row, so the package
# cannot name it), which an elevated install passes on from the command line.
column() {  # column <table> <key> <column number>
  msiinfo export "$out" "$1" | awk -F'\t' -v key="$2" -v n="$3" '$1 == key { print $n }' | tr -d '\r'
}
type=$(column CustomAction QbConfigureService 2)
secure=$(column Property SecureCustomProperties 2)
msibuild "$out" \
  -q "UPDATE \`CustomAction\` SET \`Type\` = $((type | 0x2000)) WHERE \`Action\` = 'QbConfigureService'" \
  -q "UPDATE \`Property\` SET \`Value\` = 'PURGE;SERVER;TOKEN${secure:+;$secure}' WHERE \`Property\` = 'SecureCustomProperties'" ||
  { rm -f "$out"; echo "make-msi.sh: msibuild failed" >&2; exit 1; }
