#!/usr/bin/env bash
# Puts the pinned PDFium WebAssembly build at <out> (pdfium.wasm).
#   fetch.sh <out>
# The npm tarball is kept in a cache folder (QB_CACHE_DIR, default
# ~/.cache/qbagent) and its checksum is verified on every use, cached or not.
set -euo pipefail
out=${1:?usage: fetch.sh <out.wasm>}

package=@embedpdf/pdfium
version=2.15.1
sha256=658a30188b4009ac6a41585fae1c0058d7b46552d6d193d72d1ad00bb078d3f6

cache=${QB_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/qbagent}
tarball=$cache/embedpdf-pdfium-$version.tgz

verified() { [ -f "$1" ] && echo "$sha256  $1" | sha256sum -c --status; }

if ! verified "$tarball"; then
  mkdir -p "$cache"
  tmp=$(mktemp -d "$cache/fetch.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent "$package@$version" >/dev/null)
  got=("$tmp"/*.tgz)
  if ! verified "${got[0]}"; then
    echo "fetch.sh: $package@$version does not match the pinned sha256" >&2
    exit 1
  fi
  mv "${got[0]}" "$tarball"
fi

mkdir -p "$(dirname "$out")"
tar -xzf "$tarball" -O package/dist/pdfium.wasm >"$out.tmp"
mv "$out.tmp" "$out"
