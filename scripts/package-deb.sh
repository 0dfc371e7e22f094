#!/usr/bin/env bash
# Makes the Debian package of a built qbagent:
#   package-deb.sh <qbagent executable> <output folder>
# and prints the package's path. scripts/package.sh gives it the release
# build; the packaging test gives it the test build.
set -euo pipefail
exe=$(realpath "${1:?qbagent executable}")
outdir=${2:?output folder}
cd "$(dirname "$0")/.."

version=$("$exe" version | sed -n 's/^qbagent v\{0,1\}\([0-9][^ ]*\).*/\1/p')
[ -n "$version" ] || { echo "package-deb.sh: cannot read the program's version" >&2; exit 1; }
arch=$(dpkg --print-architecture)

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
pkg=$stage/pkg
install -D -m 0755 "$exe" "$pkg/usr/bin/qbagent"
strip --strip-unneeded "$pkg/usr/bin/qbagent"
install -D -m 0644 packaging/debian/qbagent.service "$pkg/lib/systemd/system/qbagent.service"
install -D -m 0644 README.md "$pkg/usr/share/doc/qbagent/README.md"
printf '%s\n' "qbagent: Copyright Quillbridge." \
  "It links at run time the libraries of the Debian packages it depends on," \
  "each under its own licence (/usr/share/doc/<package>/copyright)." \
  >"$pkg/usr/share/doc/qbagent/copyright"
install -d -m 0755 "$pkg/DEBIAN"
install -m 0755 packaging/debian/postinst packaging/debian/prerm packaging/debian/postrm "$pkg/DEBIAN/"

# The shared libraries the program links, as Debian packages name them.
mkdir -p "$stage/src/debian"
printf 'Source: qbagent\n\nPackage: qbagent\nArchitecture: any\n' >"$stage/src/debian/control"
depends=$(cd "$stage/src" && dpkg-shlibdeps -O "$pkg/usr/bin/qbagent" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "package-deb.sh: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
size=$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@DEPENDS@/$depends/" \
  -e "s/@SIZE@/$size/" packaging/debian/control.in >"$pkg/DEBIAN/control"

mkdir -p "$outdir"
out=$outdir/qbagent_${version}_${arch}.deb
dpkg-deb --root-owner-group --build "$pkg" "$out" >/dev/null
echo "$out"
