#!/usr/bin/env bash
# Makes the Debian package of a built qbagent:
#   package-deb.sh <qbagent executable> <output folder>
# and prints the package's path. scripts/package.sh gives it the release
# build; the packaging test gives it the test build. The program's icon is
# drawn here by the tray's own icon code, compiled for this machine.
# QB_DEB_COMPRESSION names dpkg-deb's compressor (xz unless set; the test
# takes gzip, which makes the sanitizer build's package in a fraction of the
# time).
set -euo pipefail
exe=$(realpath "${1:?qbagent executable}")
outdir=${2:?output folder}
cd "$(dirname "$0")/.."
umask 022

version=$("$exe" version | sed -n 's/^qbagent v\{0,1\}\([0-9][^ ]*\).*/\1/p')
[ -n "$version" ] || { echo "package-deb.sh: cannot read the program's version" >&2; exit 1; }
logged=$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)
[ "$logged" = "$version" ] || {
  echo "package-deb.sh: packaging/debian/changelog ends at $logged; add an entry for $version" >&2
  exit 1
}
arch=$(dpkg --print-architecture)

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
pkg=$stage/pkg
doc=$pkg/usr/share/doc/qbagent
install -D -m 0755 "$exe" "$pkg/usr/bin/qbagent"
strip --strip-unneeded "$pkg/usr/bin/qbagent"
install -D -m 0644 packaging/debian/qbagent.service "$pkg/lib/systemd/system/qbagent.service"
install -D -m 0644 packaging/debian/qbagent.desktop "$pkg/usr/share/applications/qbagent.desktop"
install -D -m 0644 README.md "$doc/README.md"
install -d "$pkg/usr/share/man/man1"
gzip -9n <packaging/debian/qbagent.1 >"$pkg/usr/share/man/man1/qbagent.1.gz"
gzip -9n <packaging/debian/changelog >"$doc/changelog.gz"
# Ours and the bundled code's notices: PDFium's licence (the BSD part of
# LICENSE; Debian keeps the Apache License 2.0 in common-licenses), then the
# notices of the libraries built into it.
{
  cat packaging/debian/copyright
  sed -n '/^\/\//!q; s|^// \{0,1\}||p' third_party/pdfium/LICENSE
  echo
  sed -n '/^====/,$p' third_party/pdfium/NOTICES |
    sed 's|(text in LICENSE)|(/usr/share/common-licenses/Apache-2.0)|'
} >"$doc/copyright"

# The icon: the images of the program's ICO (as the Windows build embeds it)
# at the sizes the hicolor theme has folders for.
g++ -std=c++20 -O1 -Isrc src/tray/icon.cc src/tray/app_icon_tool.cc -o "$stage/icon-tool"
"$stage/icon-tool" "$stage/qbagent.ico"
ico=$stage/qbagent.ico
count=$(od -An -tu2 -j4 -N2 --endian=little "$ico" | tr -d ' ')
for ((i = 0; i < count; i++)); do
  entry=$((6 + 16 * i))
  side=$(od -An -tu1 -j"$entry" -N1 "$ico" | tr -d ' ')
  [ "$side" != 0 ] || side=256  # ICO writes 256 as 0
  read -r size offset < <(od -An -tu4 -j$((entry + 8)) -N8 --endian=little "$ico")
  case $side in 16 | 24 | 32 | 48 | 64 | 256) ;; *) continue ;; esac
  dir=$pkg/usr/share/icons/hicolor/${side}x${side}/apps
  install -d "$dir"
  dd if="$ico" of="$dir/qbagent.png" iflag=skip_bytes,count_bytes skip="$offset" count="$size" \
    status=none
  chmod 0644 "$dir/qbagent.png"
done

install -d -m 0755 "$pkg/DEBIAN"
install -m 0755 packaging/debian/postinst packaging/debian/prerm packaging/debian/postrm "$pkg/DEBIAN/"

# The shared libraries the program links, as Debian packages name them.
mkdir -p "$stage/src/debian"
printf 'Source: qbagent\n\nPackage: qbagent\nArchitecture: any\n' >"$stage/src/debian/control"
depends=$(cd "$stage/src" && dpkg-shlibdeps -O "$pkg/usr/bin/qbagent" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "package-deb.sh: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
# The agent refuses a libcurl that cannot keep requests to http and https
# (CURLOPT_PROTOCOLS_STR, 7.85.0); the symbols it links say nothing of that.
curl_min=7.85.0
curl_dep=$(grep -oE 'libcurl[a-z0-9.-]*( \(>= [^)]*\))?' <<<"$depends" | head -1)
[ -n "$curl_dep" ] || { echo "package-deb.sh: the program does not link libcurl" >&2; exit 1; }
curl_have=$(sed -n 's/.*(>= \(.*\))/\1/p' <<<"$curl_dep")
if [ -z "$curl_have" ] || dpkg --compare-versions "$curl_have" lt "$curl_min"; then
  depends=${depends/"$curl_dep"/"${curl_dep%% *} (>= $curl_min)"}
fi
size=$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@DEPENDS@/$depends/" \
  -e "s/@SIZE@/$size/" packaging/debian/control.in >"$pkg/DEBIAN/control"
(cd "$pkg" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0 md5sum) >"$pkg/DEBIAN/md5sums"
chmod 0644 "$pkg/DEBIAN/md5sums"

mkdir -p "$outdir"
out=$outdir/qbagent_${version}_${arch}.deb
dpkg-deb --root-owner-group -Z"${QB_DEB_COMPRESSION:-xz}" --build "$pkg" "$out" >/dev/null
echo "$out"
